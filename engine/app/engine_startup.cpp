// Start-up: every service brought up in one fixed order on the main thread.
// A step that cannot be done without ends the process through engine_fatal.
#include <SDL.h>
#include <physfs.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/app/engine.h"
#include "engine/app/interrupts.h"
#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/pacing_trace.h"
#include "engine/core/shot_order.h"
#include "engine/core/signals.h"
#include "engine/core/util.h"
#include "engine/core/vfs.h"
#include "engine/core/vfs_list.h"
#include "engine/input_audio/audio_mixer.h"
#include "engine/platform/console.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/render_context.h"
#include "engine/render/render_ops.h"

namespace {

const char* vfs_error() { return PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()); }

// True when the file exists in the search path with a modification time above 0.
bool marker_present(const char* path) {
  PHYSFS_Stat st;
  return PHYSFS_stat(path, &st) != 0 && st.modtime > 0;
}

void set_locked(const char* name, const char* value) { cvar_set_locked_by_name(name, value); }

char* copy_or_fatal(const char* text) {
  char* copy = SDL_strdup(text ? text : "");
  if (!copy) engine_fatal("Out of memory!");
  return copy;
}

void warn_argument_left_out(const char* arg) {
  SDL_Log("WARNING: ARGV is too long. The following argument will not be sent over: %s.", arg);
}

// The executable's own resolved path, so a package appended to it is found
// however the process was started (relative path, symbolic link, PATH);
// argv[0] when the system cannot tell. SDL_free the result.
char* executable_path(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    return copy_or_fatal(buf);
  }
  return argv0 ? copy_or_fatal(argv0) : nullptr;
}

// A relative game directory names a path from where the user started the
// process when it exists there; else it stays relative, to be taken from the
// installation directory after the change to it. SDL_free the result.
char* resolve_game_dir(const char* given, char* start_dir) {
  if (given[0] == '/' || !start_dir) return copy_or_fatal(given);
  char* joined = util_asprintf("%s/%s", start_dir, given);
  if (!joined) engine_fatal("Out of memory!");
  struct stat st;
  if (stat(joined, &st) == 0) return joined;
  SDL_free(joined);
  return copy_or_fatal(given);
}

void load_controller_mappings() {
  static const char* const files[] = {
      "metadata/engine_controller_mappings.txt",
      "metadata/game_controller_mappings.txt",
      "user_controller_mappings.txt",
  };
  for (const char* path : files) {
    if (SDL_RWops* rw = vfs_rwops_open(path)) SDL_GameControllerAddMappingsFromRW(rw, 1);
  }
}

}  // namespace

bool engine_parse_command_line(int argc, char** argv, EngineCommandLine* out) {
  out->game_dir = nullptr;
  out->production = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (!out->game_dir) out->game_dir = arg;
      continue;
    }
    if (!out->game_dir) return false;
    while (*arg == '-') ++arg;
    if (std::strcmp(arg, "fullscreen") == 0) {
      cvar_set_by_name("renderer.fullscreen", "true");
    } else if (std::strcmp(arg, "windowed") == 0) {
      cvar_set_by_name("renderer.fullscreen", "false");
    } else if (std::strcmp(arg, "no-tick") == 0 || std::strcmp(arg, "test") == 0) {
      cvar_set_by_name("renderer.start_headless", "true");
    } else if (std::strcmp(arg, "production") == 0) {
      out->production = true;
    } else if (std::strcmp(arg, "set") == 0) {
      if (i + 2 >= argc) break;  // too few values: the rest of the line is skipped
      cvar_set_by_name(argv[i + 1], argv[i + 2]);
      i += 2;
    }
    // "eval" is read by the framework from the joined command line; others are ignored.
  }
  return true;
}

void engine_join_argv(int argc, char** argv, char* out, void (*left_out)(const char* arg)) {
  size_t total = 0;
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < argc; ++i) {
    size_t n = std::strlen(argv[i]);
    if (n + total <= ENGINE_JOINED_ARGV_SIZE - 2) {
      std::memcpy(out + used, argv[i], n);
      used += n;
      out[used++] = ' ';
      out[used] = '\0';
    } else if (left_out) {
      left_out(argv[i]);
    }
    total += n + 1;
  }
}

void engine_startup(int argc, char** argv) {
  // 1. Nothing is being written yet; the simulation thread waits for a frame.
  // A closed console pipe (`| head`, `| tee` ended by Ctrl-C) gives write
  // errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (`ulimit -f`) makes a write fail, which is reported,
  // instead of ending the process in the middle of a save.
  signal(SIGXFSZ, SIG_IGN);
  current_command_buffer = nullptr;
  signals_reset_for_startup();
  pacing_trace_start();

  // 2-4. SDL core, logging, the engine's variables and the metadata rows.
  if (SDL_Init(0) != 0) engine_fatal("SDL_Init(0) failed: %s", SDL_GetError());
  if (!log_preinit()) engine_fatal("Failed to initialize logging: %s", SDL_GetError());
  if (!engine_define_cvars()) engine_fatal("Failed to register engine cvars: %s", SDL_GetError());
  if (!metadata_define_cvars()) engine_fatal("Failed to register engine cvars: %s", SDL_GetError());
  if (!cvar_define("controller.config_ui", CVAR_INT,
                   "Use the controller config UI? 0==for unknown joysticks, 1==for all joysticks, -1==for no joysticks",
                   &engine_cvars.controller_config_ui, "0")) {
    engine_fatal("Failed to register engine cvars: %s", SDL_GetError());
  }

  // 5. The command line.
  EngineCommandLine cmd;
  if (!engine_parse_command_line(argc, argv, &cmd)) {
    // Named as it was started: a packaged game is an executable of its own name.
    const char* program = argc > 0 && argv[0][0] ? argv[0] : "./quillbrook";
    engine_fatal("The game directory must be provided as the first argument to %s if you want to use switches.",
                 program);
  }

  // 6-9. Video, the buffer pool and the janitor.
  SDL_SetHint("SDL_IOS_ORIENTATIONS", "LandscapeLeft LandscapeRight");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) engine_fatal("SDL_Init(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
  interrupts_install_handlers();
  if (!msgbuf_pool_init()) engine_fatal("Thread initialization failed");
  if (!janitor_init()) engine_fatal("Couldn't initialize janitor: %s", SDL_GetError());

  // 10. The virtual file system.
  if (!PHYSFS_setAllocator(&vfs_physfs_allocator)) engine_fatal("PHYSFS_setAllocator failed: %s", vfs_error());
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  if (!PHYSFS_init(argv0)) engine_fatal("PHYSFS_init failed: %s", vfs_error());

  // 11. Mounts, each in front of the search path.
  char* exe_path = executable_path(argv0);
  if (exe_path) vfs_list_mount(exe_path, nullptr, false);  // the package appended to the executable, if any
  SDL_free(exe_path);
  char* base_dir = SDL_GetBasePath();
  if (!base_dir) engine_fatal("Couldn't find installation directory: %s", SDL_GetError());
  if (!PHYSFS_mount(base_dir, nullptr, 0)) engine_fatal("Couldn't mount installation directory: %s", vfs_error());
  char* start_dir = getcwd(nullptr, 0);
  char* given_game_dir = nullptr;
  if (cmd.game_dir) given_game_dir = resolve_game_dir(cmd.game_dir, cmd.production ? nullptr : start_dir);
  if (!cmd.production) {
    // A relative game directory not found from the starting directory is
    // taken relative to the installation directory.
    if (chdir(base_dir) != 0) log_warnf("Engine", "Couldn't change to the installation directory '%s'", base_dir);
  }
  char* mygame_dir = nullptr;
  const char* game_dir = nullptr;
  if (given_game_dir) {
    if (!PHYSFS_mount(given_game_dir, nullptr, 0)) {
      const char* error = vfs_error();
      if (given_game_dir[0] == '/' || cmd.production || !start_dir) {
        engine_fatal("Couldn't mount '%s' directory: %s", cmd.game_dir, error);
      }
      engine_fatal("Couldn't mount '%s' directory: %s (tried '%s/%s' and '%s%s')", cmd.game_dir, error, start_dir,
                   cmd.game_dir, base_dir, cmd.game_dir);
    }
    game_dir = given_game_dir;
  } else if (!PHYSFS_exists("app") && PHYSFS_exists("mygame")) {
    mygame_dir = util_asprintf("%s/mygame", base_dir);
    if (!mygame_dir) engine_fatal("Out of memory!");
    if (!PHYSFS_mount(mygame_dir, nullptr, 0)) engine_fatal("Couldn't mount '%s' directory: %s", mygame_dir, vfs_error());
    game_dir = mygame_dir;
  }

  // 12-15. Metadata, orientation, production and remote hot-load markers.
  if (metadata_load("metadata/game_metadata.txt") == MetadataResult::must_quit) {
    interrupts_claim_the_end();
    log_flush_for_exit();
    std::exit(1);
  }
  metadata_apply_orientation();
  bool production_marker = marker_present("metadata/quillbrook_production_build");
  bool production = cmd.production || production_marker;
  if (production) set_locked("game_metadata.deployment", "1");
  if (marker_present("metadata/quillbrook_remote_hotload")) set_locked("game_metadata.remote_hotload", "1");

  // 16. What is running.
  if (!production) log_infof("Engine", "Process Working Directory: %s", base_dir);
  log_infof("Engine", "Game Dir: %s", game_dir ? game_dir : "(none)");
  log_infof("Engine", "Game ID: %s", game_metadata.gameid);
  log_infof("Engine", "Game Title: %s", game_metadata.gametitle);
  log_infof("Engine", "Game Version: %s", game_metadata.version);
  log_infof("Engine", "Game Package ID: %s", game_metadata.packageid);
  log_infof("Engine", "Game Developer ID: %s", game_metadata.devid);
  log_infof("Engine", "Game Developer Title: %s", game_metadata.devtitle);
  log_infof("Engine", "Production Build: %s", game_metadata.deployment ? "yes" : "no");
  log_infof("Engine", "Remote Hotload: %s", game_metadata.remote_hotload ? "yes" : "no");

  // 17. The game's cvars file (the user's file follows once the write directory is mounted).
  cvar_load_file("metadata/cvars.txt");

  // 18. The write directory: the per-user preference directory in production,
  // else the installation directory.
  const char* write_dir = base_dir;
  if (production) {
    // The titles stay as written; the directory names made from them are
    // one plain component each ("." and ".." fall back to the game id).
    char* org = metadata_directory_name(game_metadata.devtitle);
    char* app = metadata_directory_name(game_metadata.gametitle);
    if (!app) log_warnf("Engine", "The game title cannot name a directory; using the game id '%s'", game_metadata.gameid);
    write_dir = PHYSFS_getPrefDir(org ? org : game_metadata.gameid, app ? app : game_metadata.gameid);
    SDL_free(org);
    SDL_free(app);
    if (!write_dir) engine_fatal("Couldn't mount write directory: %s", vfs_error());
  }
  if (!PHYSFS_setWriteDir(write_dir)) engine_fatal("Couldn't set write directory: %s", vfs_error());
  if (write_dir != base_dir && std::strcmp(write_dir, base_dir) != 0) {
    if (!PHYSFS_mount(write_dir, nullptr, 0)) engine_fatal("Couldn't mount write directory: %s", vfs_error());
  }
  cvar_load_file("user_cvars.txt");

  // 19. Logging proper.
  PHYSFS_mkdir("logs");
  if (!log_startup()) engine_fatal("Logging startup failed: %s", SDL_GetError());
  // From here the console is written by the queue's thread, as fast as its
  // reader takes it; without the thread, writes go out at once as before.
  if (!log_start_console_queue()) log_warnf("Engine", "Couldn't start the console's writer thread: output that the console cannot take at once is dropped.");

  // 20-21. Game controllers.
  load_controller_mappings();
  SDL_SetHint("SDL_ACCELEROMETER_AS_JOYSTICK", "0");
  SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);

  // 22-23. The render context and audio.
  RenderContext* ctx = render_context_create(production_marker ? 0 : 1, 0);
  if (!ctx) engine_fatal("Couldn't create render context: %s", SDL_GetError());
  render_context_active = ctx;
  x11_errors_install(ctx->window);
  if (!audio_init()) engine_fatal("Couldn't initialize audio");

  // 24-25. What Ruby is told.
  if (production) {
    engine_game_dir = copy_or_fatal(write_dir);
    engine_root_dir = copy_or_fatal(write_dir);
  } else if (game_dir) {
    engine_game_dir = copy_or_fatal(game_dir);
    engine_root_dir = copy_or_fatal(base_dir);
  } else {
    engine_game_dir = copy_or_fatal(base_dir);
    engine_root_dir = copy_or_fatal(base_dir);
  }
  // Temporary files that whole-file writes left when the process was killed
  // mid-write are removed by a janitor worker, so however many there are the
  // first tick does not wait (the game never sees them: the listings and
  // reads pass them by); below the root directory only its own level (it may
  // be a build tree), unless it is the game directory.
  if (!vfs_sweep_in_background(engine_game_dir, true)) vfs_remove_abandoned_temporaries(engine_game_dir, true);
  if (std::strcmp(engine_root_dir, engine_game_dir) != 0 && !vfs_sweep_in_background(engine_root_dir, false))
    vfs_remove_abandoned_temporaries(engine_root_dir, false);
  engine_argv0 = copy_or_fatal(argv0);
  static char joined[ENGINE_JOINED_ARGV_SIZE];
  engine_join_argv(argc, argv, joined, warn_argument_left_out);
  engine_joined_argv = copy_or_fatal(joined);

  // 26. The first command buffer: a bottom-left grid for what the boot draws.
  MessageBuffer* first = msgbuf_acquire();
  current_command_buffer = first;
  msgbuf_write_i32(first, 0);
  msgbuf_write_i32(first, 1);
  msgbuf_write_i32(first, RENDER_OP_SET_GRID);
  msgbuf_write_f32(first, 0.0f);
  msgbuf_write_f32(first, static_cast<float>(ctx->orientation_h));
  msgbuf_write_i32(first, -1);

  // 27. The Ruby host; what it draws while booting lands in the first buffer.
  if (!rt_boot(ctx, engine_argv0, engine_joined_argv, engine_game_dir, engine_root_dir)) {
    engine_fatal("%s", rt_boot_error());
  }

  // 28. Hand the first buffer to the first frame.
  if (first) {
    if (first->error) {
      msgbuf_release(first);
      shot_order_drop_unsent();
    } else {
      render_queue_push(ctx, first);
    }
  }
  current_command_buffer = nullptr;
  SDL_free(mygame_dir);
  SDL_free(given_game_dir);
  std::free(start_dir);
  SDL_free(base_dir);

  // 29-30.
  log_infof("Engine", "Janitor is using %d threads.", janitor_thread_count());
  // Through the console writer, as the game's own output is: it never waits,
  // and nothing held in the C library's buffer comes out after the game's
  // lines.
  if (!production) {
    const char* said = console_attach_or_allocate() ? "Console attached (or allocated)!\n"
                                                    : "Could not attach or allocate console!\n";
    log_console_output(said, std::strlen(said));
  }
}
