# Entities: the open attribute bag games keep their state in, the strict
# one with a fixed set of attributes, and the attribute mixins the output
# walk recognises primitives by.
module QBK
  # What kind of primitive a set of attributes makes: the `primitive_marker`
  # attribute when there is one, else what the attributes say (as for a
  # Hash), else nil.
  def self.primitive_kind(marker, has_text, has_path, has_x3, has_x2)
    return marker unless marker.nil?
    return :label if has_text
    return :sprite if has_path
    return :solid if has_x3
    return :line if has_x2
    nil
  end

  # Attributes are read and written by name and kept in one Hash (@hash),
  # which the output walk reads directly.
  class OpenEntity
    include QBK::Geometry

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

    # Read as its Hash is, anchors included (through its attribute methods
    # the anchors would go unseen).
    def intersect_rect?(other, tolerance = nil)
      other = other.as_hash if other.is_a?(QBK::OpenEntity)
      QBK::Geometry.intersect_rect?(@hash, other, tolerance)
    end

    # Its kind as a primitive, like a Hash with the same keys.
    def primitive_marker
      QBK.primitive_kind(@hash[:primitive_marker], @hash.key?(:text), @hash.key?(:path),
                         @hash.key?(:x3), @hash.key?(:x2))
    end
  end

  # An entity whose attributes are fixed when it is made: reading or writing
  # any other name raises NoMethodError instead of giving nil. Each attribute
  # lives in the instance variable of its name, which is where the output
  # walk reads a sprite's attributes from.
  #
  #   player = QBK::StrictEntity.new(x: 10, y: 20, w: 32, h: 32, path: "sprites/ship.png")
  #   player.x += 1
  #   player.speed          # NoMethodError: no attribute speed
  class StrictEntity
    include QBK::Geometry

    def initialize(attributes = nil)
      @__attribute_names__ = []
      return if attributes.nil?
      unless attributes.respond_to?(:each_pair)
        raise TypeError, "QBK::StrictEntity takes a Hash of attributes, not #{attributes.class}"
      end
      attributes.each_pair do |name, value|
        name = StrictEntity.attribute_name(name)
        @__attribute_names__ << name unless @__attribute_names__.include?(name)
        instance_variable_set(:"@#{name}", value)
      end
    end

    # An attribute name as a Symbol; a name that cannot be one raises.
    def self.attribute_name(name)
      text = name.is_a?(Symbol) || name.is_a?(String) ? name.to_s : nil
      ok = text && !text.empty? && !(text.getbyte(0) >= 48 && text.getbyte(0) <= 57) &&
           text.bytes.all? { |b| b == 95 || (b >= 97 && b <= 122) || (b >= 65 && b <= 90) || (b >= 48 && b <= 57) }
      raise ArgumentError, "#{name.inspect} cannot be a QBK::StrictEntity attribute name" unless ok
      text.to_sym
    end

    def attribute_names
      @__attribute_names__.dup
    end

    def attribute?(name)
      @__attribute_names__.include?(name.to_s.to_sym)
    end

    def [](name)
      __read__(name.to_s.to_sym)
    end

    def []=(name, value)
      __write__(name.to_s.to_sym, value)
    end

    def as_hash
      h = {}
      @__attribute_names__.each { |name| h[name] = instance_variable_get(:"@#{name}") }
      h
    end

    def serialize
      as_hash
    end

    # The kind its attributes settle, or :pending while they settle none.
    def primitive_marker
      marker = attribute?(:primitive_marker) ? @primitive_marker : nil
      QBK.primitive_kind(marker, attribute?(:text), attribute?(:path), attribute?(:x3), attribute?(:x2)) || :pending
    end

    def method_missing(name, *args, &block)
      text = name.to_s
      if args.length == 1 && !block && text.end_with?("=") && text.length > 1
        return __write__(text[0..-2].to_sym, args[0])
      end
      return __read__(name) if args.empty? && !block && attribute?(name)
      raise NoMethodError.new("QBK::StrictEntity has no attribute #{text} " \
                              "(its attributes: #{@__attribute_names__.join(', ')})", name)
    end

    def respond_to_missing?(name, include_private = false)
      text = name.to_s
      attribute?(text.end_with?("=") ? text[0..-2] : text)
    end

    def to_s
      "#<QBK::StrictEntity #{as_hash.inspect}>"
    end

    def inspect
      to_s
    end

    def __read__(name)
      unless attribute?(name)
        raise NoMethodError.new("QBK::StrictEntity has no attribute #{name} " \
                                "(its attributes: #{@__attribute_names__.join(', ')})", name)
      end
      instance_variable_get(:"@#{name}")
    end

    def __write__(name, value)
      unless attribute?(name)
        raise NoMethodError.new("QBK::StrictEntity has no attribute #{name} to set " \
                                "(its attributes: #{@__attribute_names__.join(', ')})", :"#{name}=")
      end
      instance_variable_set(:"@#{name}", value)
    end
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
  include QBK::Geometry

  def primitive_marker
    :sprite
  end
end

# Mixed into label classes: the output walk reads labels through these
# attribute methods.
module AttrLabel
  ATTRIBUTES = [:x, :y, :text, :size_enum, :alignment_enum, :r, :g, :b, :a, :font,
                :vertical_alignment_enum, :blendmode_enum, :size_px, :anchor_x, :anchor_y]
  attr_accessor(*ATTRIBUTES)

  def primitive_marker
    :label
  end
end

# Mixed into line classes.
module AttrLine
  ATTRIBUTES = [:x, :y, :x2, :y2, :w, :h, :r, :g, :b, :a, :blendmode_enum]
  attr_accessor(*ATTRIBUTES)

  def primitive_marker
    :line
  end
end

# Mixed into classes drawn as rectangles, solids or borders: the kind is
# settled by the class (a `primitive_marker` of its own) or, for a plain
# rect, by its `primitive_marker` attribute; until then it is :pending.
module AttrRect
  ATTRIBUTES = [:x, :y, :w, :h, :r, :g, :b, :a, :blendmode_enum, :anchor_x, :anchor_y]
  attr_accessor(*ATTRIBUTES)
  include QBK::Geometry

  KINDS = [:solid, :sprite, :label, :line, :border]

  def primitive_marker=(kind)
    @primitive_marker = kind
  end

  def primitive_marker
    KINDS.include?(@primitive_marker) ? @primitive_marker : :pending
  end
end

module QBK
  # The primitive classes: made from a Hash of attributes, drawn by the
  # output walk like the Hash would be.
  #
  #   args.outputs.solids << QBK::Solid.new(x: 10, y: 10, w: 50, h: 50, r: 255)
  module PrimitiveAttributes
    def initialize(attributes = nil)
      return if attributes.nil?
      unless attributes.respond_to?(:each_pair)
        raise TypeError, "#{self.class.name} takes a Hash of attributes, not #{attributes.class}"
      end
      attributes.each_pair do |name, value|
        setter = :"#{name}="
        unless name.is_a?(Symbol) || name.is_a?(String)
          raise ArgumentError, "#{self.class.name} has no attribute #{name.inspect}"
        end
        unless respond_to?(setter)
          raise ArgumentError, "#{self.class.name} has no attribute #{name}"
        end
        __send__(setter, value)
      end
    end
  end

  class Solid
    include AttrRect
    include PrimitiveAttributes

    def primitive_marker
      :solid
    end
  end

  class Border
    include AttrRect
    include PrimitiveAttributes

    def primitive_marker
      :border
    end
  end

  # A rect whose kind (:solid or :border) is given by its
  # `primitive_marker` attribute; :pending until it is.
  class Rect
    include AttrRect
    include PrimitiveAttributes
  end

  class Sprite
    include AttrSprite
    include PrimitiveAttributes
  end

  class Label
    include AttrLabel
    include PrimitiveAttributes
  end

  class Line
    include AttrLine
    include PrimitiveAttributes
  end
end
