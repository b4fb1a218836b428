# The controller configuration screen. A joystick that SDL has no mapping for
# (or, with controller.config_ui at 1 or more, every joystick) reaches the
# runtime raw: connect, disconnect, axis, hat and button events by instance id.
# The screen asks for each control of a game controller in turn, reads which
# button, hat direction or axis direction the pad sent for it, builds SDL's
# game-controller mapping from the answers, hands it to the engine
# (add_controller_config) and turns the pad into an ordinary controller
# (convert_rawjoystick_to_controller). While a pad is being configured the
# game's tick waits; the prompts are drawn into the screen's reserved
# collection, so nothing of the game's own outputs is touched.
#
# Keyboard and mouse: Space (or the Skip box) leaves a control unassigned,
# Backspace (Back) returns to the previous control, Escape (Ignore) gives the
# pad up: it is closed and stays unused until it is plugged in again.
module QBK
  class Controller
    class Config
      # Each control: its id (the mapping's key, "-" or "+" in front for one
      # half of a stick axis), what the prompt calls it.
      CONTROLS = [
        ["a", "the A button (bottom face button)"],
        ["b", "the B button (right face button)"],
        ["x", "the X button (left face button)"],
        ["y", "the Y button (top face button)"],
        ["dpup", "D-pad up"],
        ["dpdown", "D-pad down"],
        ["dpleft", "D-pad left"],
        ["dpright", "D-pad right"],
        ["-leftx", "the left stick to the left"],
        ["+leftx", "the left stick to the right"],
        ["-lefty", "the left stick up"],
        ["+lefty", "the left stick down"],
        ["-rightx", "the right stick to the left"],
        ["+rightx", "the right stick to the right"],
        ["-righty", "the right stick up"],
        ["+righty", "the right stick down"],
        ["leftshoulder", "the left shoulder button (L1)"],
        ["rightshoulder", "the right shoulder button (R1)"],
        ["lefttrigger", "the left trigger (L2)"],
        ["righttrigger", "the right trigger (R2)"],
        ["leftstick", "the left stick as a button (L3)"],
        ["rightstick", "the right stick as a button (R3)"],
        ["start", "Start"],
        ["back", "Back (Select)"],
        ["guide", "Guide (Home)"]
      ].freeze

      CONTROL_IDS = CONTROLS.map(&:first).freeze
      STICK_AXES = %w[leftx lefty rightx righty].freeze
      AXIS_MIN = -32768
      AXIS_MAX = 32767
      # An axis counts as moved this far from where it rests, and as back
      # once it is within AXIS_RELEASE of it again.
      AXIS_PRESS = 16384
      AXIS_RELEASE = 8192
      HAT_DIRECTIONS = { 1 => "up", 2 => "right", 4 => "down", 8 => "left" }.freeze
      NOTICE_TICKS = 300
      # Ticks after a pad arrives in which its inputs only show where they
      # rest: some devices report a stale axis value first.
      SETTLE_TICKS = 10
      MAX_NAME = 120

      # What the mapping says for one input. An input is [:button, n],
      # [:hat, n, mask] or [:axis, n, direction, rest], direction -1 or 1 and
      # rest the value the axis sits at (AXIS_MIN, 0 or AXIS_MAX).
      # An axis resting at one end travels its whole range ("a2", inverted
      # "a2~" when it rests at the top); a centred one gives the half it was
      # pushed into ("+a2", "-a2").
      def self.input_text(input)
        case input[0]
        when :button then "b#{input[1]}"
        when :hat then "h#{input[1]}.#{input[2]}"
        else
          n = input[1]
          rest = input[3]
          if rest == AXIS_MIN
            "a#{n}"
          elsif rest == AXIS_MAX
            "a#{n}~"
          else
            input[2] > 0 ? "+a#{n}" : "-a#{n}"
          end
        end
      end

      # The key an input is known by: the same button, hat direction or axis
      # direction is the same input whatever the axis rests at.
      def self.input_key(input)
        input[0] == :axis ? [:axis, input[1], input[2]] : input[0, 3]
      end

      def self.describe_input(input)
        case input[0]
        when :button then "button #{input[1]}"
        when :hat then "hat #{input[1]} #{HAT_DIRECTIONS[input[2]] || input[2]}"
        else "axis #{input[1]} #{input[2] > 0 ? '+' : '-'}"
        end
      end

      def self.valid_guid?(guid)
        return false unless guid.is_a?(String) && guid.length == 32
        guid.each_char.all? { |c| "0123456789abcdefABCDEF".include?(c) }
      end

      # The name as a mapping field: no commas, no control characters.
      def self.mapping_name(name)
        text = name.to_s.each_char.map { |c| c == "," || c.ord < 32 || c.ord == 127 ? " " : c }.join.strip
        text = text[0, MAX_NAME].strip if text.length > MAX_NAME
        text.empty? ? "Controller" : text
      end

      # SDL's mapping text for a pad: "guid,name,key:input,...,platform:P,";
      # bindings maps control ids to inputs. nil when the GUID is not one or
      # nothing was assigned.
      def self.mapping(guid, name, bindings, platform = "Linux")
        return nil unless valid_guid?(guid)
        elements = []
        CONTROL_IDS.each do |id|
          input = bindings[id]
          next unless input
          if id.start_with?("-") || id.start_with?("+")
            axis = id[1..-1]
            # Both halves of a stick from one centred axis, in opposite
            # directions: the whole axis, inverted when "left"/"up" is positive.
            if id.start_with?("+")
              low = bindings["-#{axis}"]
              next if low && Config.one_axis?(low, input)
            else
              high = bindings["+#{axis}"]
              if high && Config.one_axis?(input, high)
                elements << (input[2] < 0 ? "#{axis}:a#{input[1]}" : "#{axis}:a#{input[1]}~")
                next
              end
            end
            elements << "#{id}:#{input_text(input)}"
          else
            elements << "#{id}:#{input_text(input)}"
          end
        end
        return nil if elements.empty?
        # SDL reads a mapping from a file only when it names SDL's platform.
        platform = "Linux" if platform == "Steam Deck"
        tail = platform.is_a?(String) && !platform.empty? ? "platform:#{mapping_name(platform)}," : ""
        "#{guid},#{mapping_name(name)},#{elements.join(',')},#{tail}"
      end

      def self.one_axis?(low, high)
        low[0] == :axis && high[0] == :axis && low[1] == high[1] && low[3] == 0 && high[3] == 0 &&
          low[2] == -high[2]
      end

      # One raw pad: what it is, what its inputs are doing, the answers so far.
      class Pad
        attr_reader :id, :name, :guid, :bindings
        attr_accessor :step, :message, :announced, :age

        def initialize(id, name, guid)
          @id = id
          @name = name.is_a?(String) ? name : ""
          @guid = guid.is_a?(String) ? guid : ""
          @rest = {}
          @axis_active = {}
          @buttons = {}
          @hats = {}
          @age = 0
          restart
        end

        def settled?
          @age >= SETTLE_TICKS
        end

        def restart
          @bindings = {}
          @step = 0
          @message = nil
        end

        def title
          @name.empty? ? "Controller #{@id}" : @name
        end

        def control
          CONTROLS[@step]
        end

        def done?
          @step >= CONTROLS.length
        end

        # Each event updates what the pad holds and gives the input that has
        # just started, or nil.
        def button(n, pressed)
          was = @buttons[n]
          @buttons[n] = pressed
          pressed && !was ? [:button, n] : nil
        end

        def hat(n, value)
          was = @hats[n] || 0
          @hats[n] = value
          return nil if value == was || !HAT_DIRECTIONS.key?(value)
          [:hat, n, value]
        end

        def axis(n, value)
          unless @rest.key?(n) && settled?
            # Where the axis rests: its last value while the pad settles,
            # after that the first value seen (SDL sends an axis's initial
            # value before its first movement).
            @rest[n] = value <= AXIS_MIN / 2 ? AXIS_MIN : (value >= AXIS_MAX / 2 ? AXIS_MAX : 0)
          end
          rest = @rest[n]
          offset = value - rest
          if @axis_active[n]
            @axis_active[n] = nil if offset.abs < AXIS_RELEASE
            return nil
          end
          return nil if offset.abs < AXIS_PRESS
          direction = offset > 0 ? 1 : -1
          @axis_active[n] = true
          [:axis, n, direction, rest]
        end

        # True when nothing but `input` is held: an answer counts only then,
        # so a trigger that reports as an axis and a button answers once.
        def only?(input)
          @buttons.each { |n, held| return false if held && !(input[0] == :button && input[1] == n) }
          @hats.each { |n, value| return false if value != 0 && !(input[0] == :hat && input[1] == n) }
          @axis_active.each { |n, held| return false if held && !(input[0] == :axis && input[1] == n) }
          true
        end

        def bound_to(input)
          key = Config.input_key(input)
          @bindings.each { |id, bound| return id if Config.input_key(bound) == key }
          nil
        end
      end

      attr_reader :pads, :waiting, :notice

      def initialize(runtime)
        @runtime = runtime
        @pads = []
        @waiting = []
        @notice = nil
        @notice_until = nil
      end

      # The game's tick waits while a pad is being configured.
      def active?
        !@pads.empty?
      end

      def current
        @pads[0]
      end

      def find(id)
        @pads.find { |pad| pad.id == id }
      end

      # Raw joystick events (the runtime forwards them).

      def rawjoystick_connected(id, name, guid)
        return nil unless id.is_a?(Integer)
        return nil if find(id) || @waiting.any? { |pad| pad.id == id }
        pad = Pad.new(id, name, guid)
        unless Config.valid_guid?(pad.guid)
          log_error("Controller configuration: '#{pad.title}' (jid #{id}) has no usable GUID (#{guid.inspect}); ignored.")
          return nil
        end
        @pads << pad
        log_info("Controller configuration: '#{pad.title}' (jid #{id}, GUID #{pad.guid}) needs its controls assigned.")
        nil
      end

      def rawjoystick_disconnected(id)
        pad = find(id)
        if pad
          was_current = pad.equal?(current)
          @pads.delete(pad)
          log_info("Controller configuration: '#{pad.title}' (jid #{id}) was unplugged before it was configured.")
          show_notice("#{pad.title} was unplugged before it was configured.") if was_current
        end
        @waiting.reject! { |waiting| waiting.id == id }
        nil
      end

      def rawjoystick_axis(id, axis, value)
        return nil unless axis.is_a?(Integer) && value.is_a?(Integer)
        pad = find(id)
        offer(pad, pad.axis(axis, value)) if pad
        nil
      end

      def rawjoystick_hat(id, hat, value)
        return nil unless hat.is_a?(Integer) && value.is_a?(Integer)
        pad = find(id)
        offer(pad, pad.hat(hat, value)) if pad
        nil
      end

      def rawjoystick_button(id, button, pressed)
        return nil unless button.is_a?(Integer)
        pad = find(id)
        offer(pad, pad.button(button, pressed ? true : false)) if pad
        nil
      end

      # An input that has just started on `pad`: the answer for its current
      # control when it is the pad being configured, nothing else is held and
      # no other control has it yet.
      def offer(pad, input)
        return unless input && pad.equal?(current) && !pad.done? && pad.settled?
        return unless pad.only?(input)
        id, = pad.control
        taken = pad.bound_to(input)
        if taken
          pad.message = "#{Config.describe_input(input)} is already #{Config.control_name(taken)}. " \
                        "Use another one, or Space to skip."
          return
        end
        pad.bindings[id] = input
        pad.message = nil
        pad.step += 1
        finish(pad) if pad.done?
      end

      def self.control_name(id)
        row = CONTROLS.find { |control_id, _| control_id == id }
        row ? row[1] : id
      end

      def skip
        pad = current
        return unless pad
        pad.message = nil
        pad.step += 1
        finish(pad) if pad.done?
      end

      def back
        pad = current
        return unless pad && pad.step > 0
        pad.step -= 1
        pad.bindings.delete(pad.control[0])
        pad.message = nil
      end

      # The pad is given up: closed, so its events stop.
      def ignore
        pad = current
        return unless pad
        @pads.delete(pad)
        misc = @runtime.ffi_misc
        misc.close_raw_joystick(pad.id) if misc.respond_to?(:close_raw_joystick)
        log_info("Controller configuration: '#{pad.title}' (jid #{pad.id}) left unconfigured and closed.")
        show_notice("#{pad.title} is not used.")
      end

      # Every control answered or skipped: the mapping goes to the engine.
      def finish(pad)
        @pads.delete(pad)
        mapping = Config.mapping(pad.guid, pad.name, pad.bindings, @runtime.platform)
        unless mapping
          misc = @runtime.ffi_misc
          misc.close_raw_joystick(pad.id) if misc.respond_to?(:close_raw_joystick)
          log_info("Controller configuration: nothing was assigned for '#{pad.title}' (jid #{pad.id}); closed.")
          show_notice("Nothing was assigned: #{pad.title} is not used.")
          return
        end
        log_info("Controller configuration: mapping for '#{pad.title}': #{mapping}")
        @runtime.ffi_misc.add_controller_config(mapping)
        @waiting << pad
        join_waiting
      end

      def free_player
        @runtime.args.inputs.controllers.index { |controller| !controller.connected }
      end

      # Configured pads become players' controllers while players are free.
      def join_waiting
        until @waiting.empty?
          if free_player.nil?
            pad = @waiting[0]
            unless pad.announced
              pad.announced = true
              log_info("Controller configuration: '#{pad.title}' is configured and waits for a free player.")
              show_notice("#{pad.title} is set up and joins when a player's controller is unplugged.")
            end
            return
          end
          convert(@waiting.shift)
        end
      end

      def convert(pad)
        controllers = @runtime.args.inputs.controllers
        before = controllers.map(&:connected)
        @runtime.ffi_misc.convert_rawjoystick_to_controller(pad.id)
        player = (0...controllers.length).find { |i| controllers[i].connected && !before[i] }
        if player
          log_info("Controller configuration: '#{pad.title}' is player #{player + 1}'s controller.")
          show_notice("#{pad.title} is player #{player + 1}'s controller.")
          return
        end
        # SDL did not take the mapping for this pad: it is still raw; ask again.
        log_error("Controller configuration: the mapping for '#{pad.title}' (jid #{pad.id}) was not accepted; " \
                  "asking again.")
        pad.restart
        pad.message = "That did not work: SDL refused the mapping. Please assign the controls again."
        @pads.unshift(pad)
      end

      def show_notice(text)
        @notice = text
        @notice_until = Kernel.global_tick_count.to_i + NOTICE_TICKS
      end

      # Once a tick, before the game's tick.
      def tick
        # Idle (no pad asked, none waiting, no notice shown): nothing to do.
        return nil if @pads.empty? && @waiting.empty? && !@notice
        @pads.each { |pad| pad.age += 1 }
        join_waiting unless @waiting.empty?
        if current
          handle_keys
          handle_clicks
        end
        draw
        nil
      end

      def key_down?(name)
        keys = @runtime.args.inputs.keyboard.key_down
        keys.respond_to?(name) && keys.__send__(name) ? true : false
      rescue StandardError
        false
      end

      def handle_keys
        if key_down?(:escape)
          ignore
        elsif key_down?(:backspace)
          back
        elsif key_down?(:space)
          skip
        end
      end

      def handle_clicks
        click = @runtime.args.inputs.mouse.click
        return unless click
        x = click.x
        y = click.y
        button_rects.each do |action, rect|
          next unless x >= rect[:x] && x < rect[:x] + rect[:w] && y >= rect[:y] && y < rect[:y] + rect[:h]
          __send__(action)
          return
        end
      end

      BUTTONS = [[:skip, "Skip (Space)"], [:back, "Back (Backspace)"], [:ignore, "Ignore pad (Escape)"]].freeze

      def screen_size
        w = @runtime.logical_width
        h = @runtime.logical_height
        [w.is_a?(Numeric) && w > 0 ? w : 1280, h.is_a?(Numeric) && h > 0 ? h : 720]
      end

      def button_rects
        w, h = screen_size
        box_w = 300
        gap = 40
        left = (w - (box_w * BUTTONS.length + gap * (BUTTONS.length - 1))) / 2
        BUTTONS.each_with_index.map do |(action, _), i|
          [action, { x: left + i * (box_w + gap), y: h / 2 - 220, w: box_w, h: 50 }]
        end
      end

      # The prompts (and a short notice after a pad is done), in the screen's
      # reserved collection, which is drawn after everything of the game's.
      def draw
        out = @runtime.args.outputs.reserved
        pad = current
        if pad
          draw_screen(out, pad)
        elsif @notice
          if Kernel.global_tick_count.to_i > @notice_until.to_i
            @notice = nil
          else
            w, = screen_size
            out << { x: 0, y: 0, w: w, h: 60, r: 0, g: 0, b: 0, a: 200, primitive_marker: :solid }
            out << label(w / 2, 42, @notice, 2)
          end
        end
      end

      def label(x, y, text, size, r = 255, g = 255, b = 255)
        { x: x, y: y, text: text, size_enum: size, alignment_enum: 1, r: r, g: g, b: b, a: 255,
          primitive_marker: :label }
      end

      def draw_screen(out, pad)
        w, h = screen_size
        cx = w / 2
        cy = h / 2
        out << { x: 0, y: 0, w: w, h: h, r: 0, g: 0, b: 0, a: 220, primitive_marker: :solid }
        out << label(cx, cy + 250, "Controller setup: #{pad.title}", 6)
        id, prompt = pad.control
        verb = id.start_with?("-") || id.start_with?("+") ? "Push" : "Press"
        out << label(cx, cy + 170, "Control #{pad.step + 1} of #{CONTROLS.length}", 2, 200, 200, 200)
        out << label(cx, cy + 100, "#{verb} #{prompt}", 8, 255, 230, 120)
        message = pad.message
        if message.is_a?(String)
          out << label(cx, cy + 20, message, 2, 255, 140, 140)
        elsif pad.step > 0
          last_id = CONTROLS[pad.step - 1][0]
          last = pad.bindings[last_id]
          text = last ? "#{Config.control_name(last_id)}: #{Config.describe_input(last)}" :
                        "#{Config.control_name(last_id)}: skipped"
          out << label(cx, cy + 20, text, 2, 170, 220, 170)
        end
        others = @pads.length - 1
        if others > 0
          out << label(cx, cy - 60, "#{others} more controller#{others == 1 ? '' : 's'} waiting to be set up", 1,
                       200, 200, 200)
        end
        out << label(cx, cy - 110, "Hold no other button while you answer.", 0, 180, 180, 180)
        BUTTONS.each_with_index do |(_, text), i|
          rect = button_rects[i][1]
          out << rect.merge(r: 60, g: 60, b: 60, a: 255, primitive_marker: :solid)
          out << rect.merge(r: 220, g: 220, b: 220, a: 255, primitive_marker: :border)
          out << label(rect[:x] + rect[:w] / 2, rect[:y] + 36, text, 1)
        end
      end

      def log_info(text)
        @runtime.log_info(text) if @runtime.respond_to?(:log_info)
      end

      def log_error(text)
        @runtime.log_error(text) if @runtime.respond_to?(:log_error)
      end
    end
  end
end
