# args: the one object the game's tick receives, gathering its state, outputs,
# inputs, audio, grid and the per-tick render targets and pixel arrays.
module QBK
  module ArgsDeprecated
  end

  module Serialize
  end

  class Args
    include ArgsDeprecated
    include Serialize

    attr_accessor :cvars, :inputs, :outputs, :audio, :grid, :recording, :geometry, :fn,
                  :state, :temp_state, :runtime, :events, :passes, :wizards, :layout,
                  :easing, :string

    RESERVED_RENDER_TARGET_NAMES = ["pixel", "solid"]

    def initialize(runtime, recording)
      @cvars = {}
      $cvars = @cvars if $cvars.nil?
      @inputs = QBK::Inputs.new
      @outputs = QBK::TopLevelOutputs.new(args: self)
      @audio = AudioHash.new
      @grid = QBK::Grid.new(runtime)
      @recording = recording
      @geometry = QBK::Geometry
      @fn = QBK::Fn
      @state = runtime.state_assigned_to_nil_on_boot ? nil : QBK::OpenEntity.new
      @state.tick_count = -1 if @state
      @temp_state = QBK::OpenEntity.new
      @runtime = runtime
      @events = { resize_occurred: false, raw: [] }
      @passes = []
      @wizards = QBK::Wizards.new
      orientation = runtime.orientation
      ratio_w, ratio_h = orientation == :portrait ? [9, 16] : [16, 9]
      @layout = QBK::Layout.new(@grid.w, @grid.h, ratio_w, ratio_h, orientation)
      $layout = @layout
      @easing = QBK::Easing
      @string = String
      @render_targets = {}
      @render_target_sizes = {}
      @pixel_arrays = {}
      @render_targets_render_at = nil
      @tests = []
      @audio_ids_before_tick = {}
    end

    def qbk
      @runtime
    end

    def inspect
      "#<QBK::Args tick_count: #{Kernel.tick_count}>"
    end

    def to_s
      inspect
    end

    def tick_count
      @state.tick_count if @state
    end

    def tick_count=(value)
      @state.tick_count = value if @state
    end

    def render_target(name)
      name = name.to_s
      if RESERVED_RENDER_TARGET_NAMES.include?(name)
        raise "* ERROR: Unable to create render target with name ~#{name}~.\n" \
              "The render target name ~#{name}~ is reserved/used by Quillbrook.\n" \
              "Please use another name for your render target.\n"
      end
      target = @render_targets[name]
      return target if target
      target = QBK::RenderTargetOutputs.new(args: self, target: name,
                                            background_color_override: [255, 255, 255, 0])
      size = @render_target_sizes[name]
      if size
        target.w = size[:w]
        target.h = size[:h]
      end
      @render_targets[name] = target
      @passes << target
      target
    end

    def render_targets
      @render_targets
    end

    def clear_render_targets
      @render_targets = {}
    end

    def render_targets_clear
      clear_render_targets
    end

    def capture_render_target_sizes
      @render_targets.each { |name, target| @render_target_sizes[name] = { w: target.w, h: target.h } }
    end

    def render_targets_render_at
      @render_targets_render_at ||= {}
    end

    def pixel_array(name)
      @pixel_arrays[name.to_s] ||= QBK::PixelArray.new
    end

    def pixel_arrays
      @pixel_arrays
    end

    def clear_pixel_arrays
      @pixel_arrays = {}
    end

    def pixel_arrays_clear
      clear_pixel_arrays
    end

    [:solids, :sprites, :labels, :lines, :borders, :primitives].each do |name|
      define_method(name) { @outputs.send(name) }
      define_method(:"static_#{name}") { @outputs.send(:"static_#{name}") }
    end

    def keyboard
      @inputs.keyboard
    end

    def mouse
      @inputs.mouse
    end

    def controller_one
      @inputs.controller_one
    end

    def controller_two
      @inputs.controller_two
    end

    def controller_three
      @inputs.controller_three
    end

    def controller_four
      @inputs.controller_four
    end

    def click
      click = @inputs.mouse.click
      click ? click.point : nil
    end

    def click_at
      click = @inputs.mouse.click
      click ? click.created_at : nil
    end

    def serialize
      {
        state: @state.is_a?(QBK::OpenEntity) ? @state.as_hash : @state,
        temp_state: @temp_state.as_hash,
        inputs: @inputs.serialize,
        passes: @passes.map(&:serialize),
        outputs: @outputs.serialize,
        grid: @grid.serialize
      }
    end

    def destructure
      [@grid, @inputs, @state, @outputs, @runtime, @passes]
    end

    NO_AUDIO_IDS = {}.freeze

    def tick_before
      if @audio.empty?
        @audio_ids_before_tick = NO_AUDIO_IDS
        return
      end
      ids = {}
      @audio.each_value { |entry| ids[entry.object_id] = true }
      @audio_ids_before_tick = ids
    end

    def tick_after
      touch = @inputs.touch
      touch.each_value { |point| point.first_tick_down = false } unless touch.empty?
      @temp_state.clear!
      @events[:orientation_changed] = false
      @events[:resize_occurred] = false
      @events[:raw].clear
      return if @audio.empty?

      # Sounds added during the tick start silent, then get their own gain,
      # so each starts at its saved playtime and gain. The gain goes back as
      # the game wrote it (false is silent, nil or none is full volume); a
      # playtime of nil or false is the start either way.
      new_sounds = []
      @audio.each_value do |entry|
        next if @audio_ids_before_tick[entry.object_id] || !entry.is_a?(Hash)
        new_sounds << [entry, entry.key?(:gain), entry[:gain], entry[:playtime] || 0.0]
        entry[:gain] = 0
      end
      return if new_sounds.empty?
      @runtime.update_simulation_audio_state
      new_sounds.each do |entry, has_gain, gain, playtime|
        entry[:playtime] = playtime
        if has_gain
          entry[:gain] = gain
        else
          entry.delete(:gain)
        end
      end
      @runtime.update_simulation_audio_state
    end

    def reset
      @state.tick_count = Kernel.tick_count if @state
      @outputs.reset
      @audio.clear
      @events[:orientation_changed] = false
      @events[:resize_occurred] = false
      @events[:raw].clear
      render_targets_render_at.clear
    end

    def method_missing(name, *args, &block)
      if args.length <= 1 && __state_has_key__?(name)
        raise "* ERROR - :#{name} method missing on ~#{self.class.name}~.\n" \
              "The method\n" \
              "  :#{name}\n" \
              "with args\n" \
              "  #{args}\n" \
              "doesn't exist on #{inspect}.\n" \
              "** POSSIBLE SOLUTION - ~args.state.#{name}~ exists.\n" \
              "Did you forget ~.state~ before ~.#{name}~?\n"
      end
      super
    end

    def __state_has_key__?(name)
      hash = @state.is_a?(QBK::OpenEntity) ? @state.as_hash : @state
      hash.is_a?(Hash) && hash.key?(name)
    end
  end
end
