/*
 * This brings up a real in-process engine for input tests. The steps run in order: SDL, the
 * temporary VFS, core services, a render context, reset signals and a Ruby boot. Each step records
 * the first failure in error and stops there. The destructor closes controllers, joysticks and the
 * context, then the interpreter and services. It clears the global per-player input arrays so the
 * next engine starts clean.
 */
#include "tests/support/input_engine.h"

#include <mruby.h>
#include <physfs.h>

#include <cstdlib>
#include <cstring>

#include "engine/app/rt_host.h"
#include "engine/app/sim_tick.h"
#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/signals.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_events.h"
#include "engine/input_audio/input_joystick.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"
#include "tests/support/host_eval.h"

InputEngine::InputEngine() {
  // An overwrite flag of 0 keeps any video driver already set in the environment.
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
  // The test window never has input focus; SDL would drop pad input without focus.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    error = std::string("SDL_Init: ") + SDL_GetError();
    return;
  }
  if (!vfs.ok) {
    error = "vfs: " + vfs.error;
    return;
  }
  // The renderer's default font is found beside the build.
  PHYSFS_mount(QBK_BINARY_DIR, nullptr, 1);
  // Override priority keeps environment settings from choosing another renderer.
  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_OVERRIDE);
  if (!log_preinit() || !msgbuf_pool_init() || !janitor_init_for_cpus(4)) {
    error = "services";
    return;
  }
  ctx = render_context_create(1, 0);
  if (!ctx) {
    error = std::string("render context: ") + SDL_GetError();
    return;
  }
  render_context_active = ctx;
  // These signals are process globals, so they are reset in case an earlier engine changed them.
  SDL_AtomicSet(&engine_signals.background_paused, 0);
  SDL_AtomicSet(&engine_signals.last_published_tick, -1);
  const char* dir = vfs.dir.path.c_str();
  if (!rt_boot(ctx, "quillbrook", "quillbrook ", dir, dir)) error = std::string("boot: ") + rt_boot_error();
}

InputEngine::~InputEngine() {
  controller_close_all();
  input_rawjoy_close_all();
  if (ctx) {
    input_shutdown(ctx);
    render_context_active = nullptr;
    render_context_destroy(ctx);
  }
  if (rt_bridge.interpreter) {
    cvar_set_listener(nullptr, nullptr);
    mrb_close(rt_bridge.interpreter);
    rt_bridge.interpreter = nullptr;
  }
  // The key and analog arrays live in rt_bridge beyond this object, so they are zeroed explicitly.
  std::memset(rt_bridge.player_key_states, 0, sizeof rt_bridge.player_key_states);
  std::memset(rt_bridge.player_analogs, 0, sizeof rt_bridge.player_analogs);
  janitor_shutdown();
  msgbuf_pool_destroy();
  log_shutdown();
  SDL_Quit();
}

std::string InputEngine::eval(const std::string& code) { return host_eval(code.c_str()); }

std::string InputEngine::install_game(const std::string& game) {
  // This forces __sdl_tick_due__? to return true so every tick runs a step, and marks loading as
  // :boot. The trailing nil makes success read "nil".
  std::string code = game +
                     "\nclass << $qbk; def __sdl_tick_due__?(ms); true; end; end\n"
                     "$qbk.instance_variable_set(:@load_status, :boot)\nnil";
  return eval(code);
}

int InputEngine::step() {
  // The frame polls input before the tick consumes it.
  render_frame(ctx);
  return sim_tick();
}
