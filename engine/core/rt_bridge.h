// The bridge to the Ruby host: the `RuntimeBridge` record through which the
// tick, the input dispatch and the output walk reach the interpreter and the
// runtime object (`QBKRuntime`), and the calls native code makes on that
// object by method name. The host (engine/app/rt_host.h) fills the record at
// every boot; everything here only reads it.
#pragma once
#include <mruby.h>

#include <cstdint>

struct RuntimeBridge {
  int32_t player_key_states[4][30];
  int32_t player_analogs[4][4];  // left x, left y, right x, right y
  mrb_state* interpreter;
  mrb_value runtime;
  mrb_value ffi_draw;
  RClass* open_entity_class;
  RClass* strict_entity_class;
  RClass* attr_sprite_module;
  RClass* top_level_outputs_class;
  RClass* runtime_class;
  mrb_value argv;
  mrb_value program_path;
  int32_t production;
};

extern RuntimeBridge rt_bridge;
extern mrb_sym rt_sdl_tick_sym;

// Player 1's key slot that an SDL quit event sets and the tick reads.
constexpr int SIM_QUIT_SLOT = 5;

// Mirrors one console variable into $cvars (the registry's listener).
void rt_cvar_listener(void* bridge, const char* name, const char* description, uint32_t type);

// runtime.__sdl_tick__(SDL's milliseconds).
void rt_call_sdl_tick(RuntimeBridge* bridge);
// runtime.quit and runtime.quit! (shutdown; skipped without an interpreter).
void rt_call_quit(RuntimeBridge* bridge);
void rt_call_quit_bang(RuntimeBridge* bridge);
// The exit status the runtime asks for at shutdown (runtime.exit_status): 1
// when an --eval or --test script failed or the game exited with a failure
// status, else 0.
int rt_exit_status(RuntimeBridge* bridge);
