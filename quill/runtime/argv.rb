# The command line as the framework reads it, and the eval and test scripts
# it names.
module QBK
  class Runtime
    # The joined command line as a Hash: one Symbol key per switch written
    # with two dashes, its words as the value (nil when it has none). The
    # executable's own piece is :quillbrook with the game directory.
    def cli_arguments
      return @cli_arguments if @cli_arguments
      result = {}
      (@argv || "").to_s.split(" --").each_with_index do |piece, index|
        words = piece.split(" ").reject(&:empty?)
        next if words.empty?
        key = words.shift
        value = words.join(" ").strip
        value = nil if value.empty?
        if index == 0 && key.include?("quillbrook")
          result[:quillbrook] = value.nil? ? "mygame" : (value == "./" ? "" : value)
        else
          result[key.to_sym] = value
        end
      end
      @cli_arguments = result
    end

    # Runs on every simulation step until the command line has been acted on.
    def process_argsv
      return if @argsv_processed
      arguments = cli_arguments
      speed = (arguments[:speed] || "1").to_i.abs
      @simulation_speed = speed == 0 ? 1 : speed
      __apply_switch__(:scale) { set_window_scale(arguments[:scale].to_f) } if arguments.key?(:scale)

      if arguments.key?(:record)
        @argsv_processed = true
        __apply_switch__(:record) do
          seed = (arguments[:seed] || "100").to_i
          log_info("--record switch found. Recording will be started with a seed value of #{seed} (--seed).")
          @recording.start_recording(seed)
        end
      elsif arguments.key?(:replay)
        # A replay starts where a recording starts, before the game boots, so
        # the game's boot and first tick see the same seed and inputs.
        @argsv_processed = true
        __apply_switch__(:replay) do
          file = arguments[:replay] || "last_replay.txt"
          log_info("--replay switch found. Replay will be started using file [#{file}] (--replay FILENAME) with replay speed [#{@simulation_speed}] (--speed SPEED).")
          @recording.start_replay(file, @simulation_speed)
        end
      elsif arguments.key?(:eval)
        @argsv_processed = true
        file = arguments[:eval].to_s
        log_info("--eval switch found. Executing code inside of #{file} before first tick executes.")
        __startup_script_readable__(file)
        @eval_path = file
        if arguments.key?(:"no-tick")
          log_info("--no-tick switch found. Exiting.")
          @no_tick = true
        end
      elsif arguments.key?(:test)
        @argsv_processed = true
        file = arguments[:test].to_s
        log_info("--test switch found. Executing code inside of =#{file}=.")
        @no_tick = true
        __startup_script_readable__(file)
        @test_path = file
      else
        @argsv_processed = true
      end
    end

    # Runs what a switch asks for. A switch that fails is reported once and
    # then counts as handled: the game starts without it.
    def __apply_switch__(name)
      @failed_switches ||= {}
      return if @failed_switches[name]
      yield
    rescue Exception => e
      @failed_switches[name] = true
      log_error("* The --#{name} switch failed and is ignored: #{e.class}: #{e.message}")
    end

    def __startup_script_readable__(file)
      return if !file.empty? && read_file(file)
      message = "File does not exist: #{file}"
      log_error(message)
      exception = RuntimeError.new(message)
      startup_script_failed!(exception)
      # A run that was started to do nothing else must not stay up.
      request_quit if @no_tick || cli_arguments.key?(:"no-tick")
      raise exception
    end

    # Requires the eval or test script and, once it has loaded, quits when
    # the run was started to do nothing else.
    def tick_argv
      if @eval_path
        path = @eval_path
        __require_startup_script__(path)
        if reload_completed?(path)
          request_quit if quit_after_startup_eval?
          @eval_path = nil
        end
      end
      if @test_path
        path = @test_path
        __require_startup_script__(path)
        if reload_completed?(path)
          @test_path = nil
          begin
            $tests.start
          rescue Exception => e
            startup_script_failed!(e)
            request_quit
            raise e
          end
          startup_script_failed! if $tests.respond_to?(:failed?) && $tests.failed?
          request_quit
        end
      end
    end

    def __require_startup_script__(path)
      return if @startup_script_required == path
      @startup_script_required = path
      require(path)
    rescue Exception => e
      @eval_path = nil if @eval_path == path
      @test_path = nil if @test_path == path
      startup_script_failed!(e)
      request_quit if @no_tick
      raise e
    end

    def quit_after_startup_eval?
      return false unless @no_tick
      return true if @scheduled_callbacks.empty?
      Kernel.tick_count > @scheduled_callbacks.keys.max + 1
    end
  end
end
