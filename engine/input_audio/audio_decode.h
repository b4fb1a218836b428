// Whole-file audio decoding for the mixer's buffer cache: WAV through SDL's
// loader, Ogg Vorbis through libvorbisfile, MP3 through libmpg123, tried in that
// order. Damaged Ogg pages and MP3 frames are skipped. Sizes are checked before anything is allocated: the decoded block
// must fit one OpenAL buffer (at most INT32_MAX bytes) and hold whole frames.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

struct AudioDecoded {
  void* samples;  // SDL_malloc'd; free with audio_decoded_free
  int32_t byte_size;
  int32_t bits;  // 8, 16 or 32 (float)
  int32_t channels;
  int32_t rate;
  const char* format_name;  // "wav", "ogg" or "mp3"
  int32_t damaged;          // damaged pages or frames skipped while decoding
  int64_t declared_frames;  // the length the stream declares, 0 when it declares none
};

enum AudioDecodeFlags : uint32_t {
  AUDIO_DECODE_FLOAT32 = 1,  // float32 WAV and MP3 are accepted
};

// The decoders over bytes in memory (the fuzz target's entry too).
bool audio_decode_wav_memory(const void* bytes, size_t length, uint32_t flags, const char* path, AudioDecoded* out);
bool audio_decode_ogg_memory(const void* bytes, size_t length, AudioDecoded* out);
bool audio_decode_mp3_memory(const void* bytes, size_t length, AudioDecoded* out);
// All three in order; false when none accepts the bytes.
bool audio_decode_memory(const void* bytes, size_t length, uint32_t flags, const char* path, AudioDecoded* out);

// Reads `path` through the virtual file system and decodes it. WAV is read
// through vfs_rwops_open. False (with a log line on "Engine") on failure; a
// file decoded only in part (damage skipped, or shorter than it declares)
// plays and is logged once.
bool audio_decode_file(const char* path, uint32_t flags, AudioDecoded* out);

void audio_decoded_free(AudioDecoded* d);
int64_t audio_decoded_frames(const AudioDecoded* d);

// One float sample as the mixer takes it: NaN and infinities become 0, the
// rest is clamped to -1..1 (one such value would otherwise swamp the whole mix).
inline float audio_clean_sample(double v) {
  if (!std::isfinite(v)) return 0.0f;
  return v > 1.0 ? 1.0f : (v < -1.0 ? -1.0f : static_cast<float>(v));
}
// audio_clean_sample over `count` float32 samples, in place.
void audio_clean_samples(float* samples, size_t count);
