# Output collections: what a game draws in one tick, gathered in passes (the
# screen and the render targets) that the output walk turns into commands.

# Values that are never primitives on their own.
module ValueType
end

[String, Symbol, Numeric, Float, TrueClass, FalseClass].each { |klass| klass.include(ValueType) }

# What kind of primitive a value is (:solid, :sprite, :label, :line,
# :border), nil when it is none, :pending while it is not settled yet.
class Object
  def primitive_marker
    nil
  end
end

class Hash
  def primitive_marker
    return self[:primitive_marker] if key?(:primitive_marker)
    return :label if key?(:text)
    return :sprite if key?(:path)
    return :solid if key?(:x3)
    return :line if key?(:x2)
    nil
  end
end

module QBK
  # Tags an Array-form primitive with its kind (Arrays hold no instance
  # variables, so the tag is a module the Array is extended with).
  module PrimitiveMarkers
    [:solid, :sprite, :label, :line, :border].each do |kind|
      mod = Module.new
      mod.define_method(:primitive_marker) { kind }
      const_set(kind.to_s.capitalize, mod)
    end
  end
end

module QBK
  # One output collection. Values go in through __push__; the engine replaces
  # add_dwim with its native version, the one here only keeps the collection
  # usable without it.
  class OutputsArray < Array
    def __push__(value)
      return add_dwim(value) if value.is_a?(Hash)
      return self if value.nil? || value == false
      if value.is_a?(Enumerable) && !value.is_a?(Hash) && !value.is_a?(Array)
        value = value.to_a
      end
      add_dwim(value)
    end

    alias << __push__
    alias push __push__

    MARK = :mark_assert!

    def mark_and_id!(value)
      return nil if resolved?(value)
      __send__(self.class::MARK, value)
    end

    def mark_as_solid!(value)
      value.extend(QBK::PrimitiveMarkers::Solid)
    end

    def mark_as_sprite!(value)
      value.extend(QBK::PrimitiveMarkers::Sprite)
    end

    def mark_as_label!(value)
      value.extend(QBK::PrimitiveMarkers::Label)
    end

    def mark_as_line!(value)
      value.extend(QBK::PrimitiveMarkers::Line)
    end

    def mark_as_border!(value)
      value.extend(QBK::PrimitiveMarkers::Border)
    end

    # Generic collections take only values that say what they are.
    def mark_assert!(value)
      return value if value.primitive_marker
      raise "* ERROR:\n#{value.inspect} was added to a collection of mixed primitives without a " \
            "~primitive_marker~.\n"
    end

    def add_dwim(value)
      return self if value.nil? || value.is_a?(ValueType)
      if value.is_a?(Array)
        return self if value.empty?
        if array_primitive?(value)
          self[length] = value
        else
          value.each { |item| add_dwim(item) }
        end
      else
        self[length] = value
      end
      self
    end

    # An Array that is itself one primitive ([x, y, w, h, path] and the like).
    def array_primitive?(value)
      return false unless value.is_a?(Array)
      return true if value.any? { |item| item.is_a?(ValueType) }
      first = value[0]
      second = value[1]
      return true if first.is_a?(Array) && first.length == 2 && first.all? { |n| n.is_a?(Numeric) }
      second.is_a?(Array) && second.length == 3 && second.all? { |n| n.is_a?(Numeric) }
    end
  end

  class SolidsOutputsArray < OutputsArray
    MARK = :mark_as_solid!
  end

  class SpritesOutputsArray < OutputsArray
    MARK = :mark_as_sprite!
  end

  class LabelsOutputsArray < OutputsArray
    MARK = :mark_as_label!
  end

  class LinesOutputsArray < OutputsArray
    MARK = :mark_as_line!
  end

  class BordersOutputsArray < OutputsArray
    MARK = :mark_as_border!
  end

  class GenericOutputsArray < OutputsArray
    def resolved?(value)
      if value && !value.is_a?(Array) && value.primitive_marker.nil?
        raise "* ERROR:\n#{value.inspect}\nI don't know how to use the above #{value.class} as a primitive: " \
              "give it a ~primitive_marker~ (:solid, :sprite, :label, :line or :border).\n"
      end
      super
    end
  end

  # One pass: sixteen collections, a target (nil for the screen) and its size.
  class Outputs
    COLLECTIONS = [
      [:solids, SolidsOutputsArray], [:sprites, SpritesOutputsArray],
      [:primitives, GenericOutputsArray], [:labels, LabelsOutputsArray],
      [:lines, LinesOutputsArray], [:borders, BordersOutputsArray],
      [:debug, GenericOutputsArray], [:reserved, GenericOutputsArray]
    ]

    COLLECTIONS.each do |name, _klass|
      attr_reader name, :"static_#{name}"
    end

    attr_accessor :args, :target, :width, :height, :transient, :clear_before_render, :screenshots
    attr_writer :background_color

    # What a screen reader is told about this tick, keyed by the element's
    # id: { x:, y:, w:, h:, a11y_text:, a11y_trait:, a11y_notification_target: }
    # (the trait :button reads as a button, :notification is announced at
    # once). Emptied at the start of every simulation step, like the
    # dynamic collections.
    attr_accessor :a11y

    def initialize(args:, target: nil, background_color_override: nil)
      @args = args
      @target = target
      @width = nil
      @height = nil
      @transient = false
      @clear_before_render = true
      @background_color = background_color_override || [230, 230, 230, 255]
      @screenshots = []
      @a11y = {}
      COLLECTIONS.each do |name, klass|
        instance_variable_set(:"@#{name}", klass.new)
        instance_variable_set(:"@static_#{name}", klass.new)
      end
    end

    def w
      @width
    end

    def w=(value)
      @width = value
    end

    def h
      @height
    end

    def h=(value)
      @height = value
    end

    # [0, 0, 0] until the game's first tick; missing channels read 230, 230, 230, 255.
    def background_color
      tick_count = Kernel.tick_count
      return [0, 0, 0] if !tick_count.is_a?(Integer) || tick_count < 0
      color = @background_color.is_a?(Array) ? @background_color : []
      defaults = [230, 230, 230, 255]
      (0..3).map { |i| color[i].nil? ? defaults[i] : color[i] }
    end

    # Start of a simulation step: the dynamic collections are emptied.
    # Runs every step: the collections are named one by one, because building
    # their instance-variable names each time cost more than the rest of the
    # step's output work (interning a Symbol is slow in this interpreter).
    # Keep the list in step with COLLECTIONS.
    def clear
      @solids.clear
      @sprites.clear
      @primitives.clear
      @labels.clear
      @lines.clear
      @borders.clear
      @debug.clear
      @reserved.clear
      @screenshots.clear
      @a11y.is_a?(Hash) ? @a11y.clear : @a11y = {}
      self
    end

    def reset
      clear
      COLLECTIONS.each { |name, _klass| instance_variable_get(:"@static_#{name}").clear }
      self
    end

    # After the game's tick: a size left unset becomes the logical canvas size.
    def tick
      grid = @args && @args.grid
      @width = grid.w if @width.nil? && grid
      @height = grid.h if @height.nil? && grid
      self
    end

    def serialize
      { target: @target, width: @width, height: @height, background_color: @background_color }
    end

    def inspect
      "#<#{self.class.name} target: #{@target.inspect}>"
    end

    def to_s
      inspect
    end
  end

  # The screen: the last pass of every tick.
  class TopLevelOutputs < Outputs
  end

  # A render target: drawn before the screen, then used as a sprite path.
  class RenderTargetOutputs < Outputs
    def initialize(args:, target:, background_color_override: nil)
      super(args: args, target: target, background_color_override: background_color_override)
      @transient = true
      @clear_before_render = true
      grid = args && args.grid
      if grid
        @width = grid.w
        @height = grid.h
      end
    end
  end

  # Pixels a game uploads as a texture under a name.
  class PixelArray
    attr_accessor :width, :height, :pixels

    def initialize
      @width = 0
      @height = 0
      @pixels = []
    end
  end
end
