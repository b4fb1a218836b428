// Whole-file decoders for the mixer's buffer cache.
#include "engine/input_audio/audio_decode.h"

#include <SDL.h>
#include <mpg123.h>

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/input_audio/audio_log.h"

namespace {

// One OpenAL buffer takes at most INT32_MAX bytes.
constexpr size_t MAX_DECODED_BYTES = INT32_MAX;
constexpr int32_t WAV_RATE_LIMIT = 44100;
// A decoder that fails this often without producing a sample has nothing more to give.
constexpr int MAX_FAILURES_IN_A_ROW = 64;

void log_rate_error(const char* full_path, int32_t rate) {
  AudioLogPath shown = audio_log_path(full_path);
  const char* path = shown.text;
  const char* slash = std::strrchr(path, '/');
  int prefix = slash ? static_cast<int>(slash - path + 1) : 0;
  log_errorf("Engine",
             "* ERROR: Invalid sample rate for =%s=.\nFile =%s= has a sample rate of %dHz, please resample to "
             "44100Hz.\nYou can use ~ffmpeg~ to resample audio.\n#+begin_src\n  ffmpeg -i %s -ar 44100 "
             "%.*soutput.wav\n#+end_src",
             path, path, static_cast<int>(rate), path, prefix, path);
}

// What a WAV file held when its sample format was refused.
struct WavRefusal {
  bool refused;
  SDL_AudioFormat format;
  int channels;
};

void log_wav_refusal(const char* path, const WavRefusal& r, uint32_t flags) {
  char kind[48];
  if (SDL_AUDIO_ISFLOAT(r.format)) {
    std::snprintf(kind, sizeof kind, "%d-bit float", static_cast<int>(SDL_AUDIO_BITSIZE(r.format)));
  } else {
    std::snprintf(kind, sizeof kind, "%s %d-bit", SDL_AUDIO_ISSIGNED(r.format) ? "signed" : "unsigned",
                  static_cast<int>(SDL_AUDIO_BITSIZE(r.format)));
  }
  audio_log_failure(LOG_ERROR,
                    "The WAV file =%s= holds %d channel%s of %s%s samples; accepted are mono or stereo WAV files of "
                    "unsigned 8-bit, signed 16-bit little-endian%s samples.",
                    audio_log_path(path).text, r.channels, r.channels == 1 ? "" : "s", kind,
                    SDL_AUDIO_ISBIGENDIAN(r.format) && SDL_AUDIO_BITSIZE(r.format) > 8 ? " big-endian" : "",
                    (flags & AUDIO_DECODE_FLOAT32) ? " or 32-bit float little-endian" : "");
}

// One line for a file that decoded only in part: damage skipped, or fewer
// frames than the stream declares (beyond a few milliseconds of padding).
void log_damage(const char* path, const AudioDecoded* d) {
  int64_t frames = audio_decoded_frames(d);
  int64_t declared = d->declared_frames > frames ? d->declared_frames : frames;
  bool short_of_declared = declared - frames > d->rate / 100;
  if (d->damaged == 0 && !short_of_declared) return;
  audio_log_failure(LOG_WARN, "The audio file =%s= is damaged: it plays %.2f s of %.2f s (%d damaged part%s skipped).",
                    audio_log_path(path).text, static_cast<double>(frames) / d->rate,
                    static_cast<double>(declared) / d->rate, static_cast<int>(d->damaged),
                    d->damaged == 1 ? "" : "s");
}

// Fills `out` with a block whose length is cut to whole frames.
bool accept_block(void* samples, size_t bytes, int32_t bits, int32_t channels, int32_t rate, const char* name,
                  AudioDecoded* out) {
  size_t frame = static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
  bytes -= bytes % frame;
  if (bytes > MAX_DECODED_BYTES || rate < 1) {
    SDL_free(samples);
    return false;
  }
  if (bits == 32) audio_clean_samples(static_cast<float*>(samples), bytes / sizeof(float));
  out->damaged = 0;
  out->declared_frames = 0;
  out->samples = samples;
  out->byte_size = static_cast<int32_t>(bytes);
  out->bits = bits;
  out->channels = channels;
  out->rate = rate;
  out->format_name = name;
  return true;
}

// Grows `*block` (of `*cap` bytes) so it holds at least `need` bytes, doubling, never past the limit.
bool grow_block(unsigned char** block, size_t* cap, size_t need) {
  if (need <= *cap) return true;
  if (need > MAX_DECODED_BYTES) return false;
  size_t next = *cap ? *cap : 1;
  while (next < need) next *= 2;
  if (next > MAX_DECODED_BYTES) next = MAX_DECODED_BYTES;
  void* grown = SDL_realloc(*block, next);
  if (!grown) return false;
  *block = static_cast<unsigned char*>(grown);
  *cap = next;
  return true;
}

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// False for a WAVE file (with or without its RIFF header, as the loader
// takes both) one of whose chunks claims more bytes than the file holds: the
// loader would allocate what the header claims. True for anything else.
// Leaves the stream at its start.
bool wav_chunks_fit(SDL_RWops* rw) {
  Sint64 size = SDL_RWsize(rw);
  unsigned char head[12];
  Sint64 at = -1;
  if (size >= 12 && SDL_RWread(rw, head, 1, 12) == 12) {
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) at = 12;
    else if (std::memcmp(head, "WAVE", 4) == 0) at = 4;
  }
  bool fits = true;
  unsigned char chunk[8];
  while (at >= 0 && at + 8 <= size && SDL_RWseek(rw, at, RW_SEEK_SET) == at && SDL_RWread(rw, chunk, 1, 8) == 8) {
    Sint64 length = le32(chunk + 4);
    if (length > size - at - 8) {
      fits = false;
      break;
    }
    at += 8 + length + (length & 1);
  }
  SDL_RWseek(rw, 0, RW_SEEK_SET);
  return fits;
}

// Closes the stream unless `keep_open`.
bool decode_wav_rw(SDL_RWops* rw, uint32_t flags, const char* path, AudioDecoded* out,
                   WavRefusal* refusal = nullptr, bool keep_open = false) {
  if (!rw) return false;
  if (!wav_chunks_fit(rw)) {
    if (!keep_open) SDL_RWclose(rw);
    return false;
  }
  SDL_AudioSpec spec;
  Uint8* buf = nullptr;
  Uint32 len = 0;
  if (!SDL_LoadWAV_RW(rw, keep_open ? 0 : 1, &spec, &buf, &len)) return false;
  int32_t bits = 0;
  if (spec.format == AUDIO_S16LSB) bits = 16;
  else if (spec.format == AUDIO_U8) bits = 8;
  else if (spec.format == AUDIO_F32LSB && (flags & AUDIO_DECODE_FLOAT32)) bits = 32;
  if (bits == 0 || (spec.channels != 1 && spec.channels != 2) || spec.freq < 1) {
    if (refusal && spec.freq >= 1) *refusal = WavRefusal{true, spec.format, spec.channels};
    SDL_FreeWAV(buf);
    return false;
  }
  if (spec.freq > WAV_RATE_LIMIT && path) log_rate_error(path, spec.freq);
  return accept_block(buf, len, bits, spec.channels, spec.freq, "wav", out);
}

}  // namespace

bool audio_decode_wav_memory(const void* bytes, size_t length, uint32_t flags, const char* path,
                             AudioDecoded* out) {
  if (length > INT_MAX) return false;
  return decode_wav_rw(SDL_RWFromConstMem(bytes, static_cast<int>(length)), flags, path, out);
}

namespace {

// The Ogg reader's view of bytes in memory.
struct MemoryStream {
  const unsigned char* bytes;
  size_t length;
  size_t at;
};

size_t memory_read(void* ptr, size_t size, size_t count, void* source) {
  auto* m = static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  size_t n = std::min(count, (m->length - m->at) / size);
  std::memcpy(ptr, m->bytes + m->at, n * size);
  m->at += n * size;
  return n;
}

int memory_seek(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<MemoryStream*>(source);
  ogg_int64_t base = whence == SEEK_CUR ? static_cast<ogg_int64_t>(m->at)
                                        : (whence == SEEK_END ? static_cast<ogg_int64_t>(m->length) : 0);
  ogg_int64_t to = base + offset;
  if (to < 0 || to > static_cast<ogg_int64_t>(m->length)) return -1;
  m->at = static_cast<size_t>(to);
  return 0;
}

long memory_tell(void* source) { return static_cast<long>(static_cast<MemoryStream*>(source)->at); }

}  // namespace

bool audio_decode_ogg_memory(const void* bytes, size_t length, AudioDecoded* out) {
  if (length == 0 || length > INT_MAX) return false;
  MemoryStream stream{static_cast<const unsigned char*>(bytes), length, 0};
  ov_callbacks callbacks{memory_read, memory_seek, nullptr, memory_tell};
  OggVorbis_File vf;
  if (ov_open_callbacks(&stream, &vf, nullptr, 0, callbacks) != 0) return false;
  vorbis_info* info = ov_info(&vf, -1);
  int channels = info ? info->channels : 0;
  long rate = info ? info->rate : 0;
  if ((channels != 1 && channels != 2) || rate < 1 || rate > INT32_MAX) {
    ov_clear(&vf);
    return false;
  }
  size_t frame_bytes = static_cast<size_t>(channels) * sizeof(int16_t);
  unsigned char* block = nullptr;
  size_t cap = 0;
  size_t used = 0;
  int32_t damaged = 0;
  int failures_in_a_row = 0;
  bool ok = grow_block(&block, &cap, frame_bytes * 4096);
  while (ok) {
    if (cap - used < 4096) {
      ok = grow_block(&block, &cap, cap * 2 > MAX_DECODED_BYTES ? MAX_DECODED_BYTES : cap * 2);
      if (!ok || cap - used < frame_bytes) {
        ok = false;
        break;
      }
    }
    int section = 0;
    int room = static_cast<int>(std::min<size_t>(cap - used, 1 << 16));
    long n = ov_read(&vf, reinterpret_cast<char*>(block + used), room, 0, 2, 1, &section);
    if (n == 0) break;
    if (n < 0) {
      // A damaged page (a hole) or packet: skip it and go on, unless the
      // reader makes no progress past it.
      damaged += 1;
      if (++failures_in_a_row > MAX_FAILURES_IN_A_ROW) break;
      continue;
    }
    failures_in_a_row = 0;
    // A chained stream that changes its layout keeps what came before.
    vorbis_info* now = ov_info(&vf, section);
    if (!now || now->channels != channels || now->rate != rate) break;
    used += static_cast<size_t>(n);
  }
  ogg_int64_t declared = ov_pcm_total(&vf, -1);
  ov_clear(&vf);
  if (!ok || used < frame_bytes) {
    SDL_free(block);
    return false;
  }
  if (!accept_block(block, used, 16, channels, static_cast<int32_t>(rate), "ogg", out)) return false;
  out->damaged = damaged;
  out->declared_frames = declared > 0 ? static_cast<int64_t>(declared) : 0;
  return true;
}

bool audio_decode_mp3_memory(const void* bytes, size_t length, AudioDecoded* out) {
  if (length == 0) return false;
  int error = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &error);
  if (!mh) return false;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

  unsigned char* block = nullptr;
  size_t cap = 0;
  size_t used = 0;
  long rate = 0;
  int channels = 0;
  bool synced = false;
  bool foreign = false;
  int32_t damaged = 0;
  int failures_in_a_row = 0;
  bool ok = mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, static_cast<const unsigned char*>(bytes), length) == MPG123_OK;
  while (ok) {
    if (cap - used < 16384) {
      ok = grow_block(&block, &cap, cap ? cap * 2 : 65536);
      if (!ok) break;
    }
    size_t done = 0;
    int rc = mpg123_read(mh, block + used, cap - used, &done);
    if (done > 0 && !synced) {
      // Once the stream has proved itself, junk inside it is searched
      // through to the next frame, however long it is.
      synced = true;
      mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
    }
    if (rc == MPG123_NEW_FORMAT) {
      long new_rate = 0;
      int new_channels = 0;
      int encoding = 0;
      mpg123_getformat(mh, &new_rate, &new_channels, &encoding);
      if (channels == 0) {
        rate = new_rate;
        channels = new_channels;
        if (encoding != MPG123_ENC_FLOAT_32) ok = false;
      } else {
        // Frames of another format half-way (junk that looked like a frame,
        // or a joined file) are left out until the stream's own format returns.
        foreign = new_rate != rate || new_channels != channels || encoding != MPG123_ENC_FLOAT_32;
        if (foreign) damaged += 1;
      }
      continue;
    }
    if (foreign) done = 0;
    used += done;
    if (rc == MPG123_OK) continue;
    if (rc == MPG123_ERR && synced) {
      // A damaged frame: the decoder resynchronises on the next read.
      damaged += 1;
      if (done == 0 && ++failures_in_a_row > MAX_FAILURES_IN_A_ROW) break;
      if (done > 0) failures_in_a_row = 0;
      continue;
    }
    break;  // MPG123_NEED_MORE (all bytes fed), MPG123_DONE, or an error before the first frame
  }
  off_t declared = ok ? mpg123_length(mh) : -1;
  mpg123_delete(mh);
  if (!ok || used == 0 || (channels != 1 && channels != 2) || rate < 1 || rate > INT32_MAX) {
    SDL_free(block);
    return false;
  }
  if (!accept_block(block, used, 32, channels, static_cast<int32_t>(rate), "mp3", out)) return false;
  out->damaged = damaged;
  out->declared_frames = declared > 0 ? static_cast<int64_t>(declared) : 0;
  return true;
}

bool audio_decode_memory(const void* bytes, size_t length, uint32_t flags, const char* path, AudioDecoded* out) {
  if (audio_decode_wav_memory(bytes, length, flags, path, out)) return true;
  if (audio_decode_ogg_memory(bytes, length, out)) return true;
  return (flags & AUDIO_DECODE_FLOAT32) && audio_decode_mp3_memory(bytes, length, out);
}

bool audio_decode_file(const char* path, uint32_t flags, AudioDecoded* out) {
  std::memset(out, 0, sizeof *out);
  // Every decoder reads the one file opened here: a file renamed over
  // meanwhile is decoded whole, as it was or as it is, never half of each.
  SDL_RWops* rw = vfs_rwops_open(path);
  if (!rw) {
    audio_log_failure(LOG_ERROR, "Couldn't open the audio file =%s=.", audio_log_path(path).text);
    return false;
  }
  const Sint64 size = SDL_RWsize(rw);
  if (size > static_cast<Sint64>(INT_MAX)) {
    audio_log_failure(LOG_ERROR, "The audio file =%s= is too large (%lld bytes).", audio_log_path(path).text,
                      static_cast<long long>(size));
    SDL_RWclose(rw);
    return false;
  }
  WavRefusal refusal{};
  if (decode_wav_rw(rw, flags, path, out, &refusal, true)) {
    SDL_RWclose(rw);
    return true;
  }
  if (refusal.refused) log_wav_refusal(path, refusal, flags);
  size_t length = 0;
  char* bytes = SDL_RWseek(rw, 0, RW_SEEK_SET) == 0 ? vfs_rwops_read_rest(rw, &length) : nullptr;
  SDL_RWclose(rw);
  if (!bytes) {
    audio_log_failure(LOG_ERROR, "Couldn't read the audio file =%s=.", audio_log_path(path).text);
    return false;
  }
  bool ok = length <= static_cast<size_t>(INT_MAX) &&
            (audio_decode_ogg_memory(bytes, length, out) ||
             ((flags & AUDIO_DECODE_FLOAT32) && audio_decode_mp3_memory(bytes, length, out)));
  vfs_free(bytes);
  if (!ok) audio_log_failure(LOG_ERROR, "Unsupported or corrupted audio file =%s=.", audio_log_path(path).text);
  else log_damage(path, out);
  return ok;
}

int64_t audio_decoded_frames(const AudioDecoded* d) {
  int32_t frame = d->channels * (d->bits / 8);
  return frame > 0 ? d->byte_size / frame : 0;
}

void audio_clean_samples(float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] = audio_clean_sample(samples[i]);
}

void audio_decoded_free(AudioDecoded* d) {
  SDL_free(d->samples);
  d->samples = nullptr;
}
