// Audio synchronisation: mirrors the game's audio Hash (`args.audio`, one
// Hash entry per sound) into the mixer. Entries without a sound are started,
// playing ones follow their entry (gain, pitch, position, playtime, looping,
// paused), progress is written back, and sounds whose entries are gone,
// finished or invalid are stopped. Runs on the simulation thread with the
// interpreter; every call into Ruby it makes is protected.
#pragma once
#include <mruby.h>

#include <cstdint>

struct AudioSource;

// At each boot of the Ruby host: stops the sources of the previous
// interpreter (without touching their Ruby values) and interns the entry keys.
void audio_sync_boot(mrb_state* mrb);
// audio_sync_boot, then QBKRuntime#update_simulation_audio_state (ffi_audio.cpp).
void audio_register_natives(mrb_state* mrb, RClass* runtime_class);

// One synchronisation against `runtime.audio`. Returns the first exception
// raised while it ran (nil when none); the offending entries are removed.
// A synchronisation started while one runs does nothing.
mrb_value audio_sync(mrb_state* mrb, mrb_value runtime);
// The tick's step: audio_sync on the booted runtime, errors logged.
void audio_sync_step();

// Copies x, y, z, playtime, gain, pitch, looping and paused of `entry` into
// `source` (and, for a streamed source, the callable from `input`). Never raises.
void audio_read_source_attrs(mrb_state* mrb, mrb_value entry, AudioSource* source);
// The sample callback of every streamed source; `user` points at its callable.
float* audio_proc_samples(void* user, int32_t* count);
