# The runtime object: one per interpreter, created by the engine at boot and
# called by the native tick. The methods the engine calls and the tick driver
# live in the files under runtime/.
module QBK
  class Runtime
    LOG_SPAM = 0
    LOG_DEBUG = 1
    LOG_INFO = 2
    LOG_WARN = 3
    LOG_ERROR = 4

    TOUCH_PLATFORMS = ["iOS", "Android"]
    HANDHELD_PLATFORMS = ["Steam Deck"]

    attr_reader :platform, :production, :vrmode, :logical_width, :logical_height, :argv,
                :binary_path, :y_offset, :orientation, :remote_hotload_enabled, :a11y_enabled,
                :args, :ffi_file, :ffi_misc, :ffi_mrb, :ffi_draw, :console, :recording,
                :load_status, :load_status_exception, :reboot_requested, :paused,
                :sdl_tick, :last_sdl_tick, :simulation_speed, :no_tick, :eval_path, :test_path,
                :http_requests, :state_assigned_to_nil_on_boot, :nil_punning,
                :current_framerate, :current_framerate_render, :is_inside_tick

    attr_accessor :slowmo_factor, :speedup_factor, :reload_debounce

    # Control+R resets the game and control+shift+R (or with meta) reboots
    # it, while this is on (off at start).
    attr_accessor :reset_via_ctrl_r

    def initialize(platform, production, vrmode, logical_width, logical_height, argv, binary_path,
                   y_offset, orientation, remote_hotload_enabled, a11y_enabled)
      @platform = platform
      @production = production
      @vrmode = vrmode
      @logical_width = logical_width
      @logical_height = logical_height
      @argv = argv
      @binary_path = binary_path
      @y_offset = y_offset
      @orientation = orientation
      @remote_hotload_enabled = remote_hotload_enabled
      @a11y_enabled = a11y_enabled

      $qbk = self if $qbk.nil?
      $runtime = self if $runtime.nil?
      $tests = QBK::Tests.new if $tests.nil?

      @ffi_file = FFI::File.new
      @ffi_misc = FFI::Misc.new
      @ffi_mrb = FFI::MRB.new
      @ffi_draw = FFI::Draw.new

      @load_status = :quillbrook_started
      @load_status_exception = nil
      Kernel.tick_count = -1
      Kernel.global_tick_count = -1

      @console = QBK::Console.new
      @recording = QBK::Recording.new(self)
      @state_assigned_to_nil_on_boot = false
      @nil_punning = true
      @paused = false
      @quit_requested = false
      @reboot_requested = false
      @no_tick = false
      @simulation_speed = 1
      @is_inside_tick = false
      @is_reloading = false
      @reload_debounce = 0
      @controller_config = QBK::Controller::Config.new(self)
      @http_requests = []
      @server_started = false
      @scheduled_callbacks = {}
      @render_targets_to_reset = {}
      @startup_script_failed = false
      init_require

      @args = QBK::Args.new(self, @recording)
    end

    # The audio Hash that the engine's audio synchronisation mirrors.
    def audio
      @args.audio
    end

    def inspect
      "#<QBK::Runtime #{@load_status}>"
    end

    def to_s
      inspect
    end

    def log_message(level, message, channel = "Engine")
      text = message.to_s
      text = text.split("\0").join("\\0") if text.include?("\0")
      @ffi_misc.log(channel, level, text)
      nil
    end

    def log_info(message, channel = "Engine")
      log_message(LOG_INFO, message, channel)
    end

    def log_error(message, channel = "Engine")
      log_message(LOG_ERROR, message, channel)
    end

    def notify!(message)
      @notification = message
      log_info(message)
    end

    def read_file(path)
      @ffi_file.read(path)
    end

    def cvar_value(name)
      @ffi_misc.cvar_get(name)
    end

    def touch_platform?
      TOUCH_PLATFORMS.include?(@platform)
    end

    def handheld_platform?
      HANDHELD_PLATFORMS.include?(@platform)
    end

    # Slow motion and speed-up last while the game asks for them every tick.
    def slowmo!(factor)
      @slowmo_factor = factor
      @slowmo_invoked = true
    end

    def speedup!(factor)
      @speedup_factor = factor
      @speedup_invoked = true
    end

    def reset_next_tick(seed: nil)
      @reset_requested = true
      @reset_seed = seed
    end

    def reset(seed: nil)
      srand(seed) if seed
      @args.state = QBK::OpenEntity.new unless @state_assigned_to_nil_on_boot
      @args.reset
    end

    # Runs the block in the game tick whose tick count is `at`.
    def schedule_callback(at, &block)
      (@scheduled_callbacks[at] ||= []) << block
    end

    def tick_scheduled_callbacks
      callbacks = @scheduled_callbacks.delete(Kernel.tick_count)
      callbacks.each { |callback| callback.call(@args) } if callbacks
    end

    def pause!
      @paused = true
    end

    def unpause!
      @paused = false
    end

    def request_quit
      log_info("* INFO: Quit requested (#{Kernel.global_tick_count}).")
      @quit_requested = true
    end

    def quit_requested?
      @quit_requested ? true : false
    end

    # Kernel#exit from the game.
    def request_exit(status = true)
      @exit_failed = status == false || (status.is_a?(Integer) && status != 0)
      request_quit
    end

    # The process's exit status: 1 when a startup script failed or the game
    # exited with a failure status, else 0.
    def exit_status
      startup_script_failed? || @exit_failed ? 1 : 0
    end

    def reboot
      return if @production || Kernel.global_tick_count == -1
      @reboot_requested = true
    end

    # True once a script given with the eval or test switch failed: it raised,
    # could not be read or loaded, or one of its tests failed. The engine
    # reads it at shutdown and exits with a non-zero status when it is true.
    def startup_script_failed?
      @startup_script_failed ? true : false
    end

    def startup_script_failed!(exception = nil)
      @startup_script_failed = true
      @startup_script_exception = exception
    end

    # Shutdown: the game's last word.
    def quit
      $top_level.shutdown(@args) if $top_level.respond_to?(:shutdown)
      nil
    end

    # Shutdown: recordings, console history and unanswered requests.
    def quit!
      __report_repeated_failures__
      if cli_arguments.key?(:record) && @recording.recording?
        @recording.stop_recording("replay_#{Time.now.to_i}.txt")
      end
      @console.save_history
      @http_requests.dup.each(&:reject)
      nil
    end
  end
end
