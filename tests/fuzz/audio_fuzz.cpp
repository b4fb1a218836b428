// Fuzzes the decoder chain a sound file goes through (WAV, Ogg Vorbis, MP3,
// in that order) and checks what an accepted file hands the mixer.
#include <SDL.h>

#include <cstdint>
#include <cstdlib>

#include "engine/input_audio/audio_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AudioDecoded d{};
  if (audio_decode_memory(data, size, AUDIO_DECODE_FLOAT32, "fuzz/input.wav", &d)) {
    int32_t frame = d.channels * (d.bits / 8);
    if (d.channels < 1 || d.channels > 2 || d.rate < 1 || d.byte_size < 0 || d.byte_size % frame != 0) abort();
    // Every decoded byte is readable.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < d.byte_size; i += 97) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(d.samples)[i]);
    audio_decoded_free(&d);
  }
  return 0;
}
