# The coordinate system of the canvas, the layout helper and the utility
# modules that args hands to games.
module QBK
  # Logical canvas, origin at the bottom left, y growing upwards.
  #
  # The renderer keeps its own copy of the origin, and forgets it at every
  # boot. The grid therefore sends its origin (FFI::Draw#set_grid) whenever
  # the origin differs from what it last sent: on the first tick after a
  # boot, and whenever the origin or the size changes (an orientation change
  # resizes the grid). Nothing is sent while the origin stays the same, so a
  # resize report that the renderer answers to a set_grid ends there.
  class Grid
    SCREEN_Y_DIRECTION = -1

    attr_reader :w, :h, :origin_x, :origin_y
    attr_accessor :letterbox, :texture_scale, :texture_scale_enum, :window_width, :window_height

    def initialize(runtime)
      @runtime = runtime
      @w = runtime.logical_width
      @h = runtime.logical_height
      @origin_x = 0
      @origin_y = @h
      @letterbox = true
      @texture_scale = 1.0
      @texture_scale_enum = 100
      @sent_origin = nil
    end

    # Canvas coordinates measured from the top left (as input events give them)
    # to grid coordinates.
    def untransform_x(x)
      x - @origin_x
    end

    def untransform_y(y)
      @origin_y + y * SCREEN_Y_DIRECTION
    end

    def origin_x=(value)
      @origin_x = Grid.number(value, :origin_x)
      send_origin
    end

    def origin_y=(value)
      @origin_y = Grid.number(value, :origin_y)
      send_origin
    end

    def w=(value)
      resize(value, @h)
    end

    def h=(value)
      resize(@w, value)
    end

    # The origin at the bottom left corner of the canvas.
    def origin_bottom_left!
      @origin_x = 0
      @origin_y = @h
      send_origin
      self
    end

    # The origin in the middle of the canvas.
    def origin_center!
      @origin_x = @w.to_i / 2
      @origin_y = @h.to_i / 2
      send_origin
      self
    end

    def origin_center?
      @origin_x == @w.to_i / 2 && @origin_y == @h.to_i / 2
    end

    # A new canvas size (the engine reports one after a window or
    # orientation change). A centred origin stays in the middle; otherwise
    # the origin stays at the left edge of the bottom row.
    def resize(w, h)
      w = Grid.number(w, :w)
      h = Grid.number(h, :h)
      centred = origin_center?
      @w = w
      @h = h
      if centred
        @origin_x = w.to_i / 2
        @origin_y = h.to_i / 2
      else
        @origin_y = h
      end
      send_origin
    end

    # Tells the renderer the origin when it differs from what was sent last
    # (always after a boot: nothing has been sent by this grid yet).
    def send_origin
      origin = [@origin_x, @origin_y]
      return false if @sent_origin == origin
      draw = @runtime.respond_to?(:ffi_draw) ? @runtime.ffi_draw : nil
      return false unless draw
      draw.set_grid(@origin_x.to_f, @origin_y.to_f, SCREEN_Y_DIRECTION)
      @sent_origin = origin
      true
    end

    # The renderer lost the origin (a boot): the next send_origin sends it.
    def origin_unsent!
      @sent_origin = nil
    end

    def serialize
      { w: @w, h: @h, origin_x: @origin_x, origin_y: @origin_y }
    end

    def self.number(value, name)
      return value if value.is_a?(Integer) || (value.is_a?(Float) && value.finite?)
      raise ArgumentError, "grid #{name} must be a finite number, not #{value.inspect}"
    end
  end

  class Layout
    attr_reader :w, :h, :ratio_w, :ratio_h, :orientation

    def initialize(w, h, ratio_w, ratio_h, orientation)
      @w = w
      @h = h
      @ratio_w = ratio_w
      @ratio_h = ratio_h
      @orientation = orientation
    end
  end

  module Geometry
  end

  module Fn
  end

  module Easing
  end

  class Wizards
  end
end
