// The audio mixer over an OpenAL Soft loopback device rendered from SDL audio.
#include "engine/input_audio/audio_mixer.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/input_audio/audio_decode.h"
#include "engine/input_audio/audio_log.h"

namespace {

// Debugging annotations, present only when the implementation offers the
// trace extensions; otherwise each hook does nothing.
struct AudioTraceHooks {
  // Each slot starts as a no-op of the matching signature and is replaced only when the
  // implementation hands back a procedure, so callers invoke the hooks without checking for null.
  void (*device_label)(ALCdevice*, const char*);
  void (*context_label)(ALCcontext*, const char*);
  void (*push_scope)(const char*);
  void (*pop_scope)();
  void (*message)(const char*);
  void (*buffer_label)(ALuint, const char*);
  void (*source_label)(ALuint, const char*);
};

// The argument-free no-op, used for the pop_scope slot.
void audio_trace_noop() {}
// Instantiated once per hook signature by the function pointer it is assigned to; every argument
// is ignored.
template <typename... Args>
void trace_noop(Args...) {}

// All hooks start as no-ops; load_trace_hooks resets to the same set before it looks for the
// extensions again.
AudioTraceHooks trace = {trace_noop, trace_noop, trace_noop, audio_trace_noop, trace_noop, trace_noop, trace_noop};

// The single mixer state. device and context are also read by the SDL audio callback thread
// through audio_render, which is why open_output publishes them under the audio device lock.
struct MixerState {
  ALCdevice* device;
  ALCcontext* context;
  SDL_AudioDeviceID output;
  int32_t output_rate;
  bool float32;
  ALenum mono_float32;
  ALenum stereo_float32;
  // Doubly linked through prev/next, newest first. parked is a separate list linked through next
  // only, with prev kept null.
  AudioSource* playing;
  AudioSource* parked;
  // Singly linked, newest first; entries stay until audio_quit. A failed entry stays in the list
  // but cache_lookup no longer returns it.
  AudioBufferCacheEntry* cache;
  // Both procedures come from alcGetProcAddress in open_output; a null render_samples makes
  // audio_render write silence.
  LPALCLOOPBACKOPENDEVICESOFT loopback_open;
  LPALCRENDERSAMPLESSOFT render_samples;
  int32_t max_sources;  // what the device offers, mono and stereo
};

MixerState mixer;

// Pushes a trace scope for the lifetime of the object, so every return path of a function pops it
// again.
struct TraceScope {
  explicit TraceScope(const char* name) { trace.push_scope(name); }
  ~TraceScope() { trace.pop_scope(); }
};

// Logs and returns true when OpenAL reports an error for `what`.
bool al_failed(const char* what) {
  // alGetError also clears the pending error, which is why callers run clear_al_error before the
  // call they want to attribute.
  ALenum error = alGetError();
  if (error == AL_NO_ERROR) return false;
  audio_log_failure(LOG_ERROR, "OpenAL failed to %s (error 0x%x).", what, static_cast<unsigned>(error));
  return true;
}

// Walks the whole playing list; used only to word the source-limit log line.
int32_t playing_count() {
  int32_t n = 0;
  for (AudioSource* s = mixer.playing; s; s = s->next) ++n;
  return n;
}

void clear_al_error() { alGetError(); }

// Any bit depth other than 8 or 16 is taken as float32, and any channel count other than 2 as
// mono. The float enums are 0 until audio_init finds AL_EXT_FLOAT32.
ALenum buffer_format(int32_t bits, int32_t channels) {
  bool stereo = channels == 2;
  switch (bits) {
    case 8: return stereo ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8;
    case 16: return stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    default: return stereo ? mixer.stereo_float32 : mixer.mono_float32;
  }
}

void sdl_output_callback(void*, Uint8* stream, int len) {
  // len is in bytes. A stereo float frame is 8 bytes, so a 1024-sample request arrives as 8192
  // bytes and renders 1024 frames.
  audio_render(reinterpret_cast<float*>(stream), len / static_cast<int>(2 * sizeof(float)));
}

template <typename T>
void load_hook(T* slot, void* proc) {
  // A null procedure leaves the no-op in place.
  if (proc) *slot = reinterpret_cast<T>(proc);
}

void load_trace_hooks() {
  // Reset first so that no procedure from an earlier device survives a re-initialisation.
  trace = {trace_noop, trace_noop, trace_noop, audio_trace_noop, trace_noop, trace_noop, trace_noop};
  if (alcIsExtensionPresent(mixer.device, "ALC_EXT_trace_info")) {
    load_hook(&trace.device_label, alcGetProcAddress(mixer.device, "alcTraceDeviceLabel"));
    load_hook(&trace.context_label, alcGetProcAddress(mixer.device, "alcTraceContextLabel"));
  }
  if (alIsExtensionPresent("AL_EXT_trace_info")) {
    load_hook(&trace.push_scope, alGetProcAddress("alTracePushScope"));
    load_hook(&trace.pop_scope, alGetProcAddress("alTracePopScope"));
    load_hook(&trace.message, alGetProcAddress("alTraceMessage"));
    load_hook(&trace.buffer_label, alGetProcAddress("alTraceBufferLabel"));
    load_hook(&trace.source_label, alGetProcAddress("alTraceSourceLabel"));
  }
  // Called unconditionally: without the extension these are the no-ops.
  trace.device_label(mixer.device, "Main output device");
  trace.context_label(mixer.context, "Main output context");
}

void close_output() {
  // Also the cleanup of a partly opened output, so each handle is checked and then nulled. The SDL
  // device goes first so the callback stops before the device it renders from is closed.
  if (mixer.output) SDL_CloseAudioDevice(mixer.output);
  mixer.output = 0;
  if (mixer.context) {
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(mixer.context);
  }
  mixer.context = nullptr;
  if (mixer.device) alcCloseDevice(mixer.device);
  mixer.device = nullptr;
  // Balances the SDL_InitSubSystem in open_output.
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// SDL audio with a float stereo callback, and the loopback device it renders.
bool open_output() {
  // Order: SDL audio, the loopback extension and its two procedures, the SDL output device, then
  // the loopback device and its context. Each failure undoes what came before it.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  mixer.loopback_open =
      reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  mixer.render_samples = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  if (!mixer.loopback_open || !mixer.render_samples) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = 44100;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = sdl_output_callback;
  SDL_AudioSpec have;
  // The callback renders nothing until the device and context exist.
  mixer.output = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (!mixer.output) {
    close_output();
    return false;
  }
  // SDL may choose another rate than 44100 because frequency changes are allowed; the loopback
  // device is created at have.freq so each rendered frame matches one output frame.
  mixer.output_rate = have.freq;
  ALCdevice* device = mixer.loopback_open(nullptr);
  // Stereo float samples at the output rate with HRTF off, matching the AUDIO_F32SYS stereo format
  // the callback receives; the list ends with 0.
  const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                          ALC_FREQUENCY, have.freq, ALC_HRTF_SOFT, ALC_FALSE, 0};
  ALCcontext* context = device ? alcCreateContext(device, attrs) : nullptr;
  if (!context) {
    if (device) alcCloseDevice(device);
    close_output();
    return false;
  }
  // The callback may already be running; taking the lock means it sees either no device or both
  // device and context.
  SDL_LockAudioDevice(mixer.output);
  mixer.device = device;
  mixer.context = context;
  SDL_UnlockAudioDevice(mixer.output);
  return true;
}

void unlink_source(AudioSource* s) {
  // Clears the head pointer only when s is the playing head; links are nulled afterwards, so a
  // second unlink of the same node changes nothing else.
  if (s->prev) s->prev->next = s->next;
  else if (mixer.playing == s) mixer.playing = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void push_source(AudioSource* s) {
  // Pushes at the head in constant time.
  s->prev = nullptr;
  s->next = mixer.playing;
  if (mixer.playing) mixer.playing->prev = s;
  mixer.playing = s;
}

// Matches by length, then by bytes. Failed entries are skipped, so a path whose load failed is
// decoded again under a new entry when it is next asked for.
AudioBufferCacheEntry* cache_lookup(const char* path) {
  size_t n = std::strlen(path);
  for (AudioBufferCacheEntry* e = mixer.cache; e; e = e->next) {
    if (!e->failed && std::strlen(e->path) == n && std::memcmp(e->path, path, n) == 0) return e;
  }
  return nullptr;
}

// Puts decoded samples into a new buffer of `entry`; false when OpenAL refuses.
bool upload_decoded(AudioBufferCacheEntry* entry, AudioDecoded* decoded) {
  // The decoded samples are freed on every path, success or failure; the entry's buffer fields are
  // written only after alBufferData succeeds.
  ALuint buffer = 0;
  clear_al_error();
  alGenBuffers(1, &buffer);
  if (al_failed("generate a buffer")) {
    trace.message("Failed to generate AL buffer!");
    audio_decoded_free(decoded);
    return false;
  }
  trace.buffer_label(buffer, entry->path);
  alBufferData(buffer, buffer_format(decoded->bits, decoded->channels), decoded->samples, decoded->byte_size,
               decoded->rate);
  audio_decoded_free(decoded);
  if (al_failed("fill a buffer")) {
    alDeleteBuffers(1, &buffer);
    return false;
  }
  entry->buffer = buffer;
  entry->byte_size = decoded->byte_size;
  entry->bits = decoded->bits;
  entry->channels = decoded->channels;
  entry->rate = decoded->rate;
  return true;
}

void trace_loaded(const AudioDecoded& decoded) {
  // Chooses by the first letter of format_name, which the decoders set to "wav", "ogg" or "mp3".
  if (decoded.format_name[0] == 'w') trace.message("Loaded a .wav file");
  else if (decoded.format_name[0] == 'o') trace.message("Loaded an .ogg file");
  else trace.message("Loaded an .mp3 file");
}

AudioBufferCacheEntry* new_entry(const char* path) {
  // Zero-filled, so buffer 0, refcount 0, failed 0 and a null load; either both allocations are
  // kept or neither is.
  auto* entry = static_cast<AudioBufferCacheEntry*>(SDL_calloc(1, sizeof(AudioBufferCacheEntry)));
  char* copy = SDL_strdup(path);
  if (!entry || !copy) {
    SDL_free(entry);
    SDL_free(copy);
    return nullptr;
  }
  entry->path = copy;
  return entry;
}

void free_entry(AudioBufferCacheEntry* entry) {
  SDL_free(entry->path);
  SDL_free(entry);
}

// Decodes `path` into a new buffer and caches it; null (nothing cached) on any failure.
AudioBufferCacheEntry* cache_load(const char* path) {
  TraceScope scope("cachenew_buffer");
  AudioDecoded decoded;
  // Float32 WAV and MP3 are accepted only when OpenAL offered AL_EXT_FLOAT32 in audio_init.
  if (!audio_decode_file(path, mixer.float32 ? uint32_t{AUDIO_DECODE_FLOAT32} : uint32_t{0}, &decoded)) {
    trace.message("Unsupported or corrupted audio file.");
    return nullptr;
  }
  trace_loaded(decoded);
  AudioBufferCacheEntry* entry = new_entry(path);
  if (!entry) {
    audio_decoded_free(&decoded);
    return nullptr;
  }
  if (!upload_decoded(entry, &decoded)) {
    free_entry(entry);
    return nullptr;
  }
  entry->next = mixer.cache;
  mixer.cache = entry;
  return entry;
}

}  // namespace

// One file decoding on the janitor. The worker touches only this record
// (and the file system and the log, which are safe on any thread); the
// simulation thread takes the result once `done` is set.
struct AudioLoad {
  // Its own copy of the path, so the worker never reads the cache entry.
  char* path;
  uint32_t flags;
  // Holds samples only when ok is true.
  AudioDecoded decoded;
  bool ok;
  SDL_atomic_t done;
};

namespace {

// Jobs submitted and not yet finished; audio_wait_for_loads spins until it drops to 0.
SDL_atomic_t loads_in_flight;

int load_job(void* argument) {
  auto* load = static_cast<AudioLoad*>(argument);
  load->ok = audio_decode_file(load->path, load->flags, &load->decoded);
  // The release barrier makes the decoded fields and ok visible before done reads as 1 on the
  // simulation thread.
  SDL_MemoryBarrierRelease();
  SDL_AtomicSet(&load->done, 1);
  // Decremented last, so when the count reaches 0 every job has set done and no worker still
  // touches its record.
  SDL_AtomicAdd(&loads_in_flight, -1);
  return 0;
}

// True for a file big enough that decoding it would stall the tick.
bool decodes_in_background(const char* path) {
  // Up to AUDIO_SYNC_COMPRESSED_BYTES decodes here; above AUDIO_SYNC_WAV_BYTES goes to the
  // janitor; in between, only a file whose header is not RIFF/WAVE goes to the janitor.
  int64_t size = vfs_file_size(path);
  if (size <= AUDIO_SYNC_COMPRESSED_BYTES) return false;
  if (size > AUDIO_SYNC_WAV_BYTES) return true;
  unsigned char head[12] = {};
  SDL_RWops* rw = vfs_rwops_open(path);
  // An unopenable file decodes here, where audio_decode_file logs the failure.
  if (!rw) return false;
  size_t got = SDL_RWread(rw, head, 1, sizeof head);
  SDL_RWclose(rw);
  // Bytes 0-3 must be "RIFF" and bytes 8-11 "WAVE"; a short read counts as not WAV.
  bool wav = got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  return !wav;
}

// Starts decoding `path` on the janitor under a new cache entry; null when
// the janitor cannot take it (the caller then decodes here).
AudioBufferCacheEntry* cache_load_in_background(const char* path) {
  AudioBufferCacheEntry* entry = new_entry(path);
  auto* load = static_cast<AudioLoad*>(SDL_calloc(1, sizeof(AudioLoad)));
  char* copy = SDL_strdup(path);
  if (!entry || !load || !copy) {
    if (entry) free_entry(entry);
    SDL_free(load);
    SDL_free(copy);
    return nullptr;
  }
  load->path = copy;
  load->flags = mixer.float32 ? uint32_t{AUDIO_DECODE_FLOAT32} : uint32_t{0};
  // Counted before submitting so audio_wait_for_loads cannot miss a job that starts at once;
  // undone when the janitor refuses it.
  SDL_AtomicAdd(&loads_in_flight, 1);
  if (!janitor_submit(load_job, load, JANITOR_TARGET_SHARED, false)) {
    SDL_AtomicAdd(&loads_in_flight, -1);
    SDL_free(copy);
    SDL_free(load);
    free_entry(entry);
    return nullptr;
  }
  // A non-null load marks the entry as still decoding; buffer stays 0 until entry_settled uploads
  // it.
  entry->load = load;
  entry->next = mixer.cache;
  mixer.cache = entry;
  return entry;
}

void free_load(AudioLoad* load) {
  // Samples are freed only when the decode succeeded and they were not handed on.
  if (load->ok) audio_decoded_free(&load->decoded);
  SDL_free(load->path);
  SDL_free(load);
}

// Takes a finished background load into its entry. True once the entry is
// settled (loaded or failed), false while the janitor still decodes.
bool entry_settled(AudioBufferCacheEntry* entry) {
  // The acquire barrier pairs with the release in load_job. entry->load is cleared before the
  // upload, so every later call returns true at once; a failed decode or upload sets failed, and
  // cache_lookup then ignores the entry.
  AudioLoad* load = entry->load;
  if (!load) return true;
  if (!SDL_AtomicGet(&load->done)) return false;
  SDL_MemoryBarrierAcquire();
  entry->load = nullptr;
  if (load->ok) {
    trace_loaded(load->decoded);
    if (!upload_decoded(entry, &load->decoded)) entry->failed = 1;
    // upload_decoded already freed the samples; clearing ok stops free_load from freeing them
    // again.
    load->ok = false;  // its samples are freed
  } else {
    trace.message("Unsupported or corrupted audio file.");
    entry->failed = 1;
  }
  free_load(load);
  return true;
}

// Attaches the now decoded file to a source that waited for it.
void attach_loaded(AudioSource* s) {
  AudioBufferCacheEntry* entry = s->source_data.entry;
  s->pending = 0;
  if (entry->failed || !entry->buffer) {
    // The file cannot be played after all: the start failed.
    s->finished = 1;
    s->looping = 0;
    return;
  }
  s->channels = entry->channels;
  s->rate = entry->rate;
  // Bytes per frame; for 16-bit stereo it is 4, so 176400 bytes at 44100 Hz give 44100 frames and
  // a duration of 1.0 s.
  int32_t frame = entry->channels * (entry->bits / 8);
  int32_t frames = frame > 0 ? entry->byte_size / frame : 0;
  s->duration = static_cast<float>(static_cast<double>(frames) / entry->rate);
  s->duration_changed = 1;
  alSourcei(s->source, AL_BUFFER, static_cast<ALint>(entry->buffer));
  // Whatever playtime was asked for meanwhile is applied now.
  s->current_offset = NAN;
  clear_al_error();
}

// NaN and infinities become 0 before they reach OpenAL.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// The offset rule. Returns true when the seek ended the sound.
bool apply_offset(AudioSource* s) {
  // Negative requests become 0. At or past the duration a looping sound restarts at 0 and a
  // dynamic one stays at its duration; others stop. For duration 2.0 and request 2.5, a looping
  // file seeks 0, a plain file stops with both offsets 2.0 and returns true. A dynamic source has
  // duration 0, so any request seeks 0.
  if (s->pending) return false;  // applied once the file is ready
  // audio_update_source writes the offset it reads back into both fields, so only a request
  // changed by the caller differs here.
  if (s->requested_playtime == s->current_offset) return false;
  float r = finite_or_zero(s->requested_playtime);
  if (r < 0) {
    r = 0;
  } else if (r >= s->duration) {
    if (s->looping || s->kind == AUDIO_SOURCE_DYNAMIC) {
      r = s->looping ? 0 : s->duration;
    } else {
      // At or past its end a sound that does not loop is over.
      alSourceStop(s->source);
      s->finished = 1;
      s->requested_playtime = s->current_offset = s->duration;
      return true;
    }
  }
  alSourcef(s->source, AL_SEC_OFFSET, r);
  s->requested_playtime = s->current_offset = r;
  return false;
}

// Position, gain, pitch and the offset rule, as every update applies them.
bool apply_properties(AudioSource* s, float volume) {
  // A looping sound goes round inside OpenAL, with no gap at the loop point.
  if (s->kind != AUDIO_SOURCE_DYNAMIC) alSourcei(s->source, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
  // The dynamic source's looping flag only steers the offset rule; OpenAL looping stays off for
  // its queued buffers.
  bool ended = apply_offset(s);
  // The 2D position maps x to OpenAL x and y to OpenAL z, with height 0.
  alSource3f(s->source, AL_POSITION, finite_or_zero(s->x), 0.0f, finite_or_zero(s->y));
  float gain = finite_or_zero(s->gain * volume);
  // Negative and non-finite gain or pitch become 0.
  alSourcef(s->source, AL_GAIN, gain < 0 ? 0 : gain);
  float pitch = finite_or_zero(s->pitch);
  alSourcef(s->source, AL_PITCH, pitch < 0 ? 0 : pitch);
  // Errors from these property calls are discarded rather than logged.
  clear_al_error();
  return ended;
}

void release_source(AudioSource* s) {
  // The buffer is detached before the source is deleted. A file source only drops its reference:
  // the shared buffer stays in the cache. The record itself is freed, so it must already be off
  // both lists.
  if (s->source) {
    alSourceStop(s->source);
    alSourcei(s->source, AL_BUFFER, 0);
    alDeleteSources(1, &s->source);
  }
  if (s->kind == AUDIO_SOURCE_DYNAMIC) {
    for (ALuint& b : s->stream_buffers) {
      if (b) alDeleteBuffers(1, &b);
    }
  } else if (s->kind == AUDIO_SOURCE_STATIC) {
    if (s->source_data.samples.buffer) alDeleteBuffers(1, &s->source_data.samples.buffer);
  } else if (s->source_data.entry) {
    s->source_data.entry->refcount -= 1;
  }
  clear_al_error();
  SDL_free(s);
}

}  // namespace

int audio_init() {
  // Calling again after success does nothing. When no real output opens, SDL's dummy driver is
  // tried, so the game keeps running with silence.
  if (mixer.device) return 1;
  if (!open_output()) {
    log_warnf("Engine", "No audio output (%s); using SDL's dummy audio driver.", SDL_GetError());
    // The environment variable steers SDL_InitSubSystem in the second open_output toward the dummy
    // driver.
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (!open_output()) return 0;
  }
  alcMakeContextCurrent(mixer.context);
  ALCint mono = 0, stereo = 0;
  alcGetIntegerv(mixer.device, ALC_MONO_SOURCES, 1, &mono);
  alcGetIntegerv(mixer.device, ALC_STEREO_SOURCES, 1, &stereo);
  // The device limit, reported when alGenSources runs out.
  mixer.max_sources = mono + stereo;
  if (alIsExtensionPresent("AL_EXT_FLOAT32")) {
    mixer.float32 = true;
    mixer.mono_float32 = alGetEnumValue("AL_FORMAT_MONO_FLOAT32");
    mixer.stereo_float32 = alGetEnumValue("AL_FORMAT_STEREO_FLOAT32");
  }
  load_trace_hooks();
  // Unpausing last starts the callback only after the context is current and the float formats and
  // hooks are known.
  SDL_PauseAudioDevice(mixer.output, 0);
  return 1;
}

void audio_quit() {
  // Order matters: mute, stop and release sources, wait for janitor jobs so none writes into a
  // freed AudioLoad, free the cache, then close the output.
  if (!mixer.device) return;
  TraceScope scope("audio_quit");
  alListenerf(AL_GAIN, 0.0f);
  audio_stop_all();
  audio_wait_for_loads();
  while (AudioBufferCacheEntry* e = mixer.cache) {
    mixer.cache = e->next;
    if (e->load) free_load(e->load);
    if (e->buffer) alDeleteBuffers(1, &e->buffer);
    SDL_free(e->path);
    SDL_free(e);
  }
  // SDL's callback renders from the device: close it first.
  close_output();
  audio_log_reset();
  mixer.float32 = false;
  mixer.mono_float32 = mixer.stereo_float32 = 0;
}

AudioSource* audio_play_source(const AudioSource* request, float volume) {
  TraceScope scope("audio_play_source");
  // Returns null on any failure; on success the source is already on the playing list.
  if (!mixer.device || !request) return nullptr;
  AudioBufferCacheEntry* entry = nullptr;
  switch (request->kind) {
    case AUDIO_SOURCE_FILE: {
      trace.message("audio from a file");
      const char* path = static_cast<const char*>(request->data);
      // A cached path is reused; otherwise a large file starts decoding on the janitor, and if
      // that cannot be arranged it decodes here.
      entry = path ? cache_lookup(path) : nullptr;
      if (path && !entry) {
        // A long file decodes in the background; the sound starts once it is ready.
        if (decodes_in_background(path)) entry = cache_load_in_background(path);
        if (!entry) entry = cache_load(path);
      }
      // A background load may already be done; settling it now attaches its buffer. One still
      // decoding keeps load set and the source starts as pending.
      if (entry) entry_settled(entry);
      // Rejected: no entry, a failed one, or a settled entry without a buffer.
      if (!entry || entry->failed || (!entry->load && !entry->buffer)) {
        trace.message("get_buffer failed!");
        return nullptr;
      }
      break;
    }
    case AUDIO_SOURCE_STATIC:
    case AUDIO_SOURCE_DYNAMIC:
      trace.message(request->kind == AUDIO_SOURCE_STATIC ? "static procedural audio" : "dynamic procedural audio");
      // Procedural sound needs float32 buffers, 1 or 2 channels and a positive rate. A static
      // count is capped at INT32_MAX / 4 = 536870911 so the byte size fits an ALsizei.
      if (!mixer.float32 || !request->data || (request->channels != 1 && request->channels != 2) ||
          request->rate < 1 ||
          (request->kind == AUDIO_SOURCE_STATIC &&
           (request->source_data.samples.sample_count < 0 ||
            request->source_data.samples.sample_count > INT32_MAX / static_cast<int32_t>(sizeof(float))))) {
        trace.message("bogus params supplied");
        return nullptr;
      }
      break;
    default:
      trace.message("unknown audio source input type?!");
      return nullptr;
  }

  auto* s = static_cast<AudioSource*>(SDL_malloc(sizeof(AudioSource)));
  if (!s) {
    trace.message("Out of memory!");
    return nullptr;
  }
  *s = *request;
  // The request's links, handles and state flags are discarded; only its settings carry over.
  s->prev = s->next = nullptr;
  s->source = 0;
  s->stream_buffers[0] = s->stream_buffers[1] = 0;
  s->finished = 0;
  s->draining = 0;
  s->wrapped = 0;
  s->parked_for = nullptr;
  s->pending = 0;
  s->duration_changed = 0;
  if (s->kind == AUDIO_SOURCE_STATIC) s->source_data.samples.buffer = 0;
  if (s->kind == AUDIO_SOURCE_FILE) s->source_data.entry = nullptr;

  clear_al_error();
  alGenSources(1, &s->source);
  ALenum source_error = alGetError();
  // AL_OUT_OF_MEMORY from alGenSources is reported as the source limit, with the current count and
  // the device's maximum.
  if (source_error == AL_OUT_OF_MEMORY) {
    // OpenAL has no source left: the game plays as many sounds as it can.
    audio_log_failure(LOG_ERROR,
                      "Can't start another sound: %d sounds are playing and %d is the limit (OpenAL error 0x%x).",
                      static_cast<int>(playing_count()), static_cast<int>(mixer.max_sources),
                      static_cast<unsigned>(source_error));
  } else if (source_error != AL_NO_ERROR) {
    audio_log_failure(LOG_ERROR, "OpenAL failed to create a source (error 0x%x).",
                      static_cast<unsigned>(source_error));
  }
  if (source_error != AL_NO_ERROR) {
    // With source 0 and the kind-specific handles already reset above, release_source frees only
    // the record.
    s->source = 0;
    release_source(s);
    return nullptr;
  }

  if (s->kind == AUDIO_SOURCE_FILE) {
    // Points at the cache's copy of the path, so the caller's string need not outlive this call.
    s->data = entry->path;
    entry->refcount += 1;
    s->source_data.entry = entry;
    // A pending entry has zero channels, rate and bits, so duration is 0 until attach_loaded fills
    // them and attaches the buffer.
    s->pending = entry->load ? 1 : 0;
    s->duration_changed = 0;
    s->channels = entry->channels;
    s->rate = entry->rate;
    int32_t frame = entry->channels * (entry->bits / 8);
    int32_t frames = frame > 0 ? entry->byte_size / frame : 0;
    // The frames > 0 test keeps an empty or unknown entry from dividing by its rate.
    s->duration = frames > 0 ? static_cast<float>(static_cast<double>(frames) / entry->rate) : 0.0f;
    if (s->pending) s->current_offset = s->requested_playtime;
    else alSourcei(s->source, AL_BUFFER, static_cast<ALint>(entry->buffer));
    alSourcei(s->source, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
    if (al_failed("attach a buffer")) {
      release_source(s);
      return nullptr;
    }
  } else if (s->kind == AUDIO_SOURCE_STATIC) {
    int32_t count = request->source_data.samples.sample_count;
    // A trailing partial frame is dropped: 5 stereo values give 2 frames and 4 uploaded values.
    int32_t frames = count / s->channels;
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    if (al_failed("generate a buffer")) {
      release_source(s);
      return nullptr;
    }
    s->source_data.samples.buffer = buffer;
    // The caller's samples are cleaned in a copy: no NaN or huge value reaches the mix.
    size_t values = static_cast<size_t>(frames) * static_cast<size_t>(s->channels);
    // Zero values still allocate one byte, so null means only out of memory.
    auto* clean = static_cast<float*>(SDL_malloc(values ? values * sizeof(float) : 1));
    if (!clean) {
      trace.message("Out of memory!");
      release_source(s);
      return nullptr;
    }
    std::memcpy(clean, request->data, values * sizeof(float));
    audio_clean_samples(clean, values);
    alBufferData(buffer, s->channels == 2 ? mixer.stereo_float32 : mixer.mono_float32, clean,
                 static_cast<ALsizei>(values * sizeof(float)), s->rate);
    SDL_free(clean);
    // The caller keeps ownership of its samples; nothing here refers to them after the copy.
    s->data = nullptr;  // the request's samples are not kept
    s->duration = static_cast<float>(static_cast<double>(frames) / s->rate);
    if (al_failed("fill a buffer")) {
      release_source(s);
      return nullptr;
    }
    alSourcei(s->source, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(s->source, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
    if (al_failed("attach a buffer")) {
      release_source(s);
      return nullptr;
    }
  } else {
    // Two buffers alternate. If the first fill fails the source is finished and never plays; if
    // the second fails it plays the one buffer and drains.
    alGenBuffers(2, s->stream_buffers);
    if (al_failed("generate stream buffers")) {
      s->stream_buffers[0] = s->stream_buffers[1] = 0;
      release_source(s);
      return nullptr;
    }
    s->duration = 0;
    if (!fill_procedural_buffer(s, s->stream_buffers[0])) {
      trace.message("Failed to fill first procedural buffer!");
      s->paused = 1;
      s->finished = 1;
    } else if (!fill_procedural_buffer(s, s->stream_buffers[1])) {
      trace.message("Failed to fill second procedural buffer!");
      s->draining = 1;
    }
  }

  // Properties go in before play, so a non-looping file asked to start at or past its end is
  // already finished and is not started.
  apply_properties(s, volume);
  if (!s->paused && !s->finished && !s->pending) alSourcePlay(s->source);
  push_source(s);
  return s;
}

// Meant to run each tick for each source: a pending file is attached once decoded, properties are
// applied, a dynamic queue is refilled, and the offset OpenAL reports is read back.
void audio_update_source(AudioSource* s, float volume) {
  TraceScope scope("audio_update_source");
  if (!s) return;
  if (s->pending) {
    // While the file decodes the requested playtime is kept as the current offset, so callers see
    // the start they asked for.
    if (!entry_settled(s->source_data.entry)) {
      // Still decoding: it keeps the playtime it was asked to start at.
      apply_properties(s, volume);
      s->current_offset = s->requested_playtime;
      return;
    }
    attach_loaded(s);
    // The decode failed: the source is finished without playing.
    if (s->finished) return;
  }
  bool ended = apply_properties(s, volume);
  float before = s->current_offset;
  // wrapped describes this update only.
  s->wrapped = 0;
  ALint state = AL_INITIAL;
  alGetSourcei(s->source, AL_SOURCE_STATE, &state);
  if (s->paused) {
    // A paused source that OpenAL already stopped is finished, not paused.
    if (state == AL_PLAYING) alSourcePause(s->source);
    else if (state == AL_STOPPED) {
      trace.message("Marking source as finished.");
      s->finished = 1;
    }
  } else {
    if (s->kind == AUDIO_SOURCE_DYNAMIC && !s->draining) {
      // Each processed buffer is unqueued and refilled. If the queue ran dry and OpenAL stopped, a
      // successful refill turns the state into paused so it is restarted below instead of being
      // marked finished.
      ALint processed = 0;
      alGetSourcei(s->source, AL_BUFFERS_PROCESSED, &processed);
      for (; processed > 0 && !s->draining; --processed) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(s->source, 1, &buffer);
        if (!fill_procedural_buffer(s, buffer)) {
          trace.message("Procedural buffer says stop. Marking source as draining so we don't queue more.");
          s->draining = 1;
        } else if (state == AL_STOPPED) {
          trace.message("Streaming source appears to have suffered buffer queue starvation.");
          state = AL_PAUSED;
        }
      }
    }
    // A source that is wanted playing but is initial or paused is (re)started unless it is already
    // finished.
    if (state == AL_INITIAL || state == AL_PAUSED) {
      if (!s->finished) alSourcePlay(s->source);
    } else if (state == AL_STOPPED) {
      trace.message("Marking source as finished.");
      s->finished = 1;
    }
  }
  // A sound that never played reports offset 0: it keeps the one it was given.
  if (!ended && state != AL_INITIAL) {
    // Skipped after a seek that ended the sound, whose offsets apply_offset already set.
    ALfloat offset = 0;
    alGetSourcef(s->source, AL_SEC_OFFSET, &offset);
    // Behind where it was, with no seek asked for: the loop went round.
    if (s->kind != AUDIO_SOURCE_DYNAMIC && s->looping && state == AL_PLAYING && offset < before) s->wrapped = 1;
    // Writing both fields makes the next apply_offset see no change unless the caller asks for a
    // new playtime.
    s->current_offset = offset;
    s->requested_playtime = offset;
  }
  clear_al_error();
}

void audio_stop_source(AudioSource* s) {
  // The record is freed; the pointer must not be used afterwards.
  TraceScope scope("audio_stop_source");
  if (!s) return;
  unlink_source(s);
  release_source(s);
}

// The callback returns an SDL-allocated array that is freed here, and its value count. Counts
// outside 0..INT32_MAX/4 become 0, and the count is cut to whole frames: 7 stereo values upload 6.
int fill_procedural_buffer(AudioSource* s, uint32_t buffer) {
  TraceScope scope("fill_procedural_buffer");
  if (!mixer.float32) {
    trace.message("uhoh, no float32 support!");
    return 0;
  }
  if (s->kind != AUDIO_SOURCE_DYNAMIC) {
    trace.message("uhoh, not a procedural source!");
    return 0;
  }
  auto callback = reinterpret_cast<AudioSampleCallback>(const_cast<void*>(s->data));
  int32_t count = 0;
  float* samples = callback(s->source_data.user, &count);
  if (!samples) {
    trace.message("Procedural callback returned NULL, we're done.");
    return 0;
  }
  if (count < 0 || count > INT32_MAX / static_cast<int32_t>(sizeof(float))) count = 0;
  count -= count % s->channels;
  audio_clean_samples(samples, static_cast<size_t>(count));
  clear_al_error();
  alBufferData(buffer, s->channels == 2 ? mixer.stereo_float32 : mixer.mono_float32, samples,
               count * static_cast<ALsizei>(sizeof(float)), s->rate);
  SDL_free(samples);
  // Returns 0 on a callback end or any OpenAL failure; callers then stop queuing.
  if (al_failed("fill a stream buffer")) return 0;
  alSourceQueueBuffers(s->source, 1, &buffer);
  if (al_failed("queue a stream buffer")) return 0;
  return 1;
}

AudioSource* audio_playing_head() { return mixer.playing; }

void audio_unlink_source(AudioSource* s) { unlink_source(s); }

// Only the new head's prev is fixed; the caller is responsible for the links of the rest.
void audio_set_playing_head(AudioSource* head) {
  mixer.playing = head;
  if (head) head->prev = nullptr;
}

// Compares pointers only, so p is never dereferenced.
bool audio_source_is_playing(const void* p) {
  for (AudioSource* s = mixer.playing; s; s = s->next) {
    if (s == p) return true;
  }
  return false;
}

// Playing sources are unlinked then released; parked ones are not on that list, so they are
// released directly.
void audio_stop_all() {
  while (mixer.playing) audio_stop_source(mixer.playing);
  while (AudioSource* s = mixer.parked) {
    mixer.parked = s->next;
    release_source(s);
  }
}

// Moves a source from playing to parked, tagged with its owner; its OpenAL source and playback
// state are left as they are.
void audio_park_source(AudioSource* s, const void* owner) {
  unlink_source(s);
  s->parked_for = owner;
  s->prev = nullptr;
  s->next = mixer.parked;
  mixer.parked = s;
}

// Takes the first source parked for owner off the parked list; the caller relinks it with
// audio_relink_source.
AudioSource* audio_unpark_source(const void* owner) {
  for (AudioSource* s = mixer.parked; s; s = s->next) {
    if (s->parked_for != owner) continue;
    audio_unpark(s);
    return s;
  }
  return nullptr;
}

void audio_unpark(AudioSource* source) {
  // Walks by pointer-to-pointer so the head needs no special case; a source not on the list is
  // left untouched.
  for (AudioSource** at = &mixer.parked; *at; at = &(*at)->next) {
    if (*at != source) continue;
    *at = source->next;
    source->next = source->prev = nullptr;
    source->parked_for = nullptr;
    return;
  }
}

AudioSource* audio_parked_head() { return mixer.parked; }

// Spins in 1 ms sleeps until every janitor decode has finished.
void audio_wait_for_loads() {
  while (SDL_AtomicGet(&loads_in_flight) > 0) SDL_Delay(1);
}

void audio_relink_source(AudioSource* s) { push_source(s); }

const AudioBufferCacheEntry* audio_cache_find(const char* path) { return path ? cache_lookup(path) : nullptr; }

void audio_set_output_paused(bool paused) {
  // Pausing the SDL device stops the callback, and with it all rendering.
  if (mixer.output) SDL_PauseAudioDevice(mixer.output, paused ? 1 : 0);
}

void audio_render(float* out, int32_t frames) {
  // Without a device the buffer is zeroed: 1024 stereo frames clear 8192 bytes.
  if (mixer.device && mixer.render_samples) mixer.render_samples(mixer.device, out, frames);
  else std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
}

// The rate SDL granted, which the loopback device renders at.
int32_t audio_output_rate() { return mixer.output_rate; }

bool audio_is_initialised() { return mixer.device != nullptr; }
