# Outgoing HTTP requests with their receivers, and the requests of the
# built-in HTTP server, held until the game (or the framework) answers them.
module QBK
  class Runtime
    class HTTPRequest
      attr_reader :runtime, :address, :method, :uri, :headers, :raw_body, :handle, :id, :ignore_tick_count

      def initialize(runtime, address, method, uri, headers, raw_body, handle)
        @runtime = runtime
        @address = address
        @method = method
        @uri = uri
        @headers = headers
        @raw_body = raw_body
        @handle = handle
        @id = ([Time.now.to_i] + Array.new(3) { 100_000 + HTTPRequest.id_random.rand(100_000) }).join("-")
        @ignore_tick_count = Kernel.tick_count + 1800
      end

      # The numbers of request ids come from a generator of their own, seeded
      # from the clock once: a request that arrives during a recording or a
      # replay leaves the game's random numbers (Kernel#rand) where they were.
      def self.id_random
        @id_random ||= begin
          now = Time.now
          Random.new(now.to_i * 1_000_000 + now.usec)
        end
      end

      def body
        (@raw_body || "").split("\n").reject do |line|
          line.start_with?("--------------------------") || line.start_with?("Content-Disposition")
        end.join("\n")
      end

      def respond(status, body = nil, headers = nil)
        handle = @handle
        @handle = nil
        @runtime.http_respond(self, handle, status, body, headers || {})
      rescue Exception => e
        # Refused arguments send nothing: the request can still be answered.
        @handle = handle
        raise e
      end

      def reject
        respond(400, "This request was rejected, sorry.\n", { "Content-Type" => "text/plain; charset=utf-8" })
      end
    end

    # The receiver of one outgoing request: keeps the progress Hash and fills
    # its response entries; a game cancels by setting its :cancel to true.
    class HTTPCallbacks
      def ready(progress)
        @progress = progress
        return nil if progress.nil?
        progress[:cancel] = false
        progress[:response_headers] = {}
        progress[:response_data] = ""
        progress
      end

      def http_response_header(name, value)
        @progress[:response_headers][name] = value
        !@progress[:cancel]
      end

      def http_response_data(chunk)
        @progress[:response_data] << chunk
        !@progress[:cancel]
      end

      def http_done
        @progress = nil
      end
    end

    def http_get(url, extra_headers = nil)
      receiver = HTTPCallbacks.new
      receiver.ready(@ffi_misc.http_get(receiver, url, extra_headers))
    end

    def http_head(url, extra_headers = nil)
      receiver = HTTPCallbacks.new
      receiver.ready(@ffi_misc.http_head(receiver, url, extra_headers))
    end

    # The fields go to the native as one flat Array of Strings, each entry
    # converted with to_s (nil gives ""): a Hash gives each key and its
    # value; an Array is names and values in turn (an odd one out is a last
    # name with an empty value), or [name, value] pairs as Hash#to_a gives.
    def http_post(url, form_fields = nil, extra_headers = nil)
      fields = case form_fields
               when nil then nil
               when Hash then form_fields.flat_map { |key, value| [key.to_s, value.to_s] }
               when Array then __http_form_array__(form_fields)
               else raise TypeError, "http_post fields must be a Hash or an Array, not #{form_fields.class}"
               end
      receiver = HTTPCallbacks.new
      receiver.ready(@ffi_misc.http_post(receiver, url, extra_headers, fields))
    end

    def __http_form_array__(fields)
      return fields.flat_map { |key, value| [key.to_s, value.to_s] } if fields.all? { |field| field.is_a?(Array) }
      fields.map do |field|
        if field.is_a?(Array) || field.is_a?(Hash)
          raise TypeError, "http_post fields: #{field.inspect} among names and values; give a flat Array of " \
                           "names and values, or [name, value] pairs"
        end
        field.to_s
      end
    end

    def http_post_body(url, body, extra_headers = nil)
      receiver = HTTPCallbacks.new
      receiver.ready(@ffi_misc.http_post_body(receiver, url, extra_headers, body))
    end

    def http_put(url, file_name, extra_headers = nil)
      receiver = HTTPCallbacks.new
      receiver.ready(@ffi_misc.http_put(receiver, url, extra_headers, file_name))
    end

    def new_http_request(address, method, uri, headers, body, reqcptr)
      @http_requests << HTTPRequest.new(self, address, method, uri, headers, body, reqcptr)
      nil
    end

    def http_respond(request, handle, status, body, headers)
      @http_requests.delete(request)
      return nil if handle.nil?
      lines = headers.map { |key, value| "#{key}: #{value}" }
      @ffi_misc.http_respond(handle, status, body, lines)
    end

    # Requests the game has not answered are rejected once they have waited
    # 1800 game ticks. While the game is paused (after an exception) its ticks
    # stop, so they are answered 503 at once instead of never.
    def expire_http_requests
      return if @http_requests.empty?
      if @paused
        @http_requests.dup.each do |request|
          request.respond(503, "The game is paused, sorry.\n", { "Content-Type" => "text/plain; charset=utf-8" })
        end
        return
      end
      @http_requests.select { |request| request.ignore_tick_count <= Kernel.tick_count }.each(&:reject)
    end

    def start_server!(port: nil, enable_in_prod: false)
      return if @load_status != :ready || @server_started
      return if @production && !enable_in_prod
      port ||= cvar_value("webserver.port")
      @server_started = true
      remote = enable_in_prod ? true : (cvar_value("webserver.remote_clients") ? true : false)
      @ffi_misc.httpserver_init(port.to_i, remote)
    end
  end
end
