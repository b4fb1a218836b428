# The coordinate system of the canvas, the layout helper and the utility
# modules that args hands to games.
module QBK
  # Logical canvas, origin at the bottom left, y growing upwards.
  class Grid
    SCREEN_Y_DIRECTION = -1

    attr_accessor :w, :h, :origin_x, :origin_y, :letterbox, :texture_scale, :texture_scale_enum,
                  :window_width, :window_height

    def initialize(runtime)
      @w = runtime.logical_width
      @h = runtime.logical_height
      @origin_x = 0
      @origin_y = @h
      @letterbox = true
      @texture_scale = 1.0
      @texture_scale_enum = 100
    end

    # Canvas coordinates measured from the top left (as input events give them)
    # to grid coordinates.
    def untransform_x(x)
      x - @origin_x
    end

    def untransform_y(y)
      @origin_y + y * SCREEN_Y_DIRECTION
    end

    def resize(w, h)
      @w = w
      @h = h
      @origin_y = h
    end

    def serialize
      { w: @w, h: @h, origin_x: @origin_x, origin_y: @origin_y }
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
