// Process entry, the engine's console variables and the fatal path.
#include "engine/app/engine.h"

#include <SDL.h>
#include <physfs.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/app/interrupts.h"
#include "engine/app/render_loop.h"
#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/vfs.h"

namespace {
SDL_atomic_t fatal_entered;
}

bool engine_is_version_query(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    while (*a == '-') ++a;
    if (std::strcmp(a, "version") == 0) return true;
  }
  return false;
}

int engine_main(int argc, char** argv) {
  if (engine_is_version_query(argc, argv)) {
    std::printf("%s\n", ENGINE_VERSION);
    return 0;
  }
  engine_startup(argc, argv);
  render_loop_run();
}

bool engine_define_cvars() {
  struct Row {
    const char* name;
    CvarType type;
    void* storage;
    const char* default_text;
    const char* description;
  };
  static const Row rows[] = {
      {"renderer.fullscreen", CVAR_BOOL, &engine_cvars.fullscreen, "false", "True if we should use the whole display"},
      {"renderer.borderless", CVAR_BOOL, &engine_cvars.borderless, "false",
       "True if non-fullscreen windows should be borderless"},
      {"renderer.start_headless", CVAR_BOOL, &engine_cvars.start_headless, "false",
       "True if we shouldn't show a window at startup"},
      {"renderer.vsync", CVAR_BOOL, &engine_cvars.vsync, "true", "True if we should sync-to-vblank when presenting"},
      {"renderer.background_sleep", CVAR_UINT, &engine_cvars.background_sleep, "50",
       "Milliseconds to sleep per frame when in the background (zero to disable)"},
      {"webserver.port", CVAR_UINT, &engine_cvars.webserver_port, "9001",
       "Default port the webserver will listen on if enabled"},
      {"webserver.enabled", CVAR_BOOL, &engine_cvars.webserver_enabled, "false",
       "If True, the web server will be started in dev mode."},
      {"webserver.remote_clients", CVAR_BOOL, &engine_cvars.webserver_remote_clients, "false",
       "If True, the web server will respond to http requests other than local host."},
  };
  for (const Row& r : rows) {
    if (!cvar_define(r.name, r.type, r.description, r.storage, r.default_text)) return false;
  }
  return true;
}

void engine_apply_scale_quality() {
  const char* value = "0";
  if (game_metadata.scale_quality == 2) value = "2";
  else if (game_metadata.scale_quality == 1) value = "1";
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, value);
}

void engine_fatal(const char* format, ...) {
  // Format first: the arguments often point into SDL's or the file system's
  // error text, which the steps below may overwrite.
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  if (SDL_AtomicCAS(&fatal_entered, 0, 1) == SDL_FALSE) {
    // Reached again from inside the fatal path (or from a second thread):
    // report this message too, but do not run the shutdown twice.
    std::fprintf(stderr, "\n\n%s:\n%s\n\n", "Startup failure!", message);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // A second interrupt that is ending the process already does so first.
  interrupts_claim_the_end();
  // The workers stop and are joined before anything they may use (the log,
  // the file system, SDL) goes away; their queued log batches are written.
  vfs_disk_quit();
  janitor_shutdown();

  if (log_is_initialised()) {
    // Starts logging if it never started, so the buffered lines reach
    // standard output, and the log file where a write directory exists.
    if (PHYSFS_isInit() && PHYSFS_getWriteDir()) PHYSFS_mkdir("logs");
    log_flush_for_exit();
  }

  std::fprintf(stderr, "\n\n%s:\n%s\n\n", "Startup failure!", message);
  std::fflush(stderr);
  // The box waits for OK; there is nothing left to quit in order, so Ctrl-C
  // or SIGTERM end the process (and the box) at once.
  interrupts_end_at_once();
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Startup failure!", message, nullptr);

  if (PHYSFS_isInit()) PHYSFS_deinit();
  SDL_Quit();
  std::exit(1);
}
