# The Ruby view of one console variable; values live in the engine's registry.
module QBK
  class Cvar
    attr_reader :name, :description, :type

    def initialize(name, description, type)
      @name = name
      @description = description
      @type = type
    end

    def value
      ffi_misc.cvar_get(@name)
    end

    def value=(new_value)
      ffi_misc.cvar_set(@name, new_value.to_s)
    end

    def locked?
      ffi_misc.cvar_islocked(@name)
    end

    def inspect
      "#<QBK::Cvar #{@name} (#{@type})>"
    end

    private

    def ffi_misc
      @ffi_misc ||= FFI::Misc.new
    end
  end
end
