# The keyboard as a game reads it: key sets (which keys went down, are held,
# went up or repeated this tick) and the tables that turn SDL key codes into
# key names.
module QBK
  module Serialize
  end

  # Left/right, up/down and the unit vector from the four directions a class
  # answers through `left`, `right`, `up` and `down`.
  module DirectionalInputHelperMethods
    def self.vector_for(lr, ud)
      return nil if lr == 0 && ud == 0
      if lr.abs == ud.abs
        d = Math.cos(Math::PI / 4)
        { x: d * (lr <=> 0), y: d * (ud <=> 0) }
      else
        { x: lr, y: ud }
      end
    end

    def left_right
      return -1 if left
      return 1 if right
      0
    end

    def up_down
      return 1 if up
      return -1 if down
      0
    end

    def directional_vector
      DirectionalInputHelperMethods.vector_for(left_right, up_down)
    end

    def directional_angle
      return nil unless directional_vector
      Math.atan2(up_down, left_right) / (Math::PI / 180)
    end
  end

  class KeyboardKeys
    include QBK::Serialize

    ATTRIBUTES = %i[
      tilde underscore double_quotation_mark exclamation_point at hash dollar percent caret ampersand
      asterisk open_round_brace close_round_brace open_curly_brace close_curly_brace colon plus pipe
      question_mark less_than greater_than keycodes section ordinal_indicator superscript_two
      raw_key char
      zero one two three four five six seven eight nine backspace delete escape enter tab
      open_square_brace close_square_brace semicolon equal hyphen space single_quotation_mark backtick
      period comma a b c d e f g h i j k l m n o p q r s t u v w x y z forward_slash back_slash
      caps_lock f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 print_screen scroll_lock pause insert home
      page_up end page_down left_arrow right_arrow up_arrow down_arrow
      num_lock kp_divide kp_multiply kp_minus kp_plus kp_enter kp_one kp_two kp_three kp_four kp_five
      kp_six kp_seven kp_eight kp_nine kp_zero kp_period kp_equals
      shift control alt meta shift_left shift_right control_left control_right alt_left alt_right
      meta_left meta_right
      ac_search ac_home ac_back ac_forward ac_stop ac_refresh ac_bookmarks
      w_scancode a_scancode s_scancode d_scancode
    ].freeze

    ALIASES = {
      section_sign: :section, equal_sign: :equal, dollar_sign: :dollar, percent_sign: :percent,
      circumflex: :caret, less_than_sign: :less_than, greater_than_sign: :greater_than,
      left_shift: :shift_left, right_shift: :shift_right, option: :alt,
      option_left: :alt_left, left_alt: :alt_left, left_option: :alt_left,
      option_right: :alt_right, right_alt: :alt_right, right_option: :alt_right,
      command: :meta, command_left: :meta_left, left_meta: :meta_left, left_command: :meta_left,
      command_right: :meta_right, right_meta: :meta_right, right_command: :meta_right,
      ctrl: :control, left_control: :control_left, left_ctrl: :control_left,
      right_control: :control_right, right_ctrl: :control_right,
      minus: :hyphen, dash: :hyphen, pageup: :page_up, pagedown: :page_down,
      backslash: :back_slash, forwardslash: :forward_slash, capslock: :caps_lock,
      scrolllock: :scroll_lock, numlock: :num_lock, printscreen: :print_screen, break: :pause,
      left: :left_arrow, right: :right_arrow, up: :up_arrow, down: :down_arrow
    }.freeze

    KNOWN = {}
    IVARS = {}
    ATTRIBUTES.each do |name|
      KNOWN[name] = true
      IVARS[name] = :"@#{name}"
    end

    # SDL key codes of keys that have no character: (scancode | 1 << 30).
    def self.sdl_code(scancode)
      scancode | 0x40000000
    end

    def self.build_char_to_method_hash
      table = {}
      ("A".."Z").each { |c| table[c] = [c.downcase.to_sym] }
      %w[zero one two three four five six seven eight nine].each_with_index { |n, i| table[i.to_s] = [n.to_sym] }
      {
        "!" => :exclamation_point, 8 => :backspace, 27 => :escape, 13 => :enter, 9 => :tab,
        "(" => :open_round_brace, ")" => :close_round_brace, "{" => :open_curly_brace,
        "}" => :close_curly_brace, "[" => :open_square_brace, "]" => :close_square_brace, ":" => :colon,
        ";" => :semicolon, "=" => :equal, "-" => :hyphen, " " => :space, "$" => :dollar,
        "\"" => :double_quotation_mark, "'" => :single_quotation_mark, "`" => :backtick, "~" => :tilde,
        "." => :period, "," => :comma, "|" => :pipe, "_" => :underscore, "#" => :hash, "+" => :plus,
        "@" => :at, "/" => :forward_slash, "\\" => :back_slash, "*" => :asterisk, "<" => :less_than,
        ">" => :greater_than, "^" => :caret, "&" => :ampersand, "²" => :superscript_two, "§" => :section,
        "?" => :question_mark, "%" => :percent, "º" => :ordinal_indicator, 127 => :delete
      }.each { |k, v| table[k] = [v] }
      table[sdl_code(57)] = [:caps_lock]
      (1..12).each { |n| table[sdl_code(57 + n)] = [:"f#{n}"] }
      %i[print_screen scroll_lock pause insert home page_up].each_with_index { |n, i| table[sdl_code(70 + i)] = [n] }
      %i[end page_down right_arrow left_arrow down_arrow up_arrow num_lock kp_divide kp_multiply kp_minus
         kp_plus kp_enter kp_one kp_two kp_three kp_four kp_five kp_six kp_seven kp_eight kp_nine kp_zero
         kp_period].each_with_index { |n, i| table[sdl_code(77 + i)] = [n] }
      table[sdl_code(103)] = [:kp_equals]
      %w[control shift alt meta].each_with_index do |m, i|
        table[sdl_code(224 + i)] = [:"#{m}_left", m.to_sym]
        table[sdl_code(228 + i)] = [:"#{m}_right", m.to_sym]
      end
      %i[ac_search ac_home ac_back ac_forward ac_stop ac_refresh ac_bookmarks].each_with_index do |n, i|
        table[sdl_code(268 + i)] = [n]
      end
      table
    end

    SHIFT_CHAR_TO_CHAR = {
      tilde: :backtick, underscore: :hyphen, double_quotation_mark: :single_quotation_mark,
      exclamation_point: :one, at: :two, hash: :three, dollar: :four, percent: :five, caret: :six,
      ampersand: :seven, asterisk: :eight, open_round_brace: :nine, close_round_brace: :zero,
      open_curly_brace: :open_square_brace, close_curly_brace: :close_square_brace, colon: :semicolon,
      plus: :equal, pipe: :back_slash, question_mark: :forward_slash, less_than: :comma, greater_than: :period
    }.freeze

    SHIFTED_CHARS = {
      "`" => "~", "-" => "_", "'" => "\"", "1" => "!", "2" => "@", "3" => "#", "4" => "$", "5" => "%",
      "6" => "^", "7" => "&", "8" => "*", "9" => "(", "0" => ")", ";" => ":", "=" => "+", "[" => "{",
      "]" => "}", "\\" => "|", "/" => "?", "." => ">", "," => "<"
    }
    ("a".."z").each { |c| SHIFTED_CHARS[c] = c.upcase }
    SHIFTED_CHARS.freeze

    # [left bit, right bit, plain name] in the order the modifier names are listed.
    MODIFIER_ROWS = [[1, 2, :shift], [256, 512, :alt], [1024, 2048, :meta], [64, 128, :control]].freeze

    class << self
      def aliases
        KeyboardKeys::ALIASES
      end

      def char_to_method_hash
        @char_to_method_hash ||= build_char_to_method_hash
      end

      def shift_char_to_char_hash
        KeyboardKeys::SHIFT_CHAR_TO_CHAR
      end

      def char_to_shift_char_hash
        @char_to_shift_char_hash ||= KeyboardKeys::SHIFT_CHAR_TO_CHAR.invert
      end

      def sdl_shift_key?(code)
        sdl_lshift_key?(code) || sdl_rshift_key?(code)
      end

      def sdl_lshift_key?(code)
        code == 0x400000E1
      end

      def sdl_rshift_key?(code)
        code == 0x400000E5
      end

      def sdl_modifier_key?(code)
        code >= 0x400000E0 && code <= 0x400000E7
      end

      def modifier_shift?(mask)
        (mask & 3) != 0
      end

      def modifier_ctrl?(mask)
        (mask & 192) != 0
      end

      def modifier_alt?(mask)
        (mask & 768) != 0
      end

      def modifier_meta?(mask)
        (mask & 3072) != 0
      end

      def sdl_modifier_key_methods(mask)
        names = []
        KeyboardKeys::MODIFIER_ROWS.each do |left, right, plain|
          names << :"#{plain}_left" << plain if (mask & left) != 0
          names << plain << :"#{plain}_right" if (mask & right) != 0
        end
        names.uniq
      end

      # Codes above 127 are Latin-1 characters, given as UTF-8 text.
      def utf_8_char(code)
        return "²" if code == 178
        return "§" if code == 167
        return "º" if code == 186
        return [code].pack("U") if code >= 128 && code <= 255
        code.chr
      end

      def char_with_shift(code, mask)
        return nil unless code.is_a?(Integer) && code >= 0 && code <= 255
        char = utf_8_char(code)
        return char unless modifier_shift?(mask)
        KeyboardKeys::SHIFTED_CHARS[char] || char
      end

      # Names for a character or code. Without a table entry the character
      # itself names the key when it is a key of the set (lower-case
      # letters); anything else gets no name.
      def char_to_method(char, code = nil)
        table = char_to_method_hash
        found = table[char] || table[code]
        return found.dup if found
        fallback = char.nil? ? code : char
        name = fallback.to_s.to_sym
        KeyboardKeys::KNOWN[name] ? [name] : []
      end

      def sdl_to_key(code, mask)
        return nil unless code.is_a?(Integer)
        return nil unless (code >= 0 && code <= 255) || char_to_method_hash.key?(code)
        names = char_to_method(char_with_shift(code, mask), code)
        names << :alt if modifier_alt?(mask)
        names << :meta if modifier_meta?(mask)
        names << :control if modifier_ctrl?(mask)
        names << :shift if modifier_shift?(mask)
        names
      end

      def method_to_key_hash
        return @method_to_key_hash if @method_to_key_hash
        result = {}
        char_to_method_hash.each do |key, names|
          names.each do |name|
            result[name] =
              if key.is_a?(Integer)
                { char_or_raw_key: key, raw_key: key, string_representation: "raw_key == #{key}" }
              else
                { char_or_raw_key: key, char: key, string_representation: "\"#{key.strip}\"" }
              end
          end
        end
        @method_to_key_hash = result
      end

      def resolve(name)
        name = name.to_sym
        KeyboardKeys::ALIASES[name] || name
      end
    end

    ATTRIBUTES.each do |name|
      ivar = IVARS[name]
      define_method(name) { instance_variable_get(ivar) }
      define_method(:"#{name}=") do |value|
        @all_cache = nil unless instance_variable_defined?(ivar)
        @maybe_truthy = true if value
        instance_variable_set(ivar, value)
      end
    end
    ALIASES.each do |name, target|
      define_method(name) { __send__(target) }
      define_method(:"#{name}=") { |value| __send__(:"#{target}=", value) }
    end

    def initialize
      @keycodes = {}
    end

    # Names resolve through their writers (aliases included); Symbol-keyed
    # Hash lookups are avoided here because they are slow in this interpreter.
    def set(names, value = true)
      return if names.nil?
      names = [names] unless names.is_a?(Array)
      return nil if names.empty?
      names.each do |name|
        next if name.nil?
        writer = :"#{name}="
        if respond_to?(writer)
          __send__(writer, value)
        elsif !name.to_s.strip.empty?
          method_missing(writer, value)
        end
      end
      nil
    end

    def get(names)
      names = [names] unless names.is_a?(Array)
      names.map do |name|
        text = name.to_s
        if text.end_with?("!")
          plain = text[0..-2].to_sym
          value = __send__(plain)
          clear_key(plain)
          [plain, value]
        else
          [name.to_sym, __send__(name.to_sym)]
        end
      end
    end

    def all
      @all_cache ||= instance_variables.map { |iv| iv.to_s[1..-1].to_sym }.reject do |name|
        name == :all_cache || name == :keycodes || name == :maybe_truthy
      end
    end

    # Every step asks several sets for their truthy keys: a set that no
    # truthy value was written to since it last had none answers at once.
    def truthy_keys
      return [] unless @maybe_truthy
      keys = all.select { |name| __send__(name) }
      @maybe_truthy = false if keys.empty?
      keys
    end

    def all?(names)
      result = names.all? { |name| get([name])[0][1] ? true : false }
      clear_bang_names(names) if result
      result
    end

    def any?(names)
      result = names.any? { |name| get([name])[0][1] ? true : false }
      clear_bang_names(names) if result
      result
    end

    def clear_bang_names(names)
      names.each { |name| clear_key(name.to_s.chomp("!").to_sym) if name.to_s.end_with?("!") }
    end

    def clear_key(name)
      set([name], false)
    end

    def clear
      set(truthy_keys, false)
      @keycodes = {} unless @keycodes.empty?
    end

    def left_right
      return -1 if left_arrow
      return 1 if right_arrow
      0
    end

    def up_down
      return 1 if up_arrow
      return -1 if down_arrow
      0
    end

    def directional_vector
      l = left_arrow || a_scancode
      r = right_arrow || d_scancode
      u = up_arrow || w_scancode
      d = down_arrow || s_scancode
      lr = l ? -1 : (r ? 1 : 0)
      ud = u ? 1 : (d ? -1 : 0)
      DirectionalInputHelperMethods.vector_for(lr, ud)
    end

    def serialize
      result = {}
      all.each { |name| result[name] = __send__(name) }
      result[:keycodes] = @keycodes
      result[:truthy_keys] = truthy_keys
      result
    end

    def method_missing(name, *args)
      text = name.to_s
      plain = text.end_with?("!") ? text[0..-2].to_sym : nil
      if plain && respond_to?(plain)
        singleton_class.__send__(:define_method, name) do
          value = __send__(plain)
          set([plain], nil)
          value
        end
        return __send__(name)
      end
      raise NoMethodError, KeyboardKeys.unknown_key_message(text.chomp("=").chomp("!"))
    end

    def self.unknown_key_message(name)
      table = method_to_key_hash
      lines = table.map { |key, info| "** :#{key} #{info[:string_representation]}" }
      suggestions = table.select { |key, _| key.to_s[0, 2] == name[0, 2] }.map do |key, info|
        ":#{key} (#{info[:string_representation]})"
      end
      "* ERROR:\n" + lines.join("\n") + "\n\n" \
        "There is no key on the keyboard called :#{name}. Did you mean #{suggestions.join(', ')}?.\n" \
        "Full list of available keys =:points_up:=.\n"
    end
  end

  class Keyboard
    include DirectionalInputHelperMethods

    attr_accessor :key_down, :key_held, :key_up, :key_repeat, :has_focus, :active

    def initialize
      @key_down = KeyboardKeys.new
      @key_held = KeyboardKeys.new
      @key_up = KeyboardKeys.new
      @key_repeat = KeyboardKeys.new
      @has_focus = false
      @active = nil
    end

    def key_down?(key)
      @key_down.get([key])[0][1]
    end

    def key_up?(key)
      @key_up.get([key])[0][1]
    end

    def key_held?(key)
      @key_held.get([key])[0][1]
    end

    def key_repeat?(key)
      @key_repeat.get([key])[0][1]
    end

    def key_down_or_held?(key)
      key_down?(key) || key_held?(key)
    end

    def left
      @key_down.left || @key_held.left || @key_down.a_scancode || @key_held.a_scancode || false
    end

    def right
      @key_down.right || @key_held.right || @key_down.d_scancode || @key_held.d_scancode || false
    end

    def up
      @key_down.up || @key_held.up || @key_down.w_scancode || @key_held.w_scancode || false
    end

    def down
      @key_down.down || @key_held.down || @key_down.s_scancode || @key_held.s_scancode || false
    end

    def left_arrow
      @key_down.left_arrow || @key_held.left_arrow || false
    end

    def right_arrow
      @key_down.right_arrow || @key_held.right_arrow || false
    end

    def up_arrow
      @key_down.up_arrow || @key_held.up_arrow || false
    end

    def down_arrow
      @key_down.down_arrow || @key_held.down_arrow || false
    end

    def keys
      down = @key_down.truthy_keys
      held = @key_held.truthy_keys
      { down: down, held: held, down_or_held: (down + held).uniq, up: @key_up.truthy_keys,
        repeat: @key_repeat.truthy_keys }
    end

    def key
      keys
    end

    MODIFIER_PREFIXES = [["ctrl_", :control], ["control_", :control], ["shift_", :shift], ["alt_", :alt],
                         ["meta_", :meta]].freeze

    def method_missing(name, *args)
      text = name.to_s
      row = MODIFIER_PREFIXES.find { |prefix, _| text.start_with?(prefix) }
      if row
        modifier = row[1]
        key = text.split("_").last.to_sym
        singleton_class.__send__(:define_method, name) do
          (@key_down.__send__(key) && (@key_down.__send__(modifier) || @key_held.__send__(modifier))) ? true : false
        end
      else
        singleton_class.__send__(:define_method, name) do
          @key_down.__send__(name) || @key_held.__send__(name)
        end
      end
      __send__(name)
    end

    def clear
      @key_up.clear
      @key_held.clear
      @key_down.clear
      @active = nil
    end

    def serialize
      { key_down: @key_down.serialize, key_held: @key_held.serialize, key_up: @key_up.serialize,
        has_focus: @has_focus, active: @active }
    end

    def inspect
      serialize.to_s
    end

    def to_s
      serialize.to_s
    end

    def to_h
      serialize
    end
  end
end
