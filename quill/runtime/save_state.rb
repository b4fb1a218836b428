# Saving a game's state to a file and loading it back. The file holds one
# Ruby literal (what the state's serialize gives, written out as text) and is
# read back with QBK::Codegen.eval_hash, which only ever makes values and
# never runs code, so a save file cannot do anything but fail to load.
#
#   args.qbk.save_state("saves/slot1.txt")               # args.state
#   args.state = args.qbk.load_state("saves/slot1.txt")  # nil when missing
#
# A state holds Hashes, Arrays, Strings, Symbols, Integers, Floats, nil, true,
# false and entities (QBK::OpenEntity, written as a Hash with the key
# :__open_entity__). Anything else is refused before anything is written.
module QBK
  class Runtime
    module SaveStateLoadState
      SAVE_STATE_PATH = "game_state.txt"
      SAVE_STATE_ENTITY_KEY = :__open_entity__
      SAVE_STATE_MAX_DEPTH = 100

      # The literal text of `value`. Raises ArgumentError naming the place of
      # a value that a save file cannot hold.
      def serialize_state(value)
        out = []
        __save_state_write__(out, value, [])
        out.join
      end

      # Writes the state (args.state unless given) to `path` under the game
      # directory; true when every byte was written. Nothing is written when
      # the state holds a value a save file cannot hold (ArgumentError).
      def save_state(path = SAVE_STATE_PATH, state = @args.state)
        text = serialize_state(state.is_a?(QBK::OpenEntity) ? state.serialize : state)
        write_file(path, text + "\n") ? true : false
      end

      # The value of a save file's text: Hashes that were entities are
      # entities again. Raises RuntimeError for text that is not a literal.
      def deserialize_state(text)
        __save_state_restore__(QBK::Codegen.eval_hash(text.to_s))
      end

      # The state saved in `path` as a QBK::OpenEntity, or nil when there is
      # no such file. A file that does not hold a saved state raises
      # RuntimeError with the reason; the game's state is left as it was.
      def load_state(path = SAVE_STATE_PATH)
        text = read_file(path)
        return nil if text.nil?
        begin
          value = deserialize_state(text)
        rescue RuntimeError, RangeError => e
          raise RuntimeError, "* ERROR: Unable to load the saved state in #{path}.\n#{e.message}"
        end
        value = __save_state_entity__(value) if value.is_a?(Hash)
        unless value.is_a?(QBK::OpenEntity)
          raise RuntimeError, "* ERROR: Unable to load the saved state in #{path}.\n" \
                              "It holds #{value.class.name}, not a state."
        end
        value
      end

      # "state.player.items[2]" for the keys and indexes in `path`.
      def __save_state_place__(path)
        place = "state"
        path.each { |step| place += step.is_a?(Integer) ? "[#{step}]" : (step.is_a?(Symbol) ? ".#{step}" : "[#{step.inspect}]") }
        place
      end

      def __save_state_refuse__(path, text)
        raise ArgumentError, "* ERROR: ~#{__save_state_place__(path)}~ #{text}"
      end

      def __save_state_write__(out, value, path)
        if path.length > SAVE_STATE_MAX_DEPTH
          __save_state_refuse__(path, "is nested too deeply (or contains itself) to be saved.")
        end
        case value
        when nil, true, false
          out << value.inspect
        when Integer
          out << value.to_s
        when Float
          out << __save_state_float__(value, path)
        when String
          out << __save_state_string__(value)
        when Symbol
          out << __save_state_symbol__(value, path)
        when QBK::OpenEntity
          __save_state_hash__(out, value.serialize, path, true)
        when Hash
          __save_state_hash__(out, value, path, false)
        when Array
          out << "["
          i = 0
          n = value.length
          while i < n
            out << ", " if i > 0
            path << i
            __save_state_write__(out, value[i], path)
            path.pop
            i += 1
          end
          out << "]"
        else
          __save_state_refuse__(path, "is a #{value.class.name}, which a save file cannot hold.\n" \
                                      "Save files hold Hashes, Arrays, Strings, Symbols, numbers, nil, true, false " \
                                      "and entities.")
        end
      end

      def __save_state_hash__(out, hash, path, entity)
        out << (entity ? "{#{SAVE_STATE_ENTITY_KEY}: true" : "{")
        first = !entity
        keys = hash.keys
        i = 0
        n = keys.length
        while i < n
          key = keys[i]
          out << ", " unless first
          first = false
          if key.is_a?(Symbol)
            name = key.to_s
            __save_state_refuse__(path, "has the empty Symbol as a key, which a save file cannot hold.") if name.empty?
            out << (__save_state_plain_name__?(name) ? name : __save_state_string__(name)) << ": "
          else
            path << :key
            __save_state_write__(out, key, path)
            path.pop
            out << " => "
          end
          path << key
          __save_state_write__(out, hash[key], path)
          path.pop
          i += 1
        end
        out << "}"
      end

      def __save_state_string__(text)
        out = '"'.dup
        text.each_byte do |b|
          out << case b
                 when 0x22 then '\\"'
                 when 0x5c then "\\\\"
                 when 0x23 then '\\#'
                 when 0x0a then '\\n'
                 when 0x09 then '\\t'
                 else
                   b < 0x20 || b == 0x7f ? format("\\x%02X", b) : b.chr
                 end
        end
        out << '"'
      end

      def __save_state_symbol__(symbol, path)
        name = symbol.to_s
        __save_state_refuse__(path, "is the empty Symbol, which a save file cannot hold.") if name.empty?
        __save_state_plain_name__?(name) ? ":#{name}" : ":#{__save_state_string__(name)}"
      end

      # A name written bare (":name", "name:"): a letter or underscore, then
      # letters, digits and underscores.
      def __save_state_plain_name__?(name)
        return false if name.empty?
        i = 0
        name.each_byte do |b|
          letter = (b >= 97 && b <= 122) || (b >= 65 && b <= 90) || b == 95
          return false unless letter || (i > 0 && b >= 48 && b <= 57)
          i += 1
        end
        true
      end

      # A Float is written with 15 significant digits when those read back to
      # the same value, else with 17, which always do: the interpreter prints
      # and reads Float text correctly rounded, and a value it holds is a
      # double that 17 digits name exactly.
      def __save_state_float__(value, path)
        __save_state_refuse__(path, "is NaN, which a save file cannot hold.") if value.nan?
        return value > 0 ? "1e999" : "-1e999" if value.infinite?
        text = format("%.15g", value)
        text = format("%.17g", value) unless Float(text).eql?(value)
        text.include?(".") || text.include?("e") ? text : "#{text}.0"
      end

      def __save_state_entity__(hash)
        entity = QBK::OpenEntity.new
        entity.as_hash.replace(hash)
        entity
      end

      def __save_state_restore__(value)
        case value
        when Hash
          entity = value.delete(SAVE_STATE_ENTITY_KEY) == true
          value.keys.each { |k| value[k] = __save_state_restore__(value[k]) }
          entity ? __save_state_entity__(value) : value
        when Array
          value.map! { |v| __save_state_restore__(v) }
        else
          value
        end
      end
    end

    include SaveStateLoadState
  end
end
