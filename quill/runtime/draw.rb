# What the output walk asks of the runtime: the pass list and its headers,
# pixel-array uploads, screenshots, and the drawing of every primitive the
# engine does not read itself (solids, borders, Array forms, the generic
# collections). Everything here draws through the FFI::Draw natives.
#
# Array forms (positions as in the README):
#   solid, border  [x, y, w, h, r, g, b, a]
#   sprite         [x, y, w, h, path, angle, a, r, g, b]
#   label          [x, y, text, size_enum, alignment_enum, r, g, b, a, font]
#   line           [x, y, x2, y2, r, g, b, a]
module QBK
  class Runtime
    module Draw
      SOLID_KEYS = [:x, :y, :w, :h, :r, :g, :b, :a, :blendmode_enum, :anchor_x, :anchor_y]
      TRIANGLE_KEYS = [:x, :y, :x2, :y2, :x3, :y3, :r, :g, :b, :a, :path, :source_x, :source_y,
                       :source_x2, :source_y2, :source_x3, :source_y3, :blendmode_enum,
                       :r2, :g2, :b2, :a2, :r3, :g3, :b3, :a3]
      SPRITE_KEYS = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
                     :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y,
                     :source_x, :source_y, :source_w, :source_h, :blendmode_enum, :anchor_x, :anchor_y,
                     :scale_quality_enum]
      LABEL_KEYS = [:x, :y, :text, :size_enum, :alignment_enum, :r, :g, :b, :a, :font,
                    :vertical_alignment_enum, :blendmode_enum, :size_px, :anchor_x, :anchor_y]
      LINE_KEYS = [:x, :y, :x2, :y2, :r, :g, :b, :a, :blendmode_enum, :w, :h]
      SCREENSHOT_KEYS = [:path, :x, :y, :w, :h, :tolerance, :a, :r, :g, :b]

      ARRAY_SOLID = [:x, :y, :w, :h, :r, :g, :b, :a]
      ARRAY_SPRITE = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b]
      ARRAY_LABEL = [:x, :y, :text, :size_enum, :alignment_enum, :r, :g, :b, :a, :font]
      ARRAY_LINE = [:x, :y, :x2, :y2, :r, :g, :b, :a]

      def passes
        @args.passes
      rescue Exception => e
        __draw_failed__(e)
        []
      end

      # Uploads every pixel array whose pixel count matches its size.
      def pixel_arrays
        @args.pixel_arrays.each do |name, pixel_array|
          w = pixel_array.width
          h = pixel_array.height
          pixels = pixel_array.pixels
          next unless w.is_a?(Integer) && h.is_a?(Integer) && pixels.is_a?(Array)
          next unless w > 0 && h > 0 && pixels.length == w * h
          @ffi_draw.upload_pixel_array(name.to_s, w, h, pixels)
        end
        nil
      rescue Exception => e
        __draw_failed__(e)
        nil
      end

      def take_screenshot
        !__screenshots__.empty?
      end

      # The screenshots asked for this tick; none when the game replaced
      # args.outputs with something else.
      def __screenshots__
        outputs = @args.outputs
        shots = outputs.respond_to?(:screenshots) ? outputs.screenshots : nil
        shots.is_a?(Array) ? shots : []
      end

      def target(pass)
        pass ? pass.target : nil
      end

      def render_transient(pass)
        pass ? pass.transient : false
      end

      def render_width(pass)
        pass ? pass.width : 0
      end

      def render_height(pass)
        pass ? pass.height : 0
      end

      def draw_solid(s)
        __draw_rect__(s, :solid)
      end

      def draw_border(s)
        __draw_rect__(s, :border)
      end

      def draw_sprite(s)
        return nil if s.nil?
        return s.draw_override(@ffi_draw) if !s.is_a?(Hash) && s.respond_to?(:draw_override)
        s = s.as_hash if s.is_a?(QBK::OpenEntity)
        return @ffi_draw.draw_sprite_hash(s) if s.is_a?(Hash)
        begin
          if s.is_a?(Array)
            v = __values__(s, SPRITE_KEYS, ARRAY_SPRITE)
          else
            v = __values__(s, SPRITE_KEYS)
            return __draw_triangle__(s) if v[2].nil? && v[3].nil?
          end
          v[4] = v[4].to_s unless v[4].is_a?(String)
          v[4] = "pixel" if v[4].empty?
          @ffi_draw.draw_sprite_6(*v)
        rescue Exception => e
          __convert_failed__(s, "sprite", e)
        end
        nil
      end

      def draw_label(s)
        return nil if s.nil?
        return s.draw_override(@ffi_draw) if !s.is_a?(Hash) && s.respond_to?(:draw_override)
        s = s.as_hash if s.is_a?(QBK::OpenEntity)
        begin
          v = s.is_a?(Array) ? __values__(s, LABEL_KEYS, ARRAY_LABEL) : __values__(s, LABEL_KEYS)
          v[2] = v[2].to_s
          @ffi_draw.draw_label_5(*v)
        rescue Exception => e
          __convert_failed__(s, "label", e)
        end
        nil
      end

      def draw_line(s)
        return nil if s.nil?
        return s.draw_override(@ffi_draw) if !s.is_a?(Hash) && s.respond_to?(:draw_override)
        s = s.as_hash if s.is_a?(QBK::OpenEntity)
        begin
          x, y, x2, y2, r, g, b, a, blend, w, h =
            s.is_a?(Array) ? __values__(s, LINE_KEYS, ARRAY_LINE) : __values__(s, LINE_KEYS)
          unless x2
            w = 1 if w.nil? || w == 0
            h = 1 if h.nil? || h == 0
            x2 = x + w - 1
            y2 = y + h - 1
          end
          @ffi_draw.draw_line_2(x, y, x2, y2, r, g, b, a, blend)
        rescue Exception => e
          __convert_failed__(s, "line", e)
        end
        nil
      end

      def draw_primitive(p)
        return nil if p.nil?
        case p.primitive_marker
        when :solid then draw_solid(p)
        when :sprite then draw_sprite(p)
        when :label then draw_label(p)
        when :line then draw_line(p)
        when :border then draw_border(p)
        else
          raise "* ERROR:\n#{p.inspect} (#{p.class}) cannot be drawn: give it a ~primitive_marker~ " \
                "returning :solid, :sprite, :label, :line or :border.\n"
        end
        nil
      rescue Exception => e
        __draw_failed__(e)
        nil
      end

      # A request is taken once: the list is emptied as it is sent. The
      # simulation walks the outputs on every call, also on the calls that
      # run no step (catching up after a slow one); those draw the last
      # step's picture again but must not save its screenshots again.
      def draw_screenshots
        shots = __screenshots__
        return nil if shots.empty?
        taken = shots.dup
        shots.clear
        taken.each { |shot| draw_screenshot(shot) }
        nil
      end

      # { x:, y:, w:, h:, path: } with an optional colour key r, g, b, a
      # and its tolerance: pixels of that colour become transparent.
      def draw_screenshot(shot)
        path, x, y, w, h, tolerance, a, r, g, b = __values__(shot, SCREENSHOT_KEYS)
        # Without a colour key nothing is recoloured (alpha 255 keeps every pixel).
        a ||= (r || g || b) ? 0 : 255
        @ffi_draw.draw_screenshot(path.to_s, x, y, w, h, tolerance, a, r, g, b,
                                  nil, nil, nil, nil, false, false, nil, nil, nil, nil, nil, nil)
        nil
      end

      def __draw_rect__(s, kind)
        return nil if s.nil?
        return s.draw_override(@ffi_draw) if !s.is_a?(Hash) && s.respond_to?(:draw_override)
        s = s.as_hash if s.is_a?(QBK::OpenEntity)
        begin
          v = s.is_a?(Array) ? __values__(s, SOLID_KEYS, ARRAY_SOLID) : __values__(s, SOLID_KEYS)
          return __draw_triangle__(s) if kind == :solid && v[2].nil? && v[3].nil? && !s.is_a?(Array)
          if kind == :solid
            @ffi_draw.draw_solid_3(*v)
          else
            @ffi_draw.draw_border_3(*v)
          end
        rescue Exception => e
          __convert_failed__(s, kind.to_s, e)
        end
        nil
      end

      # A corner without a colour of its own takes the one before it: one
      # colour given makes a triangle of that colour, not a blend towards
      # the native's default.
      def __draw_triangle__(s)
        v = __values__(s, TRIANGLE_KEYS)
        k = 0
        while k < 4
          v[18 + k] = v[6 + k] if v[18 + k].nil?
          v[22 + k] = v[18 + k] if v[22 + k].nil?
          k += 1
        end
        @ffi_draw.draw_triangle_2(*v)
        nil
      end

      # Where each key sits in each Array layout, worked out once: Array#index
      # compares by calling ==, which cost more than the rest of drawing an
      # Array primitive.
      LAYOUT_POSITIONS = [
        [SOLID_KEYS, ARRAY_SOLID], [SPRITE_KEYS, ARRAY_SPRITE], [LABEL_KEYS, ARRAY_LABEL], [LINE_KEYS, ARRAY_LINE]
      ].map { |keys, layout| [keys, layout, keys.map { |k| layout.index(k) }.freeze] }.freeze

      def __layout_positions__(keys, layout)
        i = 0
        while i < LAYOUT_POSITIONS.length
          row = LAYOUT_POSITIONS[i]
          return row[2] if row[0].equal?(keys) && row[1].equal?(layout)
          i += 1
        end
        keys.map { |k| layout.index(k) }
      end

      # The values of `keys` from a Hash, an Array (by the positions of
      # `layout`) or an object's attribute methods.
      def __values__(s, keys, layout = nil)
        if layout
          __layout_positions__(keys, layout).map { |i| i ? s[i] : nil }
        elsif s.is_a?(Hash)
          keys.map { |k| s[k] }
        else
          keys.map { |k| s.respond_to?(k) ? s.__send__(k) : nil }
        end
      end

      def __convert_failed__(s, kind, e)
        raise "* ERROR:\nFailed to convert #{s.inspect} to a #{kind}.\n#{e.class}: #{e.message}"
      end

      def __draw_failed__(e)
        log_error("#{e.class}: #{e.message}", "Render")
        pause!
      end
    end

    include Draw

    def get_texture_atlas(sprites_directory)
      QBK::TextureAtlas.build(@ffi_file, sprites_directory)
    end
  end

  # The HD variants of every sprite: "name@200.png" beside "name.png" is the
  # same sprite at twice the density.
  module TextureAtlas
    CLASSES = [100, 125, 150, 175, 200, 250, 300, 400]
    FALLBACKS = { 100 => [], 125 => [100], 150 => [100], 175 => [150, 100], 200 => [100],
                  250 => [125, 100], 300 => [150, 100], 400 => [200, 100] }

    def self.normalise(dir)
      dir = dir.to_s.strip
      return "sprites" if dir.empty? || dir == "." || dir == "./" || dir.include?("..")
      dir = dir[1..-1] while dir.start_with?("/")
      dir = dir[0..-2] while dir.end_with?("/")
      dir.empty? ? "sprites" : dir
    end

    def self.files(ffi_file, dir, relative, out)
      (ffi_file.list(relative.empty? ? dir : "#{dir}/#{relative}") || []).sort.each do |name|
        path = relative.empty? ? name : "#{relative}/#{name}"
        stat = ffi_file.stat("#{dir}/#{path}")
        next unless stat
        if stat[:file_type] == :directory
          files(ffi_file, dir, path, out) unless name.start_with?(".")
        else
          out << path
        end
      end
      out
    end

    # The scale class named after the "@" of a file name: the number when the
    # text reads back unchanged as an Integer ("200", also "3", which no
    # class slot ever picks), else 100 (no "@", "big", "0200").
    def self.scale_class(text)
      return 100 if text.nil?
      n = text.to_i
      n.to_s == text ? n : 100
    end

    # Of the files of one class, the one with the extension of `own` (so
    # ship.jpg takes ship@200.jpg, not ship@200.png), else the first.
    def self.same_kind(files, own)
      ext = extension(own)
      files.find { |f| extension(f) == ext } || files[0]
    end

    def self.extension(path)
      file = path.split("/")[-1].to_s
      dot = file.rindex(".")
      dot ? file[dot..-1] : ""
    end

    def self.build(ffi_file, sprites_directory)
      debug = $qbk && $qbk.argv.to_s.include?("debug_texture_atlases")
      puts "* DETERMINING TEXTURE ATLASES - Begin: #{Time.now}" if debug
      dir = normalise(sprites_directory)
      puts "* DETERMINING TEXTURE ATLASES - Search Directory: #{dir}" if debug
      groups = {}
      files(ffi_file, dir, "", []).each do |path|
        slash = path.rindex("/")
        folder = slash ? path[0..slash] : ""
        file = slash ? path[(slash + 1)..-1] : path
        dot = file.rindex(".")
        stem = dot ? file[0...dot] : file
        parts = stem.split("@", -1)
        next if parts.length > 2
        ((groups[folder + parts[0]] ||= {})[scale_class(parts[1])] ||= []) << path
      end
      atlas = {}
      groups.each_value do |by_class|
        next if by_class.values.flatten.length < 2 || !by_class[100]
        by_class[100].each do |own|
          entry = {}
          CLASSES.each do |c|
            chosen = ([c] + FALLBACKS[c]).find { |k| by_class[k] }
            # A class that falls back to 100 keeps the entry's own file.
            file = chosen == 100 ? own : same_kind(by_class[chosen], own)
            entry[:"texture_#{c}"] = "#{dir}/#{file}"
            entry[:"texture_#{c}_scale_enum"] = chosen
          end
          atlas["#{dir}/#{own}"] = entry
        end
      end
      puts "* DETERMINING TEXTURE ATLASES - End: #{Time.now}" if debug
      atlas
    end
  end
end
