// The Ruby host: one mruby interpreter running the framework image, the
// runtime object (`QBKRuntime`) that native code calls by method name, and the
// `RuntimeBridge` record through which the tick, the input dispatch and the
// output walk reach them. A boot opens a fresh interpreter (the first at
// start-up on the main thread, later ones when the runtime asks for a reboot).
// Reads game_metadata.deployment, .vrmode, .remote_hotload and .hd.
#pragma once
#include <mruby.h>

#include <cstdint>

struct RenderContext;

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

// Boots the host. Returns false when the interpreter cannot be opened or the
// framework does not boot; the reason is in rt_boot_error().
bool rt_boot(RenderContext* ctx, const char* program_path, const char* joined_argv, const char* game_dir,
             const char* base_dir);
const char* rt_boot_error();

// The steps of a boot, callable on their own. Both may raise (TypeError for a
// constant of the wrong kind): call them under protection.
void rt_bind_classes(RuntimeBridge* bridge, const char* program_path, const char* joined_argv);
void rt_create_runtime(RuntimeBridge* bridge, int32_t logical_w, int32_t logical_h, int32_t landscape,
                       int32_t a11y_active);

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

// The natives registered on QBKRuntime at each boot.
mrb_value rt_reload_requested_ruby_files_synchronously(mrb_state* mrb, mrb_value self);
