# The developer console's text: the engine's log lines, newest last.
module QBK
  class Console
    MAX_LINES = 500

    attr_reader :lines

    def initialize
      @lines = []
    end

    def add_log(level, ms, channel, message)
      @lines << [level, ms, channel, message]
      @lines.shift while @lines.length > MAX_LINES
    end

    def save_history
    end
  end
end
