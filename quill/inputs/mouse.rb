# The mouse as a game reads it: position and motion, the click and release
# points of this tick, five buttons with held and buffered clicks, the wheel
# and focus. Positions are grid coordinates, y upwards.
module QBK
  # A point where something happened, with the ticks at which it happened.
  class MousePoint
    attr_accessor :x, :y, :created_at, :global_created_at

    def initialize(x, y, created_at = Kernel.tick_count, global_created_at = Kernel.global_tick_count)
      @x = x
      @y = y
      @created_at = created_at
      @global_created_at = global_created_at
    end

    def w
      0
    end

    def h
      0
    end

    def left
      @x
    end

    def right
      @x
    end

    def top
      @y
    end

    def bottom
      @y
    end

    # The position alone, as args.click gives it.
    def point
      { x: @x, y: @y }
    end

    def to_hash
      { x: @x, y: @y, w: 0, h: 0, created_at: @created_at, global_created_at: @global_created_at }
    end

    def to_h
      to_hash
    end

    def serialize
      to_hash
    end

    def inspect
      to_hash.to_s
    end

    def to_s
      inspect
    end
  end

  # Press and release bookkeeping shared by a button and the mouse as a whole.
  module MousePressTracking
    BUFFERED_DURATION_THRESHOLD = 12
    BUFFERED_DISTANCE_THRESHOLD = 10

    attr_reader :click, :click_at, :global_click_at, :up, :up_at, :global_up_at, :previous_click

    def press_at!(x, y)
      @click = MousePoint.new(x, y)
      @click_at = Kernel.tick_count
      @global_click_at = Kernel.global_tick_count
      @last_click_at = @click_at
      @last_global_click_at = @global_click_at
      @held_point = nil
    end

    def release_at!(x, y)
      @up = MousePoint.new(x, y)
      @up_at = Kernel.tick_count
      @global_up_at = Kernel.global_tick_count
      @last_up_at = @up_at
      @last_global_up_at = @global_up_at
      @held_point = nil
    end

    def released_since_click?
      @last_global_up_at && @last_global_click_at && @last_global_up_at >= @last_global_click_at
    end

    def held
      return nil if @last_global_click_at.nil? || released_since_click?
      return nil if Kernel.global_tick_count <= @last_global_click_at
      @held_point ||= MousePoint.new(x, y, @last_click_at + 1, @last_global_click_at + 1)
      @held_point.x = x
      @held_point.y = y
      @held_point
    end

    def held_at
      held ? @last_click_at + 1 : nil
    end

    def global_held_at
      held ? @last_global_click_at + 1 : nil
    end

    def held_duration
      return Kernel.tick_count - held_at if held
      return @last_up_at - @last_click_at if released_since_click?
      0
    end

    def buffered_click
      return MousePoint.new(x, y) if @click && @up
      return nil unless @previous_click && @up
      return nil unless @up_at - @previous_click.created_at < BUFFERED_DURATION_THRESHOLD
      dx = (x - @previous_click.x).to_f
      dy = (y - @previous_click.y).to_f
      return nil unless Math.sqrt(dx * dx + dy * dy) < BUFFERED_DISTANCE_THRESHOLD
      MousePoint.new(x, y)
    end

    def buffered_held
      point = held
      point && held_duration > 1 ? point : nil
    end

    def keep_previous_click
      return unless @click
      @previous_click = MousePoint.new(@click.x, @click.y, @click.created_at, @click.global_created_at)
    end
  end

  class MouseButton
    include MousePressTracking

    attr_reader :id, :index

    # A button reads the position and motion of the mouse it belongs to.
    def initialize(id, index, mouse)
      @id = id
      @index = index
      @mouse = mouse
    end

    def x
      @mouse.x
    end

    def y
      @mouse.y
    end

    def relative_x
      @mouse.relative_x
    end

    def relative_y
      @mouse.relative_y
    end

    def down
      @click
    end

    def down_at
      @click_at
    end

    def global_down_at
      @global_click_at
    end

    def w
      0
    end

    def h
      0
    end

    def clear
      return unless @click || @up || @wheel
      keep_previous_click
      @click = nil
      @up = nil
      @wheel = nil
    end

    def serialize
      { id: @id, x: x, y: y, click: @click && @click.to_h, up: @up && @up.to_h }
    end
  end

  class MouseButtons
    include Enumerable

    NAMES = [:left, :middle, :right, :x1, :x2].freeze

    attr_reader :left, :middle, :right, :x1, :x2

    def initialize(mouse)
      @left = MouseButton.new(:left, 0, mouse)
      @middle = MouseButton.new(:middle, 1, mouse)
      @right = MouseButton.new(:right, 2, mouse)
      @x1 = MouseButton.new(:x1, 3, mouse)
      @x2 = MouseButton.new(:x2, 4, mouse)
      @all = [@left, @middle, @right, @x1, @x2]
    end

    def each(&block)
      @all.each(&block)
    end

    # What went down or up in a step is forgotten after it.
    def clear
      @left.clear
      @middle.clear
      @right.clear
      @x1.clear
      @x2.clear
    end

    def [](index)
      @all[index]
    end
  end

  # One of a button's three states, named by button.
  class MouseKeysView
    def initialize(buttons, reader)
      @buttons = buttons
      @reader = reader
    end

    MouseButtons::NAMES.each do |name|
      define_method(name) { @buttons.__send__(name).__send__(@reader) }
    end
  end

  class MouseKeysDown < MouseKeysView
    def initialize(buttons)
      super(buttons, :down)
    end
  end

  class MouseKeysHeld < MouseKeysView
    def initialize(buttons)
      super(buttons, :held)
    end
  end

  class MouseKeysUp < MouseKeysView
    def initialize(buttons)
      super(buttons, :up)
    end
  end

  class Mouse
    include MousePressTracking

    BUTTON_FLAGS = [:button_left, :button_middle, :button_right, :button_x1, :button_x2].freeze

    attr_accessor :x, :y, :previous_x, :previous_y, :relative_x, :relative_y, :moved, :moved_at,
                  :global_moved_at, :wheel, :has_focus, :active, :button_bits,
                  :button_left, :button_middle, :button_right, :button_x1, :button_x2
    attr_reader :buttons, :key_down, :key_held, :key_up

    def initialize
      @x = 0
      @y = 0
      @previous_x = 0
      @previous_y = 0
      @relative_x = 0
      @relative_y = 0
      @button_bits = 0
      @has_focus = false
      BUTTON_FLAGS.each { |flag| instance_variable_set(:"@#{flag}", false) }
      @buttons = MouseButtons.new(self)
      @key_down = MouseKeysDown.new(@buttons)
      @key_held = MouseKeysHeld.new(@buttons)
      @key_up = MouseKeysUp.new(@buttons)
    end

    def button(number)
      @buttons[number - 1]
    end

    def update_mouse_buttons(bits)
      @active = Kernel.tick_count
      @button_bits = bits
      @button_left = (bits & 1) != 0
      @button_middle = (bits & 2) != 0
      @button_right = (bits & 4) != 0
      @button_x1 = (bits & 8) != 0
      @button_x2 = (bits & 16) != 0
    end

    def move_to!(x, y, relative_x, relative_y)
      @active = Kernel.tick_count
      @moved = MousePoint.new(x, y)
      @previous_x = @x
      @previous_y = @y
      @x = x
      @y = y
      @relative_x = relative_x
      @relative_y = relative_y
      @moved_at = Kernel.tick_count
      @global_moved_at = Kernel.global_tick_count
    end

    def left
      @buttons.left.click || @buttons.left.held
    end

    def middle
      @buttons.middle.click || @buttons.middle.held
    end

    def right
      @buttons.right.click || @buttons.right.held
    end

    def x1
      @buttons.x1.click || @buttons.x1.held
    end

    def x2
      @buttons.x2.click || @buttons.x2.held
    end

    def key_down?(b)
      @key_down.__send__(b)
    end

    def key_up?(b)
      @key_up.__send__(b)
    end

    def key_held?(b)
      @key_held.__send__(b)
    end

    def key_down_or_held?(b)
      key_down?(b) || key_held?(b)
    end

    def point
      { x: @x, y: @y, w: 0, h: 0 }
    end

    def position
      point
    end

    def rect
      point
    end

    def w
      0
    end

    def h
      0
    end

    def inside_rect?(r)
      rx, ry, rw, rh = Mouse.rect_parts(r)
      @x >= rx && @x <= rx + rw && @y >= ry && @y <= ry + rh
    end

    def inside_circle?(center, radius)
      cx, cy = Mouse.rect_parts(center)
      dx = (@x - cx).to_f
      dy = (@y - cy).to_f
      dx * dx + dy * dy <= radius * radius.to_f
    end

    def intersect_rect?(r)
      QBK::Geometry.intersect_rect?(rect, r)
    end

    def merge(h)
      rect.merge(h)
    end

    def self.rect_parts(r)
      if r.is_a?(Hash)
        [r[:x] || 0, r[:y] || 0, r[:w] || 0, r[:h] || 0]
      elsif r.is_a?(Array)
        [r[0] || 0, r[1] || 0, r[2] || 0, r[3] || 0]
      else
        [r.x, r.y, r.respond_to?(:w) ? r.w : 0, r.respond_to?(:h) ? r.h : 0]
      end
    end

    def buffered_click
      @buttons.each do |b|
        value = b.buffered_click
        return value if value
      end
      nil
    end

    def buffered_held
      @buttons.each do |b|
        value = b.buffered_held
        return value if value
      end
      nil
    end

    def clear
      if @active || @click || @up || @moved || @wheel || @relative_x != 0 || @relative_y != 0
        keep_previous_click
        @active = nil
        @click = nil
        @up = nil
        @moved = nil
        @wheel = nil
        @relative_x = 0
        @relative_y = 0
      end
      @buttons.clear
    end

    def serialize
      result = {}
      result[:click] = @click.to_h if @click
      result[:down] = @click.to_h if @click
      result[:up] = @up.to_h if @up
      result.merge(x: @x, y: @y, moved: @moved ? @moved.to_h : nil, moved_at: @moved_at, has_focus: @has_focus)
    end

    def to_h
      serialize
    end

    def to_hash
      serialize
    end

    def to_s
      serialize.to_s
    end

    def inspect
      to_s
    end
  end
end
