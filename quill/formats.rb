# Data formats for games: XML and JSON read into plain Ruby values by the
# runtime's native helper. XML text is stripped of surrounding blanks unless
# the game asks otherwise.
module QBK
  class Runtime
    def parse_xml(text, strip = true)
      ffi_misc.parse_xml(text, strip)
    end

    def parse_xml_file(path, strip = true)
      ffi_misc.parse_xml_file(path, strip)
    end

    def parse_json(text)
      ffi_misc.parse_json(text)
    end

    def parse_json_file(path)
      ffi_misc.parse_json_file(path)
    end
  end
end
