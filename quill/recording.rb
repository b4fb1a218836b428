# Input recording and replay: the state the tick driver asks about.
module QBK
  class Recording
    attr_reader :seed, :replay_file, :replay_speed

    def initialize(runtime)
      @runtime = runtime
      @recording = false
      @replaying = false
    end

    def recording?
      @recording
    end

    def replaying?
      @replaying
    end

    def start_recording(seed)
      @seed = seed
      @recording = true
    end

    def start_replay(file, speed)
      @replay_file = file
      @replay_speed = speed
      @replaying = true
    end

    def stop_replay
      @replaying = false
    end

    def stop_recording(file_name)
      return unless @recording
      @recording = false
      @runtime.write_file_root(file_name, "seed: #{@seed}\n")
    end

    def tick_before
    end

    def tick_after
    end
  end
end
