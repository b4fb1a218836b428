// The shutdown sequence.
#include "engine/app/shutdown.h"

#include <SDL.h>
#include <physfs.h>

#include "engine/app/interrupts.h"
#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/gc_pace.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/shot_order.h"
#include "engine/core/vfs.h"
#include "engine/input_audio/audio_mixer.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_events.h"
#include "engine/input_audio/input_joystick.h"
#include "engine/platform/console.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/render_context.h"
#include "engine/services/http_client.h"
#include "engine/services/httpd.h"

int engine_shutdown() {
  log_infof("Engine", "Garbage collection after ticks: longest %.3f ms (%.3f ms of CPU), %llu full collections forced",
            static_cast<double>(gc_pace.longest_ns) / 1e6, static_cast<double>(gc_pace.longest_cpu_ns) / 1e6,
            static_cast<unsigned long long>(gc_pace.full_collections));
  log_debugf("Engine", "Shutdown: runtime quit");
  rt_call_quit(&rt_bridge);

  log_debugf("Engine", "Shutdown: HTTP client");
  http_client_shutdown();

  log_debugf("Engine", "Shutdown: runtime quit!");
  rt_call_quit_bang(&rt_bridge);
  int status = rt_exit_status(&rt_bridge);

  log_debugf("Engine", "Shutdown: audio");
  audio_quit();

  // Returns the queued and kept buffers to the pool, which still exists.
  log_debugf("Engine", "Shutdown: render context");
  input_shutdown(render_context_active);
  render_context_destroy(render_context_active);
  render_context_active = nullptr;
  x11_errors_settle();

  log_debugf("Engine", "Shutdown: HTTP server");
  httpd_shutdown();

  log_debugf("Engine", "Shutdown: game controllers");
  controller_close_all();
  input_rawjoy_close_all();

  // Workers finish their queues first, so the last published log batch is written.
  // A sweep of abandoned temporary files still under way stops: the next
  // start carries on. The queued disk syncs all run, or, when there are many,
  // their file systems are put on the disk at once first.
  log_debugf("Engine", "Shutdown: janitor");
  vfs_disk_quit();
  janitor_shutdown();
  shot_order_log_needless();  // every screenshot is done by now

  log_debugf("Engine", "Shutdown: message buffers");
  msgbuf_pool_destroy();

  log_debugf("Engine", "Shutdown: console variables");
  cvar_shutdown();

  // From here the log and the file system go: a second interrupt that is
  // ending the process meanwhile keeps them until it has.
  interrupts_claim_the_end();
  log_shutdown();
  console_stop_waiting_at_exit();
  if (x11_errors_display_lost()) {
    // Closing the video subsystem would close the dead display (X work):
    // every other subsystem is closed, video is left to the process exit.
    SDL_QuitSubSystem(SDL_INIT_EVERYTHING & ~SDL_INIT_VIDEO);
  } else {
    SDL_Quit();
  }
  PHYSFS_deinit();
  // A lost display ends the game in order, but the game did not ask for it:
  // the status tells a script that runs the game (the log says why).
  if (x11_errors_display_lost() && status == 0) status = 1;
  // Ends the process here when the display is lost.
  x11_errors_exit_if_display_lost(status);
  return status;
}
