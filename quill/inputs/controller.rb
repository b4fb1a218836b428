# A game controller as a game reads it: three sets of buttons (went down this
# tick, held, went up this tick), the two sticks as raw values and fractions,
# connection and name. The engine reports the buttons by native key slot.
module QBK
  class Controller
    include DirectionalInputHelperMethods

    # The native key slot of each button.
    RAW_CONTROLLER_KEY_LOOKUP = {
      1 => :up, 2 => :down, 3 => :left, 4 => :right, 13 => :start, 14 => :b, 15 => :a, 16 => :x, 17 => :y,
      18 => :l1, 19 => :r1, 20 => :l3, 21 => :r3, 22 => :l2, 23 => :r2, 24 => :directional_up,
      25 => :directional_down, 26 => :directional_left, 27 => :directional_right, 28 => :select, 29 => :home
    }.freeze

    class Keys
      include QBK::Serialize

      LABELS = %i[up down left right a b x y l1 r1 l2 r2 l3 r3 start select home
                  directional_up directional_down directional_left directional_right].freeze
      ALIASES = {
        dpad_up: :directional_up, up_dpad: :directional_up, dpad_down: :directional_down,
        down_dpad: :directional_down, dpad_left: :directional_left, left_dpad: :directional_left,
        dpad_right: :directional_right, right_dpad: :directional_right, back: :select, guide: :home
      }.freeze

      attr_reader(*LABELS)

      IVARS = {}
      LABELS.each { |label| IVARS[label] = :"@#{label}" }
      ALIASES.each { |name, target| IVARS[name] = IVARS[target] }
      IVARS.freeze

      # Writers note that the set may hold a value, so that the two sets
      # cleared every step are left alone while nothing was written to them;
      # WRITTEN[0] says whether any set was written since the step's clear
      # last ran over the controllers.
      WRITTEN = [false]

      LABELS.each do |label|
        ivar = IVARS[label]
        define_method(:"#{label}=") do |value|
          @written = true
          WRITTEN[0] = true
          instance_variable_set(ivar, value)
        end
      end

      ALIASES.each do |name, target|
        define_method(name) { __send__(target) }
        define_method(:"#{name}=") { |value| __send__(:"#{target}=", value) }
      end

      def activate(label)
        @written = true
        WRITTEN[0] = true
        instance_variable_set(Keys.ivar(label), Kernel.tick_count + 1)
      end

      def deactivate(label)
        instance_variable_set(Keys.ivar(label), nil)
      end

      def self.ivar(label)
        IVARS[label] || raise(NoMethodError, "undefined method '#{label}' for #{self}")
      end

      def clear
        return unless @written
        @written = false
        @up = @down = @left = @right = @a = @b = @x = @y = @l1 = @r1 = @l2 = @r2 = @l3 = @r3 = nil
        @start = @select = @home = nil
        @directional_up = @directional_down = @directional_left = @directional_right = nil
      end

      def truthy_keys
        LABELS.select { |label| __send__(label) }
      end

      def serialize
        result = {}
        LABELS.each { |label| result[label] = __send__(label) }
        result
      end
    end

    attr_accessor :key_down, :key_held, :key_up,
                  :left_analog_x_raw, :left_analog_y_raw, :right_analog_x_raw, :right_analog_y_raw,
                  :left_analog_x_perc, :left_analog_y_perc, :right_analog_x_perc, :right_analog_y_perc,
                  :analog_dead_zone, :active, :active_at, :active_global_at, :connected, :name

    def initialize
      @key_down = Keys.new
      @key_held = Keys.new
      @key_up = Keys.new
      @left_analog_x_raw = 0
      @left_analog_y_raw = 0
      @right_analog_x_raw = 0
      @right_analog_y_raw = 0
      @left_analog_x_perc = 0
      @left_analog_y_perc = 0
      @right_analog_x_perc = 0
      @right_analog_y_perc = 0
      @analog_dead_zone = 3600
      @connected = false
      @name = ""
    end

    def activate_down(label)
      @key_down.activate(label)
      @key_held.deactivate(label)
      @key_up.deactivate(label)
    end

    def activate_held(label)
      @key_down.deactivate(label)
      @key_held.activate(label) unless @key_held.__send__(label)
      @key_up.deactivate(label)
    end

    def activate_up(label)
      @key_down.deactivate(label)
      @key_held.deactivate(label)
      @key_up.activate(label)
    end

    def key_down?(label)
      @key_down.__send__(label)
    end

    def key_up?(label)
      @key_up.__send__(label)
    end

    def key_held?(label)
      @key_held.__send__(label)
    end

    def key_down_or_held?(label)
      key_down?(label) || key_held?(label)
    end

    def up
      @key_down.up || @key_held.up
    end

    def down
      @key_down.down || @key_held.down
    end

    def left
      @key_down.left || @key_held.left
    end

    def right
      @key_down.right || @key_held.right
    end

    def method_missing(name, *args)
      singleton_class.__send__(:define_method, name) do
        @key_down.__send__(name) || @key_held.__send__(name)
      end
      __send__(name)
    end

    def self.analog_angle(x_raw, y_raw, x_perc, y_perc)
      return nil if x_raw == 0 && y_raw == 0
      (Math.atan2(y_perc, x_perc) / (Math::PI / 180)) % 360
    end

    def left_analog_angle
      Controller.analog_angle(@left_analog_x_raw, @left_analog_y_raw, @left_analog_x_perc, @left_analog_y_perc)
    end

    def right_analog_angle
      Controller.analog_angle(@right_analog_x_raw, @right_analog_y_raw, @right_analog_x_perc, @right_analog_y_perc)
    end

    def self.analog_active?(x_raw, y_raw, x_perc, y_perc, threshold_raw, threshold_perc)
      if threshold_perc && !threshold_raw
        !(x_perc.abs < threshold_perc && y_perc.abs < threshold_perc)
      else
        !(x_raw == 0 && y_raw == 0)
      end
    end

    def left_analog_active?(threshold_raw: nil, threshold_perc: nil)
      Controller.analog_active?(@left_analog_x_raw, @left_analog_y_raw, @left_analog_x_perc, @left_analog_y_perc,
                                threshold_raw, threshold_perc)
    end

    def right_analog_active?(threshold_raw: nil, threshold_perc: nil)
      Controller.analog_active?(@right_analog_x_raw, @right_analog_y_raw, @right_analog_x_perc,
                                @right_analog_y_perc, threshold_raw, threshold_perc)
    end

    def clear
      @key_down.clear
      @key_held.clear
      @key_up.clear
      @active = nil
    end

    def serialize
      {
        left_analog_x_raw: @left_analog_x_raw, left_analog_y_raw: @left_analog_y_raw,
        right_analog_x_raw: @right_analog_x_raw, right_analog_y_raw: @right_analog_y_raw,
        left_analog_x_perc: @left_analog_x_perc, left_analog_y_perc: @left_analog_y_perc,
        right_analog_x_perc: @right_analog_x_perc, right_analog_y_perc: @right_analog_y_perc,
        active: @active, key_down: @key_down.serialize, key_held: @key_held.serialize,
        key_up: @key_up.serialize, left_analog_angle: left_analog_angle, right_analog_angle: right_analog_angle,
        left_analog_active: left_analog_active?, right_analog_active: right_analog_active?
      }
    end

    def to_h
      serialize
    end

    def to_hash
      serialize
    end

    def inspect
      serialize.to_s
    end

    def to_s
      serialize.to_s
    end
  end
end
