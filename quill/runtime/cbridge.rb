# Methods the engine calls on the runtime: frame rates, window size, input
# events, controller state, log lines and the tick counters it reads back.
module QBK
  class Runtime
    module CBridge
      def current_fps(simulation_fps, render_fps)
        @current_framerate = simulation_fps
        @current_framerate_render = render_fps
        nil
      end

      def windowevent_size_changed(orientation_w, orientation_h, window_width, window_height,
                                   allscreen_width_px, allscreen_height_px,
                                   allscreen_offset_x_px, allscreen_offset_y_px,
                                   texture_scale, texture_scale_enum)
        grid = @args.grid
        grid.resize(orientation_w, orientation_h)
        grid.window_width = window_width
        grid.window_height = window_height
        grid.texture_scale = texture_scale
        grid.texture_scale_enum = texture_scale_enum
        @allscreen = [allscreen_width_px, allscreen_height_px, allscreen_offset_x_px, allscreen_offset_y_px]
        @args.events[:resize_occurred] = true
        nil
      end

      # A fresh runtime after a reboot learns where the mouse is.
      def __reboot__(mousex, mousey, relative_x, relative_y)
        mouse_move_relative(mousex, mousey, relative_x, relative_y)
      end

      def new_log_entry(level, ms, channel, message)
        @console.add_log(level, ms, channel, message)
        nil
      end

      def __tick_count__
        count = Kernel.tick_count
        count.is_a?(Integer) ? count : -1
      end

      def __global_tick_count__
        count = Kernel.global_tick_count
        count.is_a?(Integer) ? count : -1
      end

      def raw_event(event)
        @args.events[:raw] << event
        nil
      end

      def left_controller_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end

      def right_controller_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end

      def headset_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end
    end

    include CBridge
  end
end
