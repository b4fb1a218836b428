# args.audio: one entry per sound, mirrored into the mixer by the engine.
class AudioHash < Hash
  # Reading never writes: a frozen args.audio must still be readable by the
  # engine's synchronisation every tick.
  def volume
    v = @volume
    v.nil? ? __default_volume__ : v
  end

  # A number is clamped to 0..1; anything else (nil, a String, a Symbol, NaN)
  # means full volume, 1.0.
  def volume=(value)
    v = value.is_a?(Numeric) ? (value.to_f rescue nil) : nil
    v = 1.0 unless v.is_a?(Float) && !v.nan?
    @volume = v < 0 ? 0.0 : (v > 1 ? 1.0 : v)
  end

  # Applies the entries to the mixer at once.
  def sync!
    $qbk.update_simulation_audio_state
  end

  def __default_volume__
    ($qbk && $qbk.respond_to?(:platform) && $qbk.platform == "iOS") ? 0.4 : 1.0
  end
end
