# The runtime's input callbacks: what the engine's event dispatch and
# controller polling call, and the two per-tick steps that move keys from
# "down" to "held" and retire released ones. `sender` is :replay when an
# input replay feeds a call; while a replay runs, other calls are ignored.
module QBK
  class Runtime
    module CBridge
      SCANCODE_KEYS = { 26 => :w_scancode, 4 => :a_scancode, 22 => :s_scancode, 7 => :d_scancode }.freeze
      PLAYER_WORDS = %w[one two three four].freeze
      ANALOG_STICKS = %i[left_analog_x left_analog_y right_analog_x right_analog_y].freeze
      ANALOG_MAX = 32767

      def __replay_blocks__?(sender)
        @recording.replaying? && sender != :replay
      end

      # Recording keeps these only while it records.
      def record_input_history(name, value_1, value_2, value_count, clear_cache = false)
        return nil unless @recording.recording?
        @recording.record_input_history(name, value_1, value_2, value_count, clear_cache)
      end

      def record_input_history_3_params(name, value_1, value_2, value_3)
        return nil unless @recording.recording?
        @recording.record_input_history_3_params(name, value_1, value_2, value_3)
      end

      def record_input(name, *values)
        return nil unless @recording.recording?
        @recording.record_input(name, *values)
      end

      def console_toggle_keys
        @console.respond_to?(:toggle_keys) ? @console.toggle_keys : []
      end

      # Keyboard.

      def key_down_raw(code, mask, sender = false)
        return nil if @slowmo_factor_debounce
        if __replay_blocks__?(sender)
          names = KeyboardKeys.sdl_to_key(code, mask) || []
          toggle = !names.empty? && console_toggle_keys.include?(:"#{names.first}!")
          ctrl_r = KeyboardKeys.char_with_shift(code, mask) == "r" && mask == 64
          return nil unless toggle || ctrl_r
          @recording.stop_replay(ctrl_r ? "stopped by control+R" : "stopped")
        end
        record_input_history(:key_down_raw, code, mask, 2, true)
        key_down_in_game(code.to_i, mask)
        nil
      end

      def key_up_raw(code, mask, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input_history(:key_up_raw, code, mask, 2)
        key_up_in_game(code.to_i, mask)
        nil
      end

      def scancode_down_raw(scancode, mask, sender = false)
        return nil if @slowmo_factor_debounce || __replay_blocks__?(sender)
        record_input_history(:scancode_down_raw, scancode, mask, 2)
        name = SCANCODE_KEYS[scancode]
        keyboard = @args.inputs.keyboard
        keyboard.key_down.set([name], Kernel.tick_count) if name && !keyboard.key_held.__send__(name)
        nil
      end

      def scancode_up_raw(scancode, mask, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input_history(:scancode_up_raw, scancode, mask, 2)
        name = SCANCODE_KEYS[scancode]
        @args.inputs.keyboard.key_up.set([name], Kernel.tick_count) if name
        nil
      end

      def textinput(text, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input_history(:textinput, text, 0, 1)
        @args.inputs.text << text
        nil
      end

      def key_down_in_game(code, mask)
        keyboard = @args.inputs.keyboard
        tick = Kernel.tick_count
        keyboard.key_down.keycodes[code] = tick
        names = KeyboardKeys.sdl_to_key(code, mask)
        return nil unless names
        if !KeyboardKeys.sdl_modifier_key?(code) && keyboard.shift
          names += names.map { |name| KeyboardKeys.shift_char_to_char_hash[name] }
        end
        __note_pressed_names__(code, names)
        keys_to_set = (names - keyboard.key_held.truthy_keys).uniq
        keyboard.active = tick
        keyboard.key_down.char = KeyboardKeys.char_with_shift(code, mask)
        keyboard.key_down.raw_key = code
        keyboard.key_down.set(keys_to_set, tick)
        keyboard.key_repeat.set(names, tick)
        @args.inputs.note_active(:keyboard)
        nil
      end

      def key_up_in_game(code, mask)
        keyboard = @args.inputs.keyboard
        tick = Kernel.tick_count
        keyboard.key_up.keycodes[code] = tick
        pressed = @pressed_key_names ? @pressed_key_names.delete(code) : nil
        names = KeyboardKeys.sdl_to_key(code, mask)
        return nil unless names
        names = names.uniq
        held = keyboard.key_held.truthy_keys
        if KeyboardKeys.sdl_shift_key?(code)
          names += held.map { |name| KeyboardKeys.char_to_shift_char_hash[name] }
        elsif !KeyboardKeys.sdl_modifier_key?(code)
          names = names + held.map { |name| KeyboardKeys.shift_char_to_char_hash[name] } -
                  KeyboardKeys.sdl_modifier_key_methods(mask)
        end
        # Whatever the press set goes too, though shift may have changed in
        # between ("1" pressed, shift pressed, "1" released).
        names |= pressed if pressed
        keyboard.active = tick
        keyboard.key_up.char = KeyboardKeys.char_with_shift(code, mask)
        keyboard.key_up.raw_key = code
        keyboard.key_up.set(names, tick)
        @args.inputs.note_active(:keyboard)
        nil
      end

      MODIFIER_NAMES = %i[shift control alt meta shift_left shift_right control_left control_right
                          alt_left alt_right meta_left meta_right].freeze

      # The names each held key code set when it went down (repeats add to
      # them), so that its release clears every one of them. Modifier names
      # are left to the modifier keys' own releases.
      def __note_pressed_names__(code, names)
        pressed = (@pressed_key_names ||= {})
        list = pressed[code]
        pressed[code] = list = [] unless list
        names.each do |name|
          list << name unless name.nil? || list.include?(name) || MODIFIER_NAMES.include?(name)
        end
        nil
      end

      def window_keyboard_focus_changed(gained)
        @args.inputs.keyboard.has_focus = gained
        nil
      end

      def inputs_tick_before
        return nil if @slowmo_factor_debounce
        keyboard = @args.inputs.keyboard
        up = keyboard.key_up.truthy_keys
        keyboard.key_down.set(up, false)
        keyboard.key_held.set(up, false)
        __drop_falsy_keycodes__(keyboard)
        released = keyboard.key_up.keycodes
        unless released.empty?
          released.each_key do |code|
            keyboard.key_down.keycodes.delete(code)
            keyboard.key_held.keycodes.delete(code)
          end
        end
        __reset_via_ctrl_r__(keyboard) if @reset_via_ctrl_r
        nil
      end

      def inputs_tick_after
        keyboard = @args.inputs.keyboard
        down = keyboard.key_down.truthy_keys
        char = keyboard.key_down.char
        unless @slowmo_factor_debounce
          tick = Kernel.tick_count
          keyboard.key_down.set(down, false)
          keyboard.key_held.set(down, tick)
          keyboard.key_up.clear
          __drop_falsy_keycodes__(keyboard)
          pressed = keyboard.key_down.keycodes
          unless pressed.empty?
            pressed.each_key { |code| keyboard.key_held.keycodes[code] = tick }
            keyboard.key_down.keycodes = {}
          end
          keyboard.key_repeat.clear
        end
        keyboard.key_held.char = char
        clear_inputs unless @slowmo_factor_debounce
        nil
      end

      # When a replay ends, what it left pressed is let go: no live release
      # of those keys and buttons will come.
      def __release_replayed_inputs__
        inputs = @args.inputs
        keyboard = inputs.keyboard
        released = keyboard.key_up.keycodes
        codes = keyboard.key_down.keycodes.keys | keyboard.key_held.keycodes.keys
        codes.each { |code| key_up_in_game(code, 0) unless released[code] }
        SCANCODE_KEYS.each_value do |name|
          if keyboard.key_down.__send__(name) || keyboard.key_held.__send__(name)
            keyboard.key_up.set([name], Kernel.tick_count)
          end
        end
        bits = inputs.mouse.button_bits
        if bits.is_a?(Integer) && bits != 0
          (1..5).each { |button| mouse_button_up(button) if (bits & (1 << (button - 1))) != 0 }
        end
        inputs.controllers.each do |controller|
          (controller.key_down.truthy_keys | controller.key_held.truthy_keys).each do |label|
            controller.activate_up(label)
          end
        end
        @pressed_key_names = nil
        nil
      end

      # Twice a step: with no keys pressed the Hashes are empty and no block
      # is made.
      def __drop_falsy_keycodes__(keyboard)
        down = keyboard.key_down
        held = keyboard.key_held
        up = keyboard.key_up
        return if down.keycodes.empty? && held.keycodes.empty? && up.keycodes.empty?
        __drop_falsy_keycodes_of__(down)
        __drop_falsy_keycodes_of__(held)
        __drop_falsy_keycodes_of__(up)
      end

      def __drop_falsy_keycodes_of__(keys)
        codes = keys.keycodes
        return if codes.empty?
        keys.keycodes = codes.select { |_, value| value } if codes.any? { |_, value| !value }
      end

      def __reset_via_ctrl_r__(keyboard)
        pressed = ->(name) { keyboard.key_down.__send__(name) || keyboard.key_held.__send__(name) }
        return unless pressed.call(:r)
        control = pressed.call(:control)
        shift = pressed.call(:shift)
        meta = pressed.call(:meta)
        if (control && shift) || (control && meta) || (meta && shift)
          reboot
        elsif control
          @reset_logged ||= log_info("Resetting the game (control+r).") || true
          reset_next_tick
        end
      end

      # The one-tick input events are gone after a game tick.
      def clear_inputs
        inputs = @args.inputs
        inputs.text.clear
        inputs.pinch_zoom = nil
        inputs.mouse.clear
        written = QBK::Controller::Keys::WRITTEN
        if written[0]
          written[0] = false
          inputs.controllers.each do |controller|
            controller.key_down.clear
            controller.key_up.clear
          end
        end
        nil
      end

      # Mouse.

      def untransform_mouse_x(x)
        @args.grid.untransform_x(x)
      end

      def untransform_mouse_y(y)
        @args.grid.untransform_y(y)
      end

      def mouse_move_relative(x, y, relative_x, relative_y, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input(:mouse_move_relative, x, y, relative_x, relative_y) if @recording.recording?
        relative_y = -relative_y
        inputs = @args.inputs
        mouse = inputs.mouse
        gx = untransform_mouse_x(x)
        gy = untransform_mouse_y(y)
        unless @mouse_grab == 2
          relative_x = gx - mouse.x
          relative_y = gy - mouse.y
        end
        mouse.move_to!(gx, gy, relative_x, relative_y)
        inputs.note_active(:mouse)
        unless touch_platform?
          [inputs.finger_left, inputs.finger_right].each do |finger|
            next unless finger
            finger[:x] = gx
            finger[:y] = gy
          end
        end
        nil
      end

      def mouse_move(x, y, sender = false)
        mouse_move_relative(x, y, 0, 0, sender)
      end

      def __mouse_button_number__?(button)
        button.is_a?(Integer) && button >= 1 && button <= 5
      end

      def mouse_button_pressed(button, sender = false)
        return nil if __replay_blocks__?(sender) || !__mouse_button_number__?(button)
        record_input_history(:mouse_button_pressed, button, 0, 1)
        inputs = @args.inputs
        mouse = inputs.mouse
        @mouse_buttons_released &= ~(1 << (button - 1)) if @mouse_buttons_released
        mouse.update_mouse_buttons(mouse.button_bits | (1 << (button - 1)))
        inputs.note_active(:mouse)
        mouse.active = Kernel.tick_count
        mouse.press_at!(mouse.x, mouse.y)
        if button == 1 && !touch_platform?
          finger = { x: mouse.x, y: mouse.y, w: 1, h: 1 }
          if mouse.x < @args.grid.w / 2
            inputs.finger_left = finger
            inputs.finger_right = nil
          else
            inputs.finger_right = finger
            inputs.finger_left = nil
          end
        end
        mouse.button(button).press_at!(mouse.x, mouse.y)
        nil
      end

      def mouse_button_up(button, sender = false)
        return nil if __replay_blocks__?(sender) || !__mouse_button_number__?(button)
        inputs = @args.inputs
        mouse = inputs.mouse
        released = @mouse_buttons_released
        if released && sender != :replay
          bit = 1 << (button - 1)
          if (released & bit) != 0 && (mouse.button_bits & bit) == 0
            @mouse_buttons_released = released & ~bit
            return nil
          end
        end
        mouse.active = Kernel.tick_count
        record_input_history(:mouse_button_up, button, 0, 1)
        mouse.update_mouse_buttons(mouse.button_bits & ~(1 << (button - 1)))
        mouse.release_at!(mouse.x, mouse.y)
        inputs.note_active(:mouse)
        mouse.button(button).release_at!(mouse.x, mouse.y)
        nil
      end

      WHEEL_TO_PINCH_RATIO = 1

      def mouse_wheel(x, y = 0, inverted = false, sender = false)
        return nil if __replay_blocks__?(sender)
        inputs = @args.inputs
        mouse = inputs.mouse
        mouse.active = Kernel.tick_count
        record_input_history_3_params(:mouse_wheel, x, y, inverted)
        if mouse.wheel.nil?
          mouse.wheel = { x: x, y: y, inverted: inverted, created_at: Kernel.tick_count,
                          global_created_at: Kernel.global_tick_count }
        else
          mouse.wheel[:x] += x
          mouse.wheel[:y] += y
        end
        mouse.wheel[:created_at] = Kernel.tick_count
        mouse.wheel[:created_at_time] = Kernel.global_tick_count
        inputs.note_active(:mouse)
        inputs.pinch_zoom = touch_platform? ? nil : mouse.wheel[:y] * WHEEL_TO_PINCH_RATIO
        nil
      end

      def window_mouse_focus_changed(gained)
        @args.inputs.mouse.has_focus = gained
        __release_mouse_buttons__ unless gained
        nil
      end

      # Buttons held when the window loses the mouse (it left the window, or
      # the window was hidden) are released now: their own release may never
      # reach this window. When it does arrive later it is not a second
      # release. A replay keeps its own buttons.
      def __release_mouse_buttons__
        return nil if @recording.replaying?
        bits = @args.inputs.mouse.button_bits
        return nil unless bits.is_a?(Integer) && bits != 0
        (1..5).each do |button|
          bit = 1 << (button - 1)
          next if (bits & bit) == 0
          mouse_button_up(button)
          @mouse_buttons_released = (@mouse_buttons_released || 0) | bit
        end
        nil
      end

      def simulate_mouse_clicks(positions)
        at = Kernel.tick_count + 1
        positions.each do |position|
          press_at = at
          release_at = press_at + 7
          schedule_callback(press_at) { __simulated_click__(position, :mouse_button_pressed) }
          schedule_callback(release_at) { __simulated_click__(position, :mouse_button_up) }
          at = release_at + 30
        end
        nil
      end

      def __simulated_click__(position, method)
        mouse = @args.inputs.mouse
        mouse.x = position.x
        mouse.y = position.y
        __send__(method, 1)
      end

      # Touch: finger numbers key inputs.touch; the first finger also moves the
      # mouse, and the spread of the first two fingers drives pinch_zoom.

      def finger_down(number, x, y, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input(:finger_down, number, x, y) if @recording.recording?
        touch = @args.inputs.touch
        gx = untransform_mouse_x(x)
        gy = untransform_mouse_y(y)
        @args.inputs.mouse.move_to!(gx, gy, 0, 0) if touch.empty?
        touch[number] = QBK::TouchPoint.new(number, gx, gy, Kernel.tick_count + 1)
        @pinch_distance = __finger_spread__
        nil
      end

      def finger_move(number, x, y, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input(:finger_move, number, x, y) if @recording.recording?
        inputs = @args.inputs
        point = inputs.touch[number]
        return nil unless point
        point.x = untransform_mouse_x(x)
        point.y = untransform_mouse_y(y)
        inputs.mouse.move_to!(point.x, point.y, 0, 0) if inputs.touch.keys.min == number
        spread = __finger_spread__
        inputs.pinch_zoom = spread - @pinch_distance if spread && @pinch_distance
        @pinch_distance = spread
        nil
      end

      def finger_up(number, sender = false)
        return nil if __replay_blocks__?(sender)
        record_input(:finger_up, number) if @recording.recording?
        @args.inputs.touch.delete(number)
        @pinch_distance = __finger_spread__
        nil
      end

      # The distance between the first two fingers, nil with fewer.
      def __finger_spread__
        touch = @args.inputs.touch
        return nil if touch.length < 2
        first, second = touch.keys.sort.first(2).map { |n| touch[n] }
        # In Floats: the squares of two far-apart positions leave the Integers.
        dx = (first.x - second.x).to_f
        dy = (first.y - second.y).to_f
        Math.sqrt(dx * dx + dy * dy)
      end

      # Raw joysticks go to the controller configuration UI when there is one.

      def __controller_config_send__(name, *args)
        return nil unless @controller_config && @controller_config.respond_to?(name)
        @controller_config.__send__(name, *args)
        nil
      end

      def rawjoystick_connected(id, name, guid)
        __controller_config_send__(:rawjoystick_connected, id, name, guid)
      end

      def rawjoystick_disconnected(id)
        __controller_config_send__(:rawjoystick_disconnected, id)
      end

      def rawjoystick_axis(id, axis, value)
        __controller_config_send__(:rawjoystick_axis, id, axis, value)
      end

      def rawjoystick_hat(id, hat, value)
        __controller_config_send__(:rawjoystick_hat, id, hat, value)
      end

      def rawjoystick_button(id, button, pressed)
        __controller_config_send__(:rawjoystick_button, id, button, pressed)
      end

      # Game controllers.

      def controller_key_down(player, slot, sender = false)
        controller_key_event(player, slot, :key_down, sender)
      end

      def controller_key_held(player, slot, sender = false)
        controller_key_event(player, slot, :key_held, sender)
      end

      def controller_key_up(player, slot, sender = false)
        controller_key_event(player, slot, :key_up, sender)
      end

      def controller_key_event(player, slot, event, sender)
        return nil if __replay_blocks__?(sender)
        if @recording.recording?
          record_input_history(:"#{event}_player_#{PLAYER_WORDS[player - 1]}", slot, 0, 1)
        end
        label = Controller::RAW_CONTROLLER_KEY_LOOKUP.fetch(slot)
        controller = @args.inputs.controllers[player - 1]
        controller.active = Kernel.tick_count
        case event
        when :key_down then controller.activate_down(label)
        when :key_held then controller.activate_held(label)
        when :key_up then controller.activate_up(label)
        else
          raise "  * ERROR:\n  Layout#set_key failed for player_num: #{player}, raw_key: #{slot}, event: #{event}.\n\n"
        end
        @args.inputs.note_active(:controller)
        nil
      end

      PLAYER_WORDS.each_with_index do |word, i|
        %i[key_down key_held key_up].each do |event|
          define_method(:"#{event}_player_#{word}") do |slot, sender = false|
            controller_key_event(i + 1, slot, event, sender)
          end
        end

        define_method(:"controller_#{word}_connected") do |name|
          controller = @args.inputs.controllers[i]
          controller.connected = true
          controller.name = name
          nil
        end

        define_method(:"controller_#{word}_disconnected") do
          @args.inputs.controllers[i].connected = false
          inputs = @args.inputs
          if inputs.last_active == :controller
            inputs.last_active = touch_platform? ? :mouse : :keyboard
            inputs.last_active_at = Kernel.tick_count
          end
          nil
        end

        ANALOG_STICKS.each_with_index do |stick, s|
          method = :"#{stick}_player_#{i + 1}"
          writers = [:"#{stick}_raw=", :"#{stick}_perc=", i * 4 + s, s % 2 == 1]
          define_method(method) do |value, sender = false|
            __controller_analog__(i, method, writers, value, sender)
          end
        end
      end

      def analog_to_perc(value)
        (value.to_f / ANALOG_MAX).round(2)
      end

      # writers: the raw and fraction writers, the call's slot among the 16, whether it is a y axis.
      def __controller_analog__(index, method, writers, value, sender)
        # Sixteen calls every tick, nearly all repeating the last value: that
        # answer comes first (a blocked call would do nothing either).
        previous = (@analog_previous ||= [])
        return nil if previous[writers[2]] == value
        return nil if __replay_blocks__?(sender)
        @analog_previous[writers[2]] = value
        record_input_history(method, value, 0, 1)
        controller = @args.inputs.controllers[index]
        __controller_analog_set_last_active_if_needed__(controller, value)
        value = 0 if value.abs <= controller.analog_dead_zone
        value = -value if writers[3]
        controller.__send__(writers[0], value)
        controller.__send__(writers[1], analog_to_perc(value))
        nil
      end

      def __controller_analog_set_last_active_if_needed__(controller, value)
        return if value.abs <= controller.analog_dead_zone || controller.active
        controller.active = true
        controller.active_at = Kernel.tick_count
        controller.active_global_at = Kernel.global_tick_count
        @args.inputs.note_active(:controller)
      end
    end
  end
end
