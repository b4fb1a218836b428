# args.audio: one entry per sound, mirrored into the mixer by the engine.
class AudioHash < Hash
  def volume
    @volume ||= ($qbk && $qbk.respond_to?(:platform) && $qbk.platform == "iOS") ? 0.4 : 1.0
  end

  def volume=(value)
    value = value.to_f
    @volume = value < 0 ? 0.0 : (value > 1 ? 1.0 : value)
  end

  # Applies the entries to the mixer at once.
  def sync!
    $qbk.update_simulation_audio_state
  end
end
