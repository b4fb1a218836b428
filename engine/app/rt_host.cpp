// The Ruby host's boot: a fresh interpreter, the framework image, the
// bridge's classes, every subsystem's natives, the symbols and the runtime.
#include "engine/app/rt_host.h"

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/irep.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/input_audio/audio_sync.h"
#include "engine/input_audio/input_events.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "engine/services/ffi_http.h"
#include "engine/services/ffi_register.h"

// Precompiled mruby bytecode for the framework, run by run_image_body at the start of each boot,
// before any of its classes are looked up.
extern "C" const uint8_t qbk_framework_image[];

namespace {

// Holds the text of the last boot failure. Each rt_boot clears it first, so a successful boot
// leaves it empty.
char boot_error[512];

// The format must take exactly one %s. Text longer than 511 characters is cut off at the buffer's
// end.
void set_boot_error(const char* format, const char* detail) {
  std::snprintf(boot_error, sizeof boot_error, format, detail);
  log_errorf("Engine", "%s", boot_error);
}

// Logs the exception that ended a boot step and keeps its text; false.
bool boot_failed(mrb_state* mrb, const char* step, mrb_value exc) {
  // Sized to fit the prefix below: 30 prefix characters plus at most 399 of exception text comes
  // to 429, well under the 511 that boot_error can hold.
  char text[400];
  rt_exception_text(mrb, exc, text, sizeof text);
  rt_log_exception(mrb, step, exc);
  set_boot_error("The framework failed to boot: %s", text);
  return false;
}

mrb_value run_image_body(mrb_state* mrb, void*) {
  return mrb_load_irep(mrb, qbk_framework_image);
}

// Raises if the constant is missing or, through mrb_check_type, is not of the requested kind. This
// is why rt_bind_classes must run under protection.
RClass* class_constant(mrb_state* mrb, RClass* outer, const char* name, enum mrb_vtype kind) {
  mrb_value v = mrb_const_get(mrb, mrb_obj_value(outer), mrb_intern_cstr(mrb, name));
  mrb_check_type(mrb, v, kind);
  return mrb_class_ptr(v);
}

// Carries rt_boot's parameters through rt_protect_capture's untyped pointer into boot_body.
struct BootArgs {
  RenderContext* ctx;
  const char* program_path;
  const char* joined_argv;
  const char* game_dir;
  const char* base_dir;
};

// Everything after the image has run: classes, natives, symbols, runtime.
mrb_value boot_body(mrb_state* mrb, void* user) {
  auto* a = static_cast<BootArgs*>(user);
  rt_bind_classes(&rt_bridge, a->program_path, a->joined_argv);
  ffi_register_natives(a->game_dir, a->base_dir, mrb, a->ctx);

  // The renderer learns of the boot: the buffers written from now on must
  // set the grid again (those still queued keep the grid they were written with).
  if (a->ctx) render_note_boot(a->ctx);

  // Each registration leaves temporary objects in the GC arena. Restoring the saved index after
  // each step keeps the arena from growing across the whole boot.
  int ai = mrb_gc_arena_save(mrb);
  ffi_draw_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  mrb_define_method(mrb, rt_bridge.runtime_class, "reload_requested_ruby_files_synchronously",
                    rt_reload_requested_ruby_files_synchronously, MRB_ARGS_NONE());
  mrb_gc_arena_restore(mrb, ai);
  audio_register_natives(mrb, rt_bridge.runtime_class);
  mrb_gc_arena_restore(mrb, ai);

  rt_intern_symbols(mrb);
  input_intern_event_keys(mrb);

  // Without a render context, the runtime is created as 1280 by 720, landscape, with accessibility
  // off.
  int32_t w = a->ctx ? a->ctx->orientation_w.load() : 1280;
  int32_t h = a->ctx ? a->ctx->orientation_h.load() : 720;
  int32_t landscape = a->ctx ? a->ctx->landscape.load() : 1;
  int32_t a11y = a->ctx ? a->ctx->a11y_enabled : 0;
  rt_create_runtime(&rt_bridge, w, h, landscape, a11y);

  // Defines an empty top-level tick. A tick that the game's own files define later replaces it.
  const char* default_tick = "def tick args; end;";
  mrb_load_string(mrb, default_tick);
  return mrb_nil_value();
}

}  // namespace

const char* rt_boot_error() { return boot_error; }

bool rt_boot(RenderContext* ctx, const char* program_path, const char* joined_argv, const char* game_dir,
             const char* base_dir) {
  // A reboot first clears the cvar listener and lets the HTTP layer finish with the old
  // interpreter. Only then does it close that interpreter, so nothing calls into an interpreter
  // that is already closed.
  boot_error[0] = '\0';
  if (rt_bridge.interpreter) {
    cvar_set_listener(nullptr, nullptr);
    ffi_http_before_close(rt_bridge.interpreter);
    mrb_close(rt_bridge.interpreter);
    rt_bridge.interpreter = nullptr;
  }
  // Nothing from the closed interpreter may survive, even if this boot fails before the runtime is
  // created.
  rt_bridge.runtime = mrb_nil_value();
  rt_bridge.ffi_draw = mrb_nil_value();

  mrb_state* mrb = mrb_open();
  if (!mrb) {
    set_boot_error("%s", "Couldn't open the Ruby interpreter.");
    return false;
  }
  // Stored before the image runs, so an interpreter from a failed boot is still reachable and gets
  // closed by the next rt_boot.
  rt_bridge.interpreter = mrb;

  mrb_value exc;
  rt_protect_capture(mrb, run_image_body, nullptr, &exc);
  if (!mrb_nil_p(exc)) return boot_failed(mrb, "the framework image", exc);

  // Null paths become empty strings, because rt_bind_classes passes both to mrb_str_new_cstr.
  BootArgs args{ctx, program_path ? program_path : "", joined_argv ? joined_argv : "", game_dir, base_dir};
  rt_protect_capture(mrb, boot_body, &args, &exc);
  if (!mrb_nil_p(exc)) return boot_failed(mrb, "the boot", exc);
  // Every boot starts a new HD sprite map (filled only for HD games).
  drawcmd_hd_boot(mrb);
  return true;
}

void rt_bind_classes(RuntimeBridge* bridge, const char* program_path, const char* joined_argv) {
  mrb_state* mrb = bridge->interpreter;
  // Sets the tick symbol and clears every player key state before any class is bound.
  rt_sdl_tick_sym = mrb_intern_lit(mrb, "__sdl_tick__");
  std::memset(bridge->player_key_states, 0, sizeof bridge->player_key_states);
  bridge->argv = mrb_str_new_cstr(mrb, joined_argv);
  bridge->program_path = mrb_str_new_cstr(mrb, program_path);
  bridge->runtime_class = class_constant(mrb, mrb->object_class, "QBKRuntime", MRB_TT_CLASS);
  bridge->attr_sprite_module = class_constant(mrb, mrb->object_class, "AttrSprite", MRB_TT_MODULE);
  bridge->top_level_outputs_class = class_constant(mrb, mrb->object_class, "QBKTopLevelOutputs", MRB_TT_CLASS);
  RClass* qbk = class_constant(mrb, mrb->object_class, "QBK", MRB_TT_MODULE);
  bridge->open_entity_class = class_constant(mrb, qbk, "OpenEntity", MRB_TT_CLASS);
  bridge->strict_entity_class = class_constant(mrb, qbk, "StrictEntity", MRB_TT_CLASS);
}

void rt_create_runtime(RuntimeBridge* bridge, int32_t logical_w, int32_t logical_h, int32_t landscape,
                       int32_t a11y_active) {
  mrb_state* mrb = bridge->interpreter;
  // The symbol is :landscape for any nonzero value and :portrait for zero.
  mrb_value orientation = mrb_symbol_value(mrb_intern_cstr(mrb, landscape ? "landscape" : "portrait"));
  const char* platform = SDL_GetPlatform();
  // When the SteamDeck hint is set, its name replaces SDL's platform name.
  if (SDL_GetHintBoolean("SteamDeck", SDL_FALSE)) platform = "Steam Deck";
  bridge->production = game_metadata.deployment;

  // Passed by position to QBKRuntime's constructor, so the order here must match the order of its
  // parameters.
  mrb_value args[11] = {
      mrb_str_new_cstr(mrb, platform ? platform : ""),
      mrb_bool_value(game_metadata.deployment != 0),
      mrb_int_value(mrb, game_metadata.vrmode),
      mrb_int_value(mrb, logical_w),
      mrb_int_value(mrb, logical_h),
      bridge->argv,
      bridge->program_path,
      mrb_float_value(mrb, -43.0),
      orientation,
      mrb_bool_value(game_metadata.remote_hotload != 0),
      mrb_bool_value(a11y_active != 0),
  };
  // The count of 11 must stay equal to the size of args.
  bridge->runtime = mrb_obj_new(mrb, bridge->runtime_class, 11, args);
  // Kept alive by the host itself, whatever the game does with $qbk.
  mrb_gc_register(mrb, bridge->runtime);
  // Fetched once the runtime exists and registered in the same way as the runtime.
  bridge->ffi_draw = mrb_funcall(mrb, bridge->runtime, "ffi_draw", 0);
  mrb_gc_register(mrb, bridge->ffi_draw);
  // Installed last, once both values are registered. rt_boot removes the listener again before it
  // closes this interpreter.
  cvar_set_listener(rt_cvar_listener, bridge);
}
