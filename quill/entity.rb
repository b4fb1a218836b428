# Entities: the open attribute bag games keep their state in, and the markers
# the output walk uses to recognise primitives.
module QBK
  # Attributes are read and written by name and kept in one Hash (@hash),
  # which the output walk reads directly.
  class OpenEntity
    attr_accessor :__touched__

    def initialize(attributes = nil)
      @hash = {}
      @__touched__ = false
      attributes.each { |k, v| @hash[k.to_sym] = v } if attributes
    end

    def as_hash
      @hash
    end

    def [](key)
      @hash[key.to_sym]
    end

    def []=(key, value)
      @__touched__ = true
      @hash[key.to_sym] = value
    end

    def tick_count
      @hash[:tick_count]
    end

    def tick_count=(value)
      @hash[:tick_count] = value
    end

    def clear!
      @hash.clear
      self
    end

    def serialize
      @hash
    end

    def method_missing(name, *args, &block)
      text = name.to_s
      if args.length == 1 && text.end_with?("=") && !block
        @__touched__ = true
        @hash[text[0..-2].to_sym] = args[0]
      elsif args.empty? && !block
        @hash[name]
      else
        super
      end
    end

    def to_s
      "#<QBK::OpenEntity #{@hash.inspect}>"
    end

    def inspect
      to_s
    end
  end

  # Entities with a fixed set of attributes.
  class StrictEntity
  end
end

# Mixed into sprite classes whose attributes the output walk reads as
# instance variables.
module AttrSprite
  ATTRIBUTES = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
                :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y,
                :source_x, :source_y, :source_w, :source_h, :blendmode_enum, :anchor_x, :anchor_y,
                :scale_quality_enum, :x2, :y2, :x3, :y3, :source_x2, :source_y2, :source_x3, :source_y3,
                :r2, :g2, :b2, :a2, :r3, :g3, :b3, :a3]
  attr_accessor(*ATTRIBUTES)

  def primitive_marker
    :sprite
  end
end
