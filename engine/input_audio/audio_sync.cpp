// Synchronisation of args.audio with the mixer.
//
// Raising rules: each entry is processed by one body run under protection
// (no object with a destructor lives in it); an exception ends that entry
// only. The entry is removed from the Hash, its sound is stopped with the
// unclaimed ones, and the first exception is handed back to the caller.
#include "engine/input_audio/audio_sync.h"

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/data.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "engine/core/log.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/input_audio/audio_decode.h"
#include "engine/input_audio/audio_log.h"
#include "engine/input_audio/audio_mixer.h"
#include "engine/services/ffi_register.h"

namespace {

#define AUDIO_KEY_SYMBOLS(X) \
  X(input) X(gain) X(pitch) X(x) X(y) X(z) X(playtime) X(looping) X(paused) X(cptr) X(length) X(playlength)

struct AudioKeys {
#define AUDIO_KEY_FIELD(name) mrb_value name;
  AUDIO_KEY_SYMBOLS(AUDIO_KEY_FIELD)
#undef AUDIO_KEY_FIELD
  mrb_sym audio;
  mrb_sym volume;
  mrb_sym call;
};

AudioKeys keys;

struct SyncState {
  bool running;
  uint32_t id;
  mrb_state* mrb;          // set while a synchronisation runs
  mrb_value first_error;   // registered with the collector while set
  bool entry_failed;       // a callable raised while the current entry ran
  AudioSource* kept;
};

SyncState sync_state;
// The entry Hashes visited in the running synchronisation: one Hash stored
// under two keys is one sound, followed once.
std::unordered_set<const void*> visited_entries;

mrb_value fetch(mrb_state* mrb, mrb_value hash, mrb_value key) {
  return mrb_hash_fetch(mrb, hash, key, mrb_nil_value());
}

float number_or(mrb_value v, float fallback) {
  double d;
  if (mrb_nil_p(v)) return fallback;
  if (mrb_integer_p(v)) d = static_cast<double>(mrb_integer(v));
  else if (mrb_float_p(v)) d = mrb_float(v);
  else return 0.0f;
  float f = static_cast<float>(d);
  return std::isfinite(f) ? f : 0.0f;
}

// The volume multiplier: a number's value, anything else (NaN too) 1.0.
float volume_of(mrb_value v) {
  if (mrb_float_p(v) && std::isnan(mrb_float(v))) return 1.0f;
  return mrb_integer_p(v) || mrb_float_p(v) ? number_or(v, 1.0f) : 1.0f;
}

float position_value(mrb_value v) { return number_or(v, 0.0f); }

float gain_value(mrb_value v) {
  float f = number_or(v, 1.0f);
  return f < 0 ? 0.0f : f;
}

void record_error(mrb_state* mrb, mrb_value exc) {
  if (!mrb_nil_p(sync_state.first_error)) return;
  sync_state.first_error = exc;
  mrb_gc_register(mrb, exc);
}

struct CallArgs {
  mrb_value recv;
  mrb_sym mid;
};

mrb_value call_body(mrb_state* mrb, void* user) {
  auto* c = static_cast<CallArgs*>(user);
  return mrb_funcall_argv(mrb, c->recv, c->mid, 0, nullptr);
}

// recv.mid under protection; an exception is recorded and nil returned.
mrb_value protected_call(mrb_state* mrb, mrb_value recv, mrb_sym mid, bool* ok) {
  CallArgs args{recv, mid};
  mrb_value exc;
  mrb_value v = rt_protect_capture(mrb, call_body, &args, &exc);
  *ok = mrb_nil_p(exc);
  if (!*ok) record_error(mrb, exc);
  return *ok ? v : mrb_nil_value();
}

// Floats from an Array's elements: Integers and Floats by value (clamped to
// -1..1, NaN and infinities 0), anything else 0. `count` values at most;
// returns null when they cannot be allocated.
float* floats_of(mrb_value array, mrb_int count) {
  if (count < 0 || count > INT32_MAX / static_cast<mrb_int>(sizeof(float))) return nullptr;
  auto* out = static_cast<float*>(SDL_malloc(static_cast<size_t>(count > 0 ? count : 1) * sizeof(float)));
  if (!out) return nullptr;
  for (mrb_int i = 0; i < count; ++i) {
    mrb_value e = mrb_ary_entry(array, i);
    double d = mrb_integer_p(e) ? static_cast<double>(mrb_integer(e)) : (mrb_float_p(e) ? mrb_float(e) : 0.0);
    out[i] = audio_clean_sample(d);
  }
  return out;
}

struct EntryWork {
  mrb_value audio;
  mrb_value key;
  mrb_value entry;
  float volume;
};

void keep(AudioSource* s) {
  audio_unlink_source(s);
  s->prev = nullptr;
  s->next = sync_state.kept;
  if (sync_state.kept) sync_state.kept->prev = s;
  sync_state.kept = s;
}

// A playing source that this entry may follow: alive, made for this very
// handle, and not claimed by another entry in this synchronisation.
AudioSource* trusted_source(mrb_value cptr) {
  void* p = DATA_PTR(cptr);
  if (!p || !audio_source_is_playing(p)) return nullptr;
  auto* s = static_cast<AudioSource*>(p);
  if (s->sync_mark == sync_state.id || s->handle != mrb_ptr(cptr)) return nullptr;
  return s;
}

// True when the parked source `s` is what the entry's `input` asks for.
bool parked_matches(mrb_value input, const AudioSource* s) {
  if (s->kind == AUDIO_SOURCE_FILE) {
    if (!mrb_string_p(input) || !s->data) return false;
    size_t n = std::strlen(static_cast<const char*>(s->data));
    return static_cast<size_t>(RSTRING_LEN(input)) == n && std::memcmp(RSTRING_PTR(input), s->data, n) == 0;
  }
  if (s->kind != AUDIO_SOURCE_STATIC || !mrb_array_p(input) || RARRAY_LEN(input) < 3) return false;
  mrb_value channels = mrb_ary_entry(input, 0);
  mrb_value rate = mrb_ary_entry(input, 1);
  mrb_value samples = mrb_ary_entry(input, 2);
  return mrb_integer_p(channels) && mrb_integer(channels) == s->channels && mrb_integer_p(rate) &&
         mrb_integer(rate) == s->rate && mrb_array_p(samples) &&
         RARRAY_LEN(samples) == s->source_data.samples.sample_count;
}

// A looping sound that went round in the last synchronisation lost its
// handle there, as a finished sound does; its entry now gets a new handle
// for the same, still sounding source. Null when there is none to take.
AudioSource* resume_parked(mrb_state* mrb, EntryWork* w) {
  AudioSource* source = audio_unpark_source(mrb_ptr(w->entry));
  if (!source) return nullptr;
  // Back in the playing list first: whatever raises below, it is stopped with the unclaimed.
  audio_relink_source(source);
  if (!parked_matches(fetch(mrb, w->entry, keys.input), source)) return nullptr;
  source->sync_mark = sync_state.id;
  audio_read_source_attrs(mrb, w->entry, source);
  audio_update_source(source, w->volume);
  mrb_value cptr = ffi_cptr_wrap(mrb, source);
  source->handle = mrb_ptr(cptr);
  mrb_hash_set(mrb, w->entry, keys.cptr, cptr);
  mrb_value length = mrb_float_value(mrb, source->duration);
  mrb_hash_set(mrb, w->entry, keys.length, length);
  mrb_hash_set(mrb, w->entry, keys.playlength, length);
  return source;
}

// Starts the entry as a new sound; null when the entry was removed instead.
AudioSource* start_entry(mrb_state* mrb, EntryWork* w) {
  if (AudioSource* resumed = resume_parked(mrb, w)) return resumed;
  AudioSource request;
  std::memset(&request, 0, sizeof request);
  request.ruby_value = mrb_nil_value();
  mrb_value input = fetch(mrb, w->entry, keys.input);
  mrb_value samples_array = mrb_nil_value();
  if (mrb_nil_p(input)) {
    mrb_hash_delete_key(mrb, w->audio, w->key);
    return nullptr;
  }
  if (!mrb_array_p(input)) {
    request.kind = AUDIO_SOURCE_FILE;
    request.data = mrb_string_value_cstr(mrb, &input);  // TypeError, or ArgumentError for a NUL byte
  } else {
    mrb_value channels = RARRAY_LEN(input) >= 3 ? mrb_ary_entry(input, 0) : mrb_nil_value();
    mrb_value rate = RARRAY_LEN(input) >= 3 ? mrb_ary_entry(input, 1) : mrb_nil_value();
    mrb_value third = RARRAY_LEN(input) >= 3 ? mrb_ary_entry(input, 2) : mrb_nil_value();
    // Channels and rate must be Integers the mixer can take.
    bool usable = RARRAY_LEN(input) >= 3 && mrb_integer_p(channels) && mrb_integer_p(rate) &&
                  (mrb_integer(channels) == 1 || mrb_integer(channels) == 2) && mrb_integer(rate) >= 1 &&
                  mrb_integer(rate) <= INT32_MAX;
    if (usable && mrb_array_p(third)) {
      request.kind = AUDIO_SOURCE_STATIC;
      samples_array = third;
    } else if (usable && mrb_respond_to(mrb, third, keys.call)) {
      request.kind = AUDIO_SOURCE_DYNAMIC;
      request.data = reinterpret_cast<const void*>(&audio_proc_samples);
      request.source_data.user = &request.ruby_value;
    } else {
      mrb_hash_delete_key(mrb, w->audio, w->key);
      return nullptr;
    }
    request.channels = static_cast<int32_t>(mrb_integer(channels));
    request.rate = static_cast<int32_t>(mrb_integer(rate));
  }
  audio_read_source_attrs(mrb, w->entry, &request);

  float* samples = nullptr;
  if (request.kind == AUDIO_SOURCE_STATIC) {
    mrb_int n = RARRAY_LEN(samples_array);
    samples = floats_of(samples_array, n);
    if (!samples) {
      mrb_hash_delete_key(mrb, w->audio, w->key);
      return nullptr;
    }
    request.data = samples;
    request.source_data.samples.sample_count = static_cast<int32_t>(n);
  }
  AudioSource* source = audio_play_source(&request, w->volume);
  SDL_free(samples);
  if (!source) {
    mrb_hash_delete_key(mrb, w->audio, w->key);
    return nullptr;
  }
  source->sync_mark = sync_state.id;
  if (source->kind == AUDIO_SOURCE_DYNAMIC) source->source_data.user = &source->ruby_value;
  mrb_value cptr = ffi_cptr_wrap(mrb, source);
  source->handle = mrb_ptr(cptr);
  mrb_hash_set(mrb, w->entry, keys.cptr, cptr);
  mrb_value length = mrb_float_value(mrb, source->duration);
  mrb_hash_set(mrb, w->entry, keys.length, length);
  mrb_hash_set(mrb, w->entry, keys.playlength, length);
  return source;
}

mrb_value entry_body(mrb_state* mrb, void* user) {
  auto* w = static_cast<EntryWork*>(user);
  if (!mrb_hash_p(w->entry)) {
    mrb_hash_delete_key(mrb, w->audio, w->key);
    return mrb_nil_value();
  }
  mrb_value cptr = fetch(mrb, w->entry, keys.cptr);
  AudioSource* source = nullptr;
  if (!mrb_nil_p(cptr)) {
    if (!mrb_data_p(cptr)) {
      mrb_hash_delete_key(mrb, w->audio, w->key);
      return mrb_nil_value();
    }
    source = trusted_source(cptr);
  }
  if (source) {
    source->sync_mark = sync_state.id;
    audio_read_source_attrs(mrb, w->entry, source);
    audio_update_source(source, w->volume);
  } else {
    source = start_entry(mrb, w);
    if (!source) return mrb_nil_value();
  }
  // A callable that raised: the outer loop removes the entry.
  if (sync_state.entry_failed) return mrb_nil_value();
  if (source->duration_changed) {
    // A file that decoded in the background: its length is known now.
    source->duration_changed = 0;
    mrb_value length = mrb_float_value(mrb, source->duration);
    mrb_hash_set(mrb, w->entry, keys.length, length);
    mrb_hash_set(mrb, w->entry, keys.playlength, length);
  }
  mrb_hash_set(mrb, w->entry, keys.playtime, mrb_float_value(mrb, source->current_offset));
  if (source->finished) {
    mrb_hash_delete_key(mrb, w->entry, keys.cptr);
    if (!source->looping) mrb_hash_delete_key(mrb, w->audio, w->key);
  } else if (source->wrapped && mrb_obj_eq(mrb, mrb_hash_fetch(mrb, w->audio, w->key, mrb_undef_value()), w->entry)) {
    // Gone round: to the game that is a sound that ended and starts again at
    // the next synchronisation; the source keeps sounding meanwhile.
    mrb_hash_delete_key(mrb, w->entry, keys.cptr);
    source->sync_mark = sync_state.id;
    audio_park_source(source, mrb_ptr(w->entry));
  } else if (mrb_obj_eq(mrb, mrb_hash_fetch(mrb, w->audio, w->key, mrb_undef_value()), w->entry)) {
    keep(source);
  }  // else a callable took the entry out of the Hash: its sound stops with the unclaimed ones
  return mrb_nil_value();
}

struct DeleteArgs {
  mrb_value hash;
  mrb_value key;
};

mrb_value delete_body(mrb_state* mrb, void* user) {
  auto* d = static_cast<DeleteArgs*>(user);
  return mrb_hash_delete_key(mrb, d->hash, d->key);
}

mrb_value ary_body(mrb_state* mrb, void* user) {
  return mrb_funcall_argv(mrb, *static_cast<mrb_value*>(user), keys.call, 0, nullptr);
}

}  // namespace

void audio_read_source_attrs(mrb_state* mrb, mrb_value entry, AudioSource* source) {
  source->x = position_value(fetch(mrb, entry, keys.x));
  source->y = position_value(fetch(mrb, entry, keys.y));
  source->z = position_value(fetch(mrb, entry, keys.z));
  source->requested_playtime = position_value(fetch(mrb, entry, keys.playtime));
  source->gain = gain_value(fetch(mrb, entry, keys.gain));
  float pitch = number_or(fetch(mrb, entry, keys.pitch), 1.0f);
  source->pitch = pitch < 0 ? 0.0f : pitch;
  source->looping = mrb_test(fetch(mrb, entry, keys.looping)) ? 1 : 0;
  source->paused = mrb_test(fetch(mrb, entry, keys.paused)) ? 1 : 0;
  if (source->kind == AUDIO_SOURCE_DYNAMIC) {
    mrb_value input = fetch(mrb, entry, keys.input);
    source->ruby_value =
        mrb_array_p(input) && RARRAY_LEN(input) >= 3 ? mrb_ary_entry(input, 2) : mrb_nil_value();
    // Pinned for the rest of this entry's processing, whatever the game does to `input`.
    mrb_gc_protect(mrb, source->ruby_value);
  }
}

float* audio_proc_samples(void* user, int32_t* count) {
  *count = 0;
  mrb_state* mrb = sync_state.mrb;
  if (!mrb || !user) return nullptr;
  mrb_value callable = *static_cast<mrb_value*>(user);
  if (!mrb_respond_to(mrb, callable, keys.call)) return nullptr;
  int ai = mrb_gc_arena_save(mrb);
  mrb_value exc;
  mrb_value result = rt_protect_capture(mrb, ary_body, &callable, &exc);
  float* out = nullptr;
  if (!mrb_nil_p(exc)) {
    record_error(mrb, exc);
    sync_state.entry_failed = true;
  } else if (mrb_array_p(result)) {
    mrb_int n = RARRAY_LEN(result);
    out = floats_of(result, n);
    if (out) *count = static_cast<int32_t>(n);
  }
  mrb_gc_arena_restore(mrb, ai);
  return out;
}

mrb_value audio_sync(mrb_state* mrb, mrb_value runtime) {
  if (sync_state.running || !mrb) return mrb_nil_value();
  sync_state.running = true;
  sync_state.mrb = mrb;
  sync_state.id += 1;
  sync_state.first_error = mrb_nil_value();
  sync_state.kept = nullptr;
  int ai = mrb_gc_arena_save(mrb);

  bool ok = false;
  mrb_value audio = protected_call(mrb, runtime, keys.audio, &ok);
  if (ok && mrb_hash_p(audio)) {
    mrb_gc_protect(mrb, audio);
    mrb_value volume_value = protected_call(mrb, audio, keys.volume, &ok);
    float volume = ok ? volume_of(volume_value) : 1.0f;
    mrb_value snapshot = mrb_hash_keys(mrb, audio);
    int entry_ai = mrb_gc_arena_save(mrb);
    for (mrb_int i = 0; i < RARRAY_LEN(snapshot); ++i) {
      mrb_gc_arena_restore(mrb, entry_ai);
      mrb_value key = mrb_ary_entry(snapshot, i);
      mrb_value undef = mrb_undef_value();
      mrb_value entry = mrb_hash_fetch(mrb, audio, key, undef);
      if (mrb_undef_p(entry)) continue;  // deleted while the synchronisation ran
      mrb_gc_protect(mrb, entry);
      if (mrb_hash_p(entry) && !visited_entries.insert(mrb_ptr(entry)).second) continue;
      EntryWork work{audio, key, entry, volume};
      sync_state.entry_failed = false;
      mrb_value exc;
      rt_protect_capture(mrb, entry_body, &work, &exc);
      if (!mrb_nil_p(exc)) record_error(mrb, exc);
      if (!mrb_nil_p(exc) || sync_state.entry_failed) {
        // Reported once: the entry goes; its sound, unclaimed, stops below.
        DeleteArgs d{audio, key};
        mrb_value ignored;
        rt_protect_capture(mrb, delete_body, &d, &ignored);
      }
    }
  }
  sync_state.entry_failed = false;
  visited_entries.clear();

  // Whatever no entry claimed stops: finished, vanished or failed, and the
  // looping sounds parked before this synchronisation that no entry took back.
  while (AudioSource* s = audio_playing_head()) audio_stop_source(s);
  for (AudioSource* s = audio_parked_head(); s;) {
    if (s->sync_mark == sync_state.id) {
      s = s->next;
      continue;
    }
    audio_unpark(s);
    audio_stop_source(s);
    s = audio_parked_head();
  }
  audio_set_playing_head(sync_state.kept);
  sync_state.kept = nullptr;

  mrb_gc_arena_restore(mrb, ai);
  mrb_value error = sync_state.first_error;
  if (!mrb_nil_p(error)) {
    mrb_gc_protect(mrb, error);
    mrb_gc_unregister(mrb, error);
  }
  sync_state.first_error = mrb_nil_value();
  sync_state.mrb = nullptr;
  sync_state.running = false;
  return error;
}

void audio_sync_step() {
  mrb_state* mrb = rt_bridge.interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  mrb_value exc = audio_sync(mrb, rt_bridge.runtime);
  if (!mrb_nil_p(exc)) {
    // The same error every tick (a frozen args.audio, say) is written once, then counted.
    char line[512];
    std::memcpy(line, "Ruby exception in the audio synchronisation: ", 45);
    rt_exception_text(mrb, exc, line + 45, sizeof line - 45);
    unsigned count = audio_log_count(line);
    if (count == 1) rt_log_exception(mrb, "the audio synchronisation", exc);
    else if (audio_log_is_milestone(count)) log_errorf("Engine", "%s (%u times so far)", line, count);
  }
  mrb_gc_arena_restore(mrb, ai);
}

void audio_sync_boot(mrb_state* mrb) {
  // The previous interpreter is gone: its sources stop without a look at their Ruby values.
  audio_stop_all();
  sync_state = SyncState{};
  sync_state.first_error = mrb_nil_value();
#define AUDIO_KEY_INTERN(name) keys.name = mrb_symbol_value(mrb_intern_lit(mrb, #name));
  AUDIO_KEY_SYMBOLS(AUDIO_KEY_INTERN)
#undef AUDIO_KEY_INTERN
  keys.audio = mrb_intern_lit(mrb, "audio");
  keys.volume = mrb_intern_lit(mrb, "volume");
  keys.call = mrb_intern_lit(mrb, "call");
}
