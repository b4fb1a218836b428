# Input recording and replay. A recording keeps every input call that reaches
# the runtime's hooks with the tick count at which it arrived, and the seed it
# started with; it is saved as plain text at quit. A replay reads such a file,
# seeds the random numbers the same way and feeds the calls back (with the
# sender :replay) on the same ticks; live input is ignored meanwhile. Once the
# last recorded tick has run, the replay ends and live input is back.
#
# The file, one item per line:
#   quillbrook input recording 1
#   seed 100
#   end 1234                      the tick count when the recording stopped
#   57 key_down_raw 97 0          tick, call, values
#   58 textinput h%C3%A9          text: bytes outside "!".."~", and "%", as %XX
#   60 mouse_wheel 0 -1 false
# Blank lines and lines starting with "#" are skipped.
module QBK
  class Recording
    HEADER = "quillbrook input recording 1"
    INT_MIN = -2_147_483_648
    INT_MAX = 2_147_483_647
    HEX_DIGITS = "0123456789ABCDEFabcdef"

    # The calls a recording keeps, with the kinds of their values.
    CALLS = {
      key_down_raw: [:int, :int], key_up_raw: [:int, :int],
      scancode_down_raw: [:int, :int], scancode_up_raw: [:int, :int],
      textinput: [:text],
      mouse_move_relative: [:int, :int, :int, :int],
      mouse_button_pressed: [:int], mouse_button_up: [:int],
      mouse_wheel: [:int, :int, :bool],
      finger_down: [:int, :int, :int], finger_move: [:int, :int, :int], finger_up: [:int]
    }
    %w[one two three four].each_with_index do |word, i|
      %w[key_down key_held key_up].each { |event| CALLS[:"#{event}_player_#{word}"] = [:slot] }
      %w[left_analog_x left_analog_y right_analog_x right_analog_y].each do |stick|
        CALLS[:"#{stick}_player_#{i + 1}"] = [:int]
      end
    end
    CALLS.freeze
    CALL_NAMES = {}
    CALLS.each_key { |name| CALL_NAMES[name.to_s] = name }
    CALL_NAMES.freeze

    attr_reader :seed, :replay_file, :replay_speed, :entries, :end_tick

    def initialize(runtime)
      @runtime = runtime
      @recording = false
      @replaying = false
      @entries = []
    end

    def recording?
      @recording
    end

    def replaying?
      @replaying
    end

    # Starts keeping input calls; the random numbers start from the seed.
    def start_recording(seed)
      unless Recording.int?(seed)
        raise ArgumentError, "the seed must be an Integer from #{INT_MIN} to #{INT_MAX}, not #{seed.inspect}"
      end
      srand(seed)
      @seed = seed
      @entries = []
      @refused = {}
      @recording = true
    end

    # The hooks' form: value_count of the two values are kept.
    def record_input_history(name, value_1, value_2, value_count, clear_cache = false)
      value_count == 1 ? record_input(name, value_1) : record_input(name, value_1, value_2)
    end

    def record_input_history_3_params(name, value_1, value_2, value_3)
      record_input(name, value_1, value_2, value_3)
    end

    # Keeps one call. Values that the file could not give back (a Float for
    # a key code, say) leave the call out, with one log line per call name.
    def record_input(name, *values)
      return nil unless @recording
      kinds = CALLS[name]
      unless kinds && Recording.values_fit?(kinds, values)
        unless @refused[name]
          @refused[name] = true
          @runtime.log_error("* The input recording leaves out #{name} calls it cannot keep (#{values.inspect}).")
        end
        return nil
      end
      @entries << [Recording.current_tick, name, values]
      nil
    end

    # Saves what was recorded under file_name in the base directory.
    def stop_recording(file_name)
      return nil unless @recording
      @recording = false
      @end_tick = Recording.current_tick
      text = Recording.format(@seed, @end_tick, @entries)
      if @runtime.write_file_root(file_name, text)
        @runtime.log_info("Input recording saved to #{file_name} (#{@entries.length} inputs, last tick #{@end_tick}).")
      else
        @runtime.log_error("* The input recording could not be saved to #{file_name}.")
      end
      nil
    end

    # Reads the file and starts feeding it; true when the replay runs. A file
    # that is missing or does not read as a recording logs why and leaves
    # live input alone.
    def start_replay(file, speed)
      text = @runtime.read_file(file)
      unless text.is_a?(String)
        @runtime.log_error("* The replay did not start: #{file} could not be read. Live input stays on.")
        return false
      end
      parsed = Recording.parse(text)
      if parsed.is_a?(String)
        @runtime.log_error("* The replay did not start: #{file} #{parsed}. Live input stays on.")
        return false
      end
      @seed, @end_tick, @entries = parsed
      srand(@seed)
      @replay_file = file
      @replay_speed = speed
      @next_entry = 0
      @replaying = true
      true
    end

    # Ends a replay: live input is back, and whatever the replay left pressed
    # is let go.
    def stop_replay(reason = "stopped")
      return nil unless @replaying
      @replaying = false
      @runtime.log_info("Replay of #{@replay_file} #{reason}; live input is back.")
      @runtime.__release_replayed_inputs__ if @runtime.respond_to?(:__release_replayed_inputs__)
      nil
    end

    # Before the game's tick: the calls recorded up to this tick count.
    def tick_before
      return nil unless @replaying
      tick = Recording.current_tick
      entries = @entries
      while @replaying && @next_entry < entries.length && entries[@next_entry][0] <= tick
        entry = entries[@next_entry]
        @next_entry += 1
        @runtime.__send__(entry[1], *entry[2], :replay)
      end
      nil
    end

    # After the game's tick: the replay ends once its last tick has run.
    def tick_after
      return nil unless @replaying
      return nil if @next_entry < @entries.length || Recording.current_tick < @end_tick
      stop_replay("finished")
    end

    class << self
      def current_tick
        tick = Kernel.tick_count
        tick.is_a?(Integer) ? tick : -1
      end

      def int?(value)
        value.is_a?(Integer) && value >= INT_MIN && value <= INT_MAX
      end

      def values_fit?(kinds, values)
        return false unless kinds.length == values.length
        kinds.each_with_index do |kind, i|
          value = values[i]
          ok = case kind
               when :int then int?(value)
               when :slot then Controller::RAW_CONTROLLER_KEY_LOOKUP.key?(value)
               when :bool then value == true || value == false
               else value.is_a?(String)
               end
          return false unless ok
        end
        true
      end

      def format(seed, end_tick, entries)
        lines = [HEADER, "seed #{seed}", "end #{end_tick}"]
        entries.each do |tick, name, values|
          lines << ([tick, name] + values.map { |value| value.is_a?(String) ? encode_text(value) : value }).join(" ")
        end
        lines.join("\n") + "\n"
      end

      def encode_text(text)
        return "\"\"" if text.empty?
        out = ""
        text.each_byte do |byte|
          if byte > 32 && byte < 127 && byte != 37 && byte != 34
            out << byte.chr
          else
            out << "%" << byte.to_s(16).upcase.rjust(2, "0")
          end
        end
        out
      end

      def decode_text(token)
        return "" if token == "\"\""
        return nil if token.include?("\"")
        bytes = []
        i = 0
        while i < token.length
          char = token[i]
          if char == "%"
            hex = token[i + 1, 2]
            return nil unless hex && hex.length == 2 && hex.each_char.all? { |c| HEX_DIGITS.include?(c) }
            bytes << hex.to_i(16)
            i += 3
          else
            return nil unless char.bytesize == 1
            bytes << char.ord
            i += 1
          end
        end
        bytes.pack("C*")
      end

      # An Integer from its decimal text within the 32-bit range, else nil.
      def parse_int(token)
        digits = token.start_with?("-") ? token[1..-1] : token
        return nil if digits.empty? || digits.length > 10
        return nil unless digits.each_char.all? { |c| c >= "0" && c <= "9" }
        value = token.to_i
        int?(value) ? value : nil
      end

      # [seed, end tick, entries], or the text of the first problem.
      def parse(text)
        seed = nil
        end_tick = nil
        entries = []
        header = false
        last_tick = nil
        number = 0
        text.each_line do |raw|
          number += 1
          line = raw.chomp.strip
          next if line.empty? || line.start_with?("#")
          unless header
            return "is not an input recording (its first line is not \"#{HEADER}\")" unless line == HEADER
            header = true
            next
          end
          words = line.split(" ")
          case words[0]
          when "seed", "end"
            value = words.length == 2 ? parse_int(words[1]) : nil
            return "line #{number}: \"#{words[0]}\" needs one whole number from #{INT_MIN} to #{INT_MAX}" unless value
            words[0] == "seed" ? seed = value : end_tick = value
          else
            entry = parse_entry(words)
            return "line #{number}: #{entry}" if entry.is_a?(String)
            return "line #{number}: the tick count goes backwards" if last_tick && entry[0] < last_tick
            last_tick = entry[0]
            entries << entry
          end
        end
        return "is empty" unless header
        return "has no seed line" unless seed
        end_tick ||= last_tick || -1
        return "ends (tick #{end_tick}) before its last input (tick #{last_tick})" if last_tick && end_tick < last_tick
        [seed, end_tick, entries]
      end

      def parse_entry(words)
        tick = parse_int(words[0].to_s)
        return "the tick count must be a whole number from -1 to #{INT_MAX}" unless tick && tick >= -1
        name = CALL_NAMES[words[1].to_s]
        return "#{words[1].to_s.inspect} is not an input call a recording holds" unless name
        kinds = CALLS[name]
        given = words[2..-1] || []
        return "#{name} takes #{kinds.length} values, not #{given.length}" unless given.length == kinds.length
        values = []
        kinds.each_with_index do |kind, i|
          token = given[i]
          value = case kind
                  when :int then parse_int(token)
                  when :slot
                    slot = parse_int(token)
                    Controller::RAW_CONTROLLER_KEY_LOOKUP.key?(slot) ? slot : nil
                  when :bool then token == "true" ? true : (token == "false" ? false : nil)
                  else decode_text(token)
                  end
          return "#{token.inspect} is not a valid #{kind} value for #{name}" if value.nil?
          values << value
        end
        [tick, name, values]
      end
    end
  end
end
