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

      def key_down_raw(key, modifiers)
      end

      def key_up_raw(key, modifiers)
      end

      def scancode_down_raw(scancode, modifiers)
      end

      def scancode_up_raw(scancode, modifiers)
      end

      def textinput(text)
        @args.inputs.text << text
        nil
      end

      def mouse_move_relative(x, y, relative_x, relative_y)
        mouse = @args.inputs.mouse
        grid = @args.grid
        mouse.x = grid.untransform_x(x)
        mouse.y = grid.untransform_y(y)
        mouse.relative_x = relative_x
        mouse.relative_y = -relative_y
        nil
      end

      def mouse_button_pressed(button)
        mouse = @args.inputs.mouse
        mouse.button_bits |= (1 << (button - 1)) if button.is_a?(Integer) && button > 0
        mouse.click = QBK::MouseClick.new(point: mouse.point, button: button,
                                          created_at: Kernel.tick_count + 1,
                                          created_at_global: Kernel.global_tick_count + 1)
        nil
      end

      def mouse_button_up(button)
        mouse = @args.inputs.mouse
        mouse.button_bits &= ~(1 << (button - 1)) if button.is_a?(Integer) && button > 0
        mouse.up = QBK::MouseClick.new(point: mouse.point, button: button,
                                       created_at: Kernel.tick_count + 1,
                                       created_at_global: Kernel.global_tick_count + 1)
        nil
      end

      def mouse_wheel(x, y, inverted)
        @args.inputs.mouse.wheel = { x: x, y: y, inverted: inverted }
        nil
      end

      def finger_down(number, x, y)
        grid = @args.grid
        @args.inputs.touch[number] = QBK::TouchPoint.new(number, grid.untransform_x(x), grid.untransform_y(y),
                                                         Kernel.tick_count + 1)
        nil
      end

      def finger_move(number, x, y)
        point = @args.inputs.touch[number]
        return nil unless point
        point.x = @args.grid.untransform_x(x)
        point.y = @args.grid.untransform_y(y)
        nil
      end

      def finger_up(number)
        @args.inputs.touch.delete(number)
        nil
      end

      def window_keyboard_focus_changed(gained)
        @args.inputs.keyboard.has_focus = gained
        nil
      end

      def window_mouse_focus_changed(gained)
        @args.inputs.mouse.has_focus = gained
        nil
      end

      def rawjoystick_connected(id, name, guid)
      end

      def rawjoystick_disconnected(id)
      end

      def rawjoystick_axis(id, axis, value)
      end

      def rawjoystick_hat(id, hat, value)
      end

      def rawjoystick_button(id, button, pressed)
      end

      def controller_key_down(player, key)
      end

      def controller_key_held(player, key)
      end

      def controller_key_up(player, key)
      end

      [1, 2, 3, 4].each do |player|
        [:left_analog_x, :left_analog_y, :right_analog_x, :right_analog_y].each do |stick|
          define_method(:"#{stick}_player_#{player}") do |value|
            @args.inputs.controllers[player - 1].send(:"#{stick}_raw=", value)
            nil
          end
        end
      end

      def left_controller_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end

      def right_controller_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end

      def headset_position(x, y, z, orientation_x, orientation_y, orientation_z)
      end

      # Between simulation steps the callbacks above fill the inputs; after a
      # step the one-tick events are gone.
      def inputs_tick_before
      end

      def inputs_tick_after
        inputs = @args.inputs
        inputs.mouse.click = nil
        inputs.mouse.up = nil
        inputs.mouse.wheel = nil
        inputs.text.clear
      end
    end

    include CBridge
  end
end
