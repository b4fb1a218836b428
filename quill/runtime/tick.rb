# The tick driver: the native tick calls __sdl_tick__ once per scheduled tick;
# it decides whether a simulation step runs, runs the framework's work around
# the game's tick and routes every exception to a handler.
module QBK
  class Runtime
    # The one place where the game's tick is called.
    module Tick
      def tick_core
        @is_inside_tick = true
        if Kernel.tick_count >= 0
          if @tick_override_lambda
            @tick_override_lambda.call(@args)
          else
            $top_level.tick(@args)
          end
        end
      ensure
        @is_inside_tick = false
      end
    end

    include Tick

    # Steps are measured against an ideal 60 Hz schedule kept in 1/60 ms
    # units (one step is exactly 1000 of them), so integer millisecond counts
    # add up without drift. A call may arrive up to SDL_TICK_EARLY_SLACK ms
    # before its ideal time (millisecond truncation); a late call keeps the
    # schedule as long as it is at most SDL_TICK_MAX_LAG ms late, so the next
    # on-time call still runs a step. Beyond that the schedule restarts from
    # the late call, so catch-up calls after a stall run no extra steps and
    # two accepted calls are always more than 7 ms apart.
    SDL_TICK_STEP = 1000
    SDL_TICK_EARLY_SLACK = 1
    SDL_TICK_MAX_LAG = 8

    def __sdl_tick__(sdl_tick)
      @sdl_tick = sdl_tick
      __first_call_after_boot__ unless @first_call_after_boot_done
      return nil unless __sdl_tick_due__?(sdl_tick)

      begin
        @tick_serial += 1
        tick_argv
        return nil if @no_tick

        __sdl_tick__simulation__
        @simulation_speed = @speedup_factor if @speedup_factor && @speedup_factor > 1
        if @simulation_speed && @simulation_speed != 1
          (@simulation_speed - 1).abs.times { __sdl_tick__simulation__ }
        end
        update_simulation_audio_state
        __step_succeeded__
      rescue Exception => e
        __step_failed__(e)
      end
      nil
    end

    # A boot makes the renderer forget the grid's origin, and what a boot
    # writes never reaches it after a reboot: the first call after a boot
    # sends the origin again, in a buffer the renderer gets. The window keeps
    # its mouse grab across a reboot; the fresh runtime's mode (free) is sent
    # so that the window and `mouse_grab` agree.
    def __first_call_after_boot__
      @first_call_after_boot_done = true
      __send_grid_after_boot__
      begin
        @ffi_draw.set_mouse_grab(mouse_grab)
      rescue Exception => e
        log_error("* The mouse grab could not be sent to the renderer: #{e.class}: #{e.message}")
      end
    end

    def __send_grid_after_boot__
      grid = @args.grid
      return unless grid.respond_to?(:origin_unsent!) && grid.respond_to?(:send_origin)
      grid.origin_unsent!
      grid.send_origin
    rescue Exception => e
      log_error("* The grid could not be sent to the renderer: #{e.class}: #{e.message}")
    end

    # Where an exception of a step goes: the game's own unhandled_exception
    # first; when there is none or it raises too, the framework's report and
    # pause. A failure that repeats step after step (the framework's own work
    # raising, say) is reported once and then only counted, and the game
    # stays paused; the count is written once the steps succeed again.
    def __step_failed__(e)
      signature = __failure_signature__(e)
      if signature && signature == @repeated_failure
        @repeated_failure_count += 1
        pause!
        return
      end
      __report_repeated_failures__
      @repeated_failure = nil
      if $top_level.respond_to?(:unhandled_exception)
        begin
          $top_level.unhandled_exception(@args, e)
          return
        rescue Exception => handler_error
          log_error("* unhandled_exception raised #{handler_error.class}: #{handler_error.message}")
        end
      end
      @repeated_failure = signature
      @repeated_failure_count = 0
      unhandled_exception(e)
    end

    def __step_succeeded__
      __report_repeated_failures__
      @repeated_failure = nil
    end

    def __report_repeated_failures__
      count = @repeated_failure_count || 0
      return if count == 0
      @repeated_failure_count = 0
      log_error("* The exception above was raised #{count} more times.")
    end

    def repeated_failure_count
      @repeated_failure_count || 0
    end

    def __failure_signature__(e)
      backtrace = e.backtrace
      where = backtrace.is_a?(Array) ? backtrace[0] : nil
      "#{e.class}: #{e.message} @ #{where}"
    rescue Exception
      nil
    end

    # Decides whether the call at sdl_tick (milliseconds) runs a step.
    def __sdl_tick_due__?(sdl_tick)
      sdl_tick = sdl_tick.to_i
      if @last_sdl_tick.nil? || sdl_tick < @last_sdl_tick
        # The first call (or a clock that went backwards) starts the schedule.
        @last_sdl_tick = sdl_tick
        @next_sdl_tick_60 = sdl_tick * 60 + SDL_TICK_STEP
        return false
      end
      return false if sdl_tick * 60 < @next_sdl_tick_60 - SDL_TICK_EARLY_SLACK * 60

      @last_sdl_tick = sdl_tick
      @next_sdl_tick_60 += SDL_TICK_STEP
      earliest = sdl_tick * 60 + SDL_TICK_STEP - SDL_TICK_MAX_LAG * 60
      @next_sdl_tick_60 = earliest if @next_sdl_tick_60 < earliest
      true
    end

    def __sdl_tick__simulation__
      $state = @args.state
      $grid = @args.grid
      $trace_puts = false
      load_main_rb
      tick_hotload
      tick_auto_test
      process_argsv
      calc_wrapper

      case @load_status
      when :main_rb_load_failed
        @load_status = :main_rb_load_error_shown
        raise @load_status_exception
      when :boot
        __boot_game__
      end
    end

    def __boot_game__
      Kernel.tick_count = -1
      Kernel.global_tick_count = -1
      @args.grid.letterbox = cvar_value("game_metadata.hd_letterbox")
      write_file_root("logs/backup/boot.txt", Time.now.to_i.to_s)
      @load_status = :ready
      $top_level.boot(@args) if $top_level.respond_to?(:boot)
      state = @args.state
      if state.nil?
        @nil_punning = false
        log_info("* INFO: ~args.state~ was initialized to ~nil~ during ~boot~. ~nil~ punning has been disabled.")
      else
        __set_state_tick_count__(state, -1)
      end
      inputs = @args.inputs
      inputs.last_active = touch_platform? ? :mouse : (handheld_platform? ? :controller : :keyboard)
      inputs.last_active_at = 0
      if touch_platform?
        inputs.mouse.x = -1000
        inputs.mouse.y = -1000
      end
    end

    def __set_state_tick_count__(state, value)
      if state.is_a?(QBK::OpenEntity) || state.respond_to?(:tick_count=)
        state.tick_count = value
      elsif state.is_a?(Hash)
        state[:tick_count] = value
      end
    end

    def calc_wrapper(tick_override_lambda = nil)
      if @slowmo_factor && @slowmo_factor != 1
        # One step in @slowmo_factor runs the game's tick.
        @slowmo_factor_debounce ||= @slowmo_factor.to_i - 1
        if @slowmo_factor_debounce > 0
          @slowmo_factor_debounce -= 1
        else
          @slowmo_factor_debounce = nil
        end
      end
      @debug_require = false
      @tick_override_lambda = tick_override_lambda
      tick_qbk_engine_before
      tick_usr_engine
      tick_qbk_engine_after
      if !@recording.replaying? && !@recording.recording? && @simulation_speed != 1
        @simulation_speed = 1
      end
    ensure
      @tick_override_lambda = nil
    end

    # Asked several times a step; the cheap answers come first.
    def skip_tick_usr_engine?
      return true if @paused
      return true if @no_tick && quit_after_startup_eval?
      return true if @slowmo_factor_debounce
      config = @controller_config
      return true if config && config.respond_to?(:active?) && config.active?
      return true if @load_status != :ready
      return true if @is_reloading
      @reload_debounce && @reload_debounce > 0 ? true : false
    end

    def tick_qbk_engine_before
      unpause_if_needed
      @recording.tick_before unless skip_tick_usr_engine?
      clear_draw_passes
      inputs_tick_before
      @args.inputs.http_requests = @http_requests.dup
      if @load_status == :ready || @load_status == :main_rb_load_error_shown
        Kernel.global_tick_count += 1
      end
      tick_console
      tick_notification
      tick_download_stb_rb
      tick_controller_config
      render_replay_mouse
      state = @args.state
      state.__touched__ = false if state.is_a?(QBK::OpenEntity)
      @args.tick_before
      tick_remote_hotload_client
      unless skip_tick_usr_engine?
        Kernel.tick_count += 1
        __set_state_tick_count__(state, Kernel.tick_count) if state
        tick_scheduled_callbacks
      end
      tick_capture_timings_before
    end

    def tick_usr_engine
      return if skip_tick_usr_engine?
      @slowmo_invoked = false
      @speedup_invoked = false
      @performance_counters = {}
      if @reset_requested
        @reset_requested = false
        reset(seed: @reset_seed)
      end
      tick_core
      if !@slowmo_invoked && @slowmo_factor && @slowmo_factor != 1
        notify!("Simulation loop has been returned to 60 fps.")
        @slowmo_factor = 1
      end
      if !@speedup_invoked && @speedup_factor && @speedup_factor != 1
        notify!("Simulation loop has been returned to 60 fps.")
        @speedup_factor = 1
      end
    end

    def tick_qbk_engine_after
      tick_api
      check_framerate
      check_thermal_state
      @args.outputs.target = nil
      @args.capture_render_target_sizes
      @args.passes << @args.outputs
      @args.passes.each(&:tick)
      expire_http_requests
      @args.audio = AudioHash.new unless @args.audio.is_a?(AudioHash)
      process_one_time_sounds
      @args.tick_after
      inputs_tick_after
      if Kernel.global_tick_count == 1 && !@server_started && cvar_value("webserver.enabled")
        start_server!(port: cvar_value("webserver.port"), enable_in_prod: false)
      end
      @args.render_targets.each_key { |name| @render_targets_to_reset[name] = true }
      @recording.tick_after unless skip_tick_usr_engine?
      a11y_tick_qbk_engine_after
      tick_capture_timings_after
    end

    # Start of a step: passes, render targets, pixel arrays and the screen's
    # dynamic collections begin empty.
    def clear_draw_passes
      @args.passes.clear
      @args.clear_render_targets
      @args.clear_pixel_arrays
      @args.outputs.clear
      @args.outputs.width = nil
      @args.outputs.height = nil
    end

    def unpause_if_needed
    end

    def tick_console
    end

    def tick_notification
    end

    def tick_download_stb_rb
    end

    def tick_controller_config
      @controller_config.tick if @controller_config.respond_to?(:tick)
    end

    def render_replay_mouse
    end

    def tick_remote_hotload_client
    end

    def tick_capture_timings_before
    end

    def tick_capture_timings_after
    end

    def tick_api
    end

    def check_framerate
    end

    def check_thermal_state
    end

    def process_one_time_sounds
    end

    def tick_auto_test
    end
  end
end
