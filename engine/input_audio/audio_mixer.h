// The audio mixer: sound files decoded whole into cached OpenAL buffers,
// static sample arrays and streamed sample callbacks, played as OpenAL
// sources. OpenAL Soft runs as a loopback device whose samples are rendered
// from SDL's float stereo audio callback, so the mix goes out through SDL
// audio (or its dummy driver when there is no sound card).
// audio_init/audio_quit run on the main thread; everything else on the
// simulation thread. Depends on SDL audio, OpenAL Soft, the decoders and vfs.
#pragma once
#include <mruby.h>

#include <cstdint>

enum AudioSourceKind : int32_t {
  AUDIO_SOURCE_FILE = 0,
  AUDIO_SOURCE_STATIC = 1,
  AUDIO_SOURCE_DYNAMIC = 2,
};

// Returns `*count` float32 values (interleaved when stereo) allocated with
// SDL_malloc, which the mixer frees, or null to end the stream.
typedef float* (*AudioSampleCallback)(void* user, int32_t* count);

struct AudioLoad;

struct AudioBufferCacheEntry {
  char* path;
  uint32_t buffer;  // 0 when none
  int32_t refcount;
  int32_t byte_size;
  int32_t bits;
  int32_t channels;
  int32_t rate;
  AudioBufferCacheEntry* next;
  // A long file decodes on the janitor: `load` is set until the decoded
  // samples are in the buffer. A load that failed leaves `failed` set; such
  // an entry is passed over by later starts, which try the file anew.
  AudioLoad* load;
  int32_t failed;
};

struct AudioSource {
  int32_t kind;
  // kind 0: the path; kind 1: the float32 samples; kind 2: the callback.
  const void* data;
  union {
    AudioBufferCacheEntry* entry;          // kind 0, once playing
    struct {
      int32_t sample_count;
      uint32_t buffer;
    } samples;                             // kind 1
    void* user;                            // kind 2
  } source_data;
  mrb_value ruby_value;  // kind 2: the callable behind the callback
  int32_t draining;
  uint32_t stream_buffers[2];
  int32_t channels;
  int32_t rate;
  float duration;
  float x, y, z;
  float gain, pitch;
  float requested_playtime;
  float current_offset;
  int32_t looping, paused, finished;
  uint32_t source;
  // The synchronisation that last claimed this source, and the Ruby handle
  // (the FFI::CPtr object) it was given at its start (see audio_sync).
  uint32_t sync_mark;
  const void* handle;
  // Looping sounds loop inside OpenAL, seamlessly. `wrapped` is set by the
  // update that saw the sound go round; a wrapped sound is parked for the
  // entry it belonged to (`parked_for`) until that entry takes it back.
  int32_t wrapped;
  const void* parked_for;
  // Kind 0: waiting for its file to finish decoding in the background (it
  // starts, at the playtime asked for, in the update that finds it ready).
  int32_t pending;
  // Set when the duration became known after the start (a background load).
  int32_t duration_changed;
  AudioSource* prev;
  AudioSource* next;
};

// 1 on success, 0 when no output at all could be opened.
int audio_init();
void audio_quit();

AudioSource* audio_play_source(const AudioSource* request, float volume);
void audio_update_source(AudioSource* source, float volume);
void audio_stop_source(AudioSource* source);
int fill_procedural_buffer(AudioSource* source, uint32_t buffer);

// The playing list, newest first.
AudioSource* audio_playing_head();
void audio_set_playing_head(AudioSource* head);
// Takes a source out of the playing list without stopping it.
void audio_unlink_source(AudioSource* source);
// True when `p` is a source in the playing list.
bool audio_source_is_playing(const void* p);
// Stops every playing source without looking at its Ruby value (the
// interpreter that made them may be gone).
void audio_stop_all();

// Parked sources: still sounding, in no entry for the moment. Parking takes
// a source out of the playing list; unparking returns the one parked for
// `owner` (out of the parked list, in no list) or null.
void audio_park_source(AudioSource* source, const void* owner);
AudioSource* audio_unpark_source(const void* owner);
// Takes `source` out of the parked list (it is then in no list).
void audio_unpark(AudioSource* source);
AudioSource* audio_parked_head();
// Puts a source that is in no list back at the head of the playing list.
void audio_relink_source(AudioSource* source);

// Files larger than these decode on the janitor instead of in the tick that
// starts them (WAV is little more than a copy; Ogg and MP3 are decoded).
constexpr int64_t AUDIO_SYNC_WAV_BYTES = 4 << 20;
constexpr int64_t AUDIO_SYNC_COMPRESSED_BYTES = 16 << 10;
// Waits for every background load (tests and benchmarks; audio_quit waits too).
void audio_wait_for_loads();

// The cache entry for `path`, or null.
const AudioBufferCacheEntry* audio_cache_find(const char* path);

// Output control: SDL's callback renders from the loopback device unless
// paused; tests pause it and render frames themselves.
void audio_set_output_paused(bool paused);
// Renders `frames` stereo float frames of the mix into `out`.
void audio_render(float* out, int32_t frames);
int32_t audio_output_rate();
bool audio_is_initialised();
