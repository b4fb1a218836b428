# Input state as the game reads it through args.inputs: the runtime's input
# callbacks write into these objects between simulation steps. The keyboard,
# mouse and controllers live in inputs/.
module QBK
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
                  :last_active, :last_active_at, :last_active_global_at,
                  :finger_left, :finger_right, :pinch_zoom

    def initialize
      @keyboard = Keyboard.new
      @mouse = Mouse.new
      @controllers = [Controller.new, Controller.new, Controller.new, Controller.new]
      @touch = {}
      @text = []
      @http_requests = []
      @last_active = :keyboard
      @last_active_at = 0
      @last_active_global_at = 0
    end

    # The device the player used last; the ticks change only when it changes.
    def note_active(device)
      if @last_active != device
        @last_active_at = Kernel.tick_count
        @last_active_global_at = Kernel.global_tick_count
      end
      @last_active = device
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
