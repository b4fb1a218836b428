// The bridge's record and the runtime calls: the console variable listener,
// __sdl_tick__ with its repeated-failure report, quit, quit! and the exit
// status, each under the protected call helpers.
#include "engine/core/rt_bridge.h"

#include <mruby.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"

// The one record the calls below receive. As a global it is zero-initialized, so interpreter
// starts null and every call returns early until a boot fills it.
RuntimeBridge rt_bridge;
// The tick method's symbol, used by sdl_tick_body. It must be interned for the current interpreter
// before rt_call_sdl_tick runs.
mrb_sym rt_sdl_tick_sym;

namespace {

// Carries the listener's three strings through rt_protect's single user pointer.
struct ListenerArgs {
  const char* name;
  const char* description;
  const char* type_name;
};

mrb_value listener_body(mrb_state* mrb, void* user) {
  auto* a = static_cast<ListenerArgs*>(user);
  mrb_value cvars = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$cvars"));
  // When $cvars is not a Hash, the variable is skipped without logging.
  if (!mrb_hash_p(cvars)) return mrb_nil_value();
  mrb_value cls = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_lit(mrb, "QBKCvar"));
  // Raises TypeError when QBKCvar is not a class. rt_protect catches and logs that raise, as it
  // does for a missing constant.
  mrb_check_type(mrb, cls, MRB_TT_CLASS);
  mrb_value name = mrb_str_new_cstr(mrb, a->name);
  // A null description becomes an empty string. The same name string serves as the constructor's
  // first argument and as the hash key.
  mrb_value args[3] = {name, mrb_str_new_cstr(mrb, a->description ? a->description : ""),
                       mrb_str_new_cstr(mrb, a->type_name)};
  mrb_value cvar = mrb_obj_new(mrb, mrb_class_ptr(cls), 3, args);
  // Registering a name again replaces the earlier entry.
  mrb_hash_set(mrb, cvars, name, cvar);
  return mrb_nil_value();
}

}  // namespace

void rt_cvar_listener(void* user, const char* name, const char* description, uint32_t type) {
  auto* bridge = static_cast<RuntimeBridge*>(user);
  mrb_state* mrb = bridge->interpreter;
  const char* type_name = cvar_type_name(type);
  // Nothing is mirrored when there is no interpreter, the type has no name, or the name is null.
  if (!mrb || !type_name || !name) return;
  // Saving and restoring the GC arena stops the strings and object made here from piling up as
  // temporaries on each call.
  int ai = mrb_gc_arena_save(mrb);
  ListenerArgs a{name, description, type_name};
  rt_protect(mrb, "the console variable listener", listener_body, &a);
  mrb_gc_arena_restore(mrb, ai);
}

namespace {

struct SdlTickCall {
  mrb_value runtime;
  mrb_value ms;
};

mrb_value sdl_tick_body(mrb_state* mrb, void* user) {
  auto* c = static_cast<SdlTickCall*>(user);
  return mrb_funcall_argv(mrb, c->runtime, rt_sdl_tick_sym, 1, &c->ms);
}

// The last failure of __sdl_tick__ itself (the framework's rescue failed too)
// and how often it came again: reported once, then counted.
char last_tick_failure[512];
// Counts only the failures after the first one was logged.
int64_t tick_failure_repeats = 0;

}  // namespace

void rt_call_sdl_tick(RuntimeBridge* bridge) {
  mrb_state* mrb = bridge->interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  // SDL_GetTicks gives milliseconds since SDL was initialized, boxed as a Ruby integer.
  SdlTickCall call{bridge->runtime, mrb_int_value(mrb, SDL_GetTicks())};
  mrb_value exc;
  rt_protect_capture(mrb, sdl_tick_body, &call, &exc);
  // A success ends a run of failures: the repeat count is flushed and the stored text cleared, so
  // the next failure is logged in full.
  if (mrb_nil_p(exc)) {
    if (tick_failure_repeats > 0) {
      log_errorf("Engine", "The exception above was raised %lld more times.", static_cast<long long>(tick_failure_repeats));
    }
    tick_failure_repeats = 0;
    last_tick_failure[0] = '\0';
  } else {
    char text[sizeof last_tick_failure];
    rt_exception_text(mrb, exc, text, sizeof text);
    // A failure with the same text as the last one is only counted. Example: the same error on 60
    // ticks is logged once, and the next success or different error logs "raised 59 more times".
    // Text is cut to 511 bytes, so errors that differ only past that point count as the same.
    if (last_tick_failure[0] && std::strcmp(text, last_tick_failure) == 0) {
      ++tick_failure_repeats;
    } else {
      if (tick_failure_repeats > 0) {
        log_errorf("Engine", "The exception above was raised %lld more times.",
                   static_cast<long long>(tick_failure_repeats));
      }
      tick_failure_repeats = 0;
      std::snprintf(last_tick_failure, sizeof last_tick_failure, "%s", text);
      // A new failure text is stored and logged with its backtrace, after any count of the
      // previous one is flushed.
      rt_log_exception(mrb, "#__sdl_tick__", exc);
    }
  }
  mrb_gc_arena_restore(mrb, ai);
}

void rt_call_quit(RuntimeBridge* bridge) {
  mrb_state* mrb = bridge->interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  // "quit" is interned on each call, while quit! comes from the shared symbol table.
  rt_call0(mrb, bridge->runtime, mrb_intern_lit(mrb, "quit"));
  mrb_gc_arena_restore(mrb, ai);
}

void rt_call_quit_bang(RuntimeBridge* bridge) {
  mrb_state* mrb = bridge->interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  rt_call0(mrb, bridge->runtime, rt_symbols.quit_bang);
  mrb_gc_arena_restore(mrb, ai);
}

int rt_exit_status(RuntimeBridge* bridge) {
  mrb_state* mrb = bridge->interpreter;
  if (!mrb) return 0;
  int ai = mrb_gc_arena_save(mrb);
  bool ok = false;
  mrb_value status = rt_call0(mrb, bridge->runtime, mrb_intern_lit(mrb, "exit_status"), &ok);
  mrb_gc_arena_restore(mrb, ai);
  // A failed call or a non-integer result gives 1. For example, exit_status returning 0 gives 0,
  // and returning 3 or nil gives 1.
  return (!ok || !mrb_integer_p(status) || mrb_integer(status) != 0) ? 1 : 0;
}
