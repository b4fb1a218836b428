# Loading game scripts. The engine's loader
# (reload_requested_ruby_files_synchronously) parses and runs the paths queued
# in the reload list and reports back through reload_complete; a file with a
# syntax error raises RuntimeError there (naming the file in @path), before any
# of it runs, so a game's plain rescue around require catches it.
module QBK
  class Runtime
    # The reload list the engine's loader drains, and its bookkeeping.
    MAIN_RB = "app/main.rb"

    module AsyncRequire
      def init_require
        @reload_list = []
        @reload_batches = []
        @reload_history = {}
        @require_stack = []
        @require_sync_ticks = {}
        @file_mtimes = {}
        @tick_serial = 0
        @hotload_countdown = 0
      end

      attr_reader :reload_history, :require_stack

      # Called by the loader: the queue itself, whose paths it removes as it
      # loads them.
      def get_ruby_reload_list
        unless @reload_list.empty?
          batch = @reload_list.map(&:to_s)
          batch.each { |path| @reload_history[path] = { state: :processing, at: Kernel.global_tick_count } }
          @reload_batches << batch
          @is_reloading = true
        end
        @reload_list
      end

      # Called by the loader once it has run every path of its list.
      def reload_complete
        batch = @reload_batches.pop || []
        batch.each do |path|
          @reload_history[path] = { state: :completed, at: Kernel.global_tick_count }
          log_message(LOG_DEBUG, "Loaded #{path}.")
        end
        @is_reloading = !@reload_batches.empty?
        @paused = false
        if batch.include?(MAIN_RB) && @load_status != :ready
          @load_status = :boot
        end
        nil
      end

      def reload_completed?(path)
        entry = @reload_history[path.to_s]
        entry ? entry[:state] == :completed : false
      end

      # Runs the loader for one path, at most once per path and tick.
      def __require_sync__(path)
        path = path.to_s
        return false if @require_sync_ticks[path] == @tick_serial
        @require_sync_ticks[path] = @tick_serial
        @reload_list << path unless @reload_list.include?(path)
        @require_stack << path
        depth = @reload_batches.length
        begin
          reload_requested_ruby_files_synchronously
        rescue Exception => e
          @reload_history[path] = { state: :failed, at: Kernel.global_tick_count, exception: e }
          raise e
        ensure
          @require_stack.pop
          @reload_batches.pop while @reload_batches.length > depth
          @is_reloading = !@reload_batches.empty?
        end
        true
      end
    end

    module Require
      # Loads a script once. Raises when it is missing, has a syntax error
      # (a RuntimeError naming the path, with the parser's "line L:C: message"
      # lines) or raises itself. The engine's loader parses each file once; its
      # RuntimeError names the file in @path.
      def require(path)
        path = path.to_s
        return false if reload_completed?(path)
        source = read_file(path)
        raise "Unable to load #{path}: file not found." if source.nil?
        # Watched from here on, so a fix of a file that failed is loaded.
        @file_mtimes[path] = __file_signature__(path, source)
        begin
          __require_sync__(path)
        rescue RuntimeError => e
          raise e unless __parse_failure_of__?(e, path)
          raise RuntimeError, "Unable to load #{path}: syntax error.\n#{e.message}"
        end
        true
      end

      # While the runtime is new, loads app/main.rb (and what it requires).
      def load_main_rb
        return unless @load_status == :quillbrook_started
        source = read_file(MAIN_RB)
        @file_mtimes[MAIN_RB] = __file_signature__(MAIN_RB, source)
        if source.nil?
          __main_rb_failed__(RuntimeError.new("app/main.rb not found."))
          return
        end
        begin
          __require_sync__(MAIN_RB)
        rescue Exception => e
          e = RuntimeError.new("Failed to load app/main.rb.\n#{e.message}") if __parse_failure_of__?(e, MAIN_RB)
          __main_rb_failed__(e)
        end
      end

      def __parse_failure_of__?(e, path)
        e.is_a?(RuntimeError) && e.instance_variable_get(:@path) == path
      end

      def __main_rb_failed__(exception)
        @load_status = :main_rb_load_failed
        @load_status_exception = exception
      end

      # What tells a changed file: modification times are whole seconds, so
      # the size and the contents count too (a fix saved in the same second
      # as the broken version is still noticed).
      def __file_signature__(path, source = read_file(path))
        [@ffi_file.mtime(path), source ? source.size : -1, source ? source.hash : 0]
      end

      # Outside production, scripts that changed are loaded again (app/main.rb
      # also after it failed to load), twice a second. A file whose last load
      # failed stays watched.
      def tick_hotload
        return if @production
        @hotload_countdown -= 1
        return if @hotload_countdown > 0
        @hotload_countdown = 30
        @file_mtimes.keys.each do |path|
          source = read_file(path)
          signature = __file_signature__(path, source)
          next if signature == @file_mtimes[path]
          @file_mtimes[path] = signature
          __hotload__(path, source)
        end
      end

      def __hotload__(path, source = read_file(path))
        return if source.nil?
        log_info("Reloading #{path}.")
        if @load_status != :ready
          # app/main.rb did not load (itself or a file it requires): start
          # over from it, which loads the changed file too.
          @load_status = :quillbrook_started
          load_main_rb
        else
          begin
            __require_sync__(path)
          rescue RuntimeError => e
            raise e unless __parse_failure_of__?(e, path)
            log_error("* Failed to reload #{path}.\n#{e.message}")
          end
        end
      end
    end

    include AsyncRequire
    include Require
  end
end
