# Input state as the game reads it through args.inputs: the runtime's input
# callbacks write into these objects between simulation steps.
module QBK
  # One mouse press: where and in which game tick it happened.
  class MouseClick
    attr_accessor :point, :button, :created_at, :created_at_global

    def initialize(point:, button:, created_at:, created_at_global:)
      @point = point
      @button = button
      @created_at = created_at
      @created_at_global = created_at_global
    end

    def x
      @point[:x]
    end

    def y
      @point[:y]
    end
  end

  class Mouse
    attr_accessor :x, :y, :relative_x, :relative_y, :click, :up, :wheel, :has_focus, :button_bits

    def initialize
      @x = 0
      @y = 0
      @relative_x = 0
      @relative_y = 0
      @click = nil
      @up = nil
      @wheel = nil
      @has_focus = true
      @button_bits = 0
    end

    def point
      { x: @x, y: @y }
    end

    def serialize
      { x: @x, y: @y, has_focus: @has_focus }
    end
  end

  class Keyboard
    attr_accessor :has_focus

    def initialize
      @has_focus = true
    end

    def serialize
      { has_focus: @has_focus }
    end
  end

  class Controller
    attr_accessor :connected, :left_analog_x_raw, :left_analog_y_raw,
                  :right_analog_x_raw, :right_analog_y_raw

    def initialize
      @connected = false
      @left_analog_x_raw = 0
      @left_analog_y_raw = 0
      @right_analog_x_raw = 0
      @right_analog_y_raw = 0
    end

    def serialize
      { connected: @connected }
    end
  end

  # One finger on a touch screen.
  class TouchPoint
    attr_accessor :id, :x, :y, :first_tick_down, :created_at

    def initialize(id, x, y, created_at)
      @id = id
      @x = x
      @y = y
      @first_tick_down = true
      @created_at = created_at
    end
  end

  class Inputs
    attr_accessor :keyboard, :mouse, :controllers, :touch, :text, :http_requests,
                  :last_active, :last_active_at

    def initialize
      @keyboard = Keyboard.new
      @mouse = Mouse.new
      @controllers = [Controller.new, Controller.new, Controller.new, Controller.new]
      @touch = {}
      @text = []
      @http_requests = []
      @last_active = :keyboard
      @last_active_at = 0
    end

    def controller_one
      @controllers[0]
    end

    def controller_two
      @controllers[1]
    end

    def controller_three
      @controllers[2]
    end

    def controller_four
      @controllers[3]
    end

    def click
      @mouse.click
    end

    def serialize
      { keyboard: @keyboard.serialize, mouse: @mouse.serialize,
        controllers: @controllers.map(&:serialize), text: @text }
    end
  end
end
