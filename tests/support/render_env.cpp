#include "tests/support/render_env.h"

#include <SDL.h>
#include <physfs.h>

#include "engine/core/vfs.h"
#include "engine/render/render_context.h"

namespace {
bool own_video = false;
bool own_vfs = false;
bool mounted = false;
}  // namespace

RenderContext* render_env_create(int dev_mode) {
  // Headless and pinned to the software renderer, whatever the environment says.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "dummy", SDL_HINT_OVERRIDE);
  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_OVERRIDE);
  if (!SDL_WasInit(SDL_INIT_VIDEO)) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return nullptr;
    own_video = true;
  }
  if (!PHYSFS_isInit()) {
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    if (!PHYSFS_init(nullptr)) return nullptr;
    own_vfs = true;
  }
  mounted = PHYSFS_mount(QBK_BINARY_DIR, nullptr, 1) != 0;
  return render_context_create(dev_mode, 0);
}

void render_env_destroy(RenderContext* ctx) {
  render_context_destroy(ctx);
  if (mounted && PHYSFS_isInit()) PHYSFS_unmount(QBK_BINARY_DIR);
  mounted = false;
  if (own_vfs) PHYSFS_deinit();
  own_vfs = false;
  if (own_video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  own_video = false;
}
