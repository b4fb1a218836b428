// The audio native of QBKRuntime: update_simulation_audio_state runs one
// synchronisation and raises the first error it met (after finishing it).
#include <mruby.h>

#include "engine/input_audio/audio_sync.h"

namespace {

mrb_value update_simulation_audio_state(mrb_state* mrb, mrb_value self) {
  mrb_value exc = audio_sync(mrb, self);
  if (!mrb_nil_p(exc)) mrb_exc_raise(mrb, exc);
  return mrb_nil_value();
}

struct RuntimeNativeRow {
  const char* name;
  mrb_func_t func;
  mrb_aspec aspec;
};

const RuntimeNativeRow runtime_natives[] = {
    {"update_simulation_audio_state", update_simulation_audio_state, MRB_ARGS_NONE()},
};

}  // namespace

void audio_register_natives(mrb_state* mrb, RClass* runtime_class) {
  audio_sync_boot(mrb);
  int ai = mrb_gc_arena_save(mrb);
  for (const RuntimeNativeRow& row : runtime_natives) {
    mrb_define_method(mrb, runtime_class, row.name, row.func, row.aspec);
    mrb_gc_arena_restore(mrb, ai);
  }
}
