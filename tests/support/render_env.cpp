/*
 * Builds a headless render context for tests and reads pixels back from it. render_env_create
 * forces SDL's dummy video driver and software renderer, starts SDL video and PhysicsFS only if
 * not running, mounts the build directory and creates the context; render_env_destroy undoes only
 * what create started, using the file-level flags.
 */
#include "tests/support/render_env.h"

#include <SDL.h>
#include <physfs.h>

#include "engine/core/vfs.h"
#include "engine/render/render_context.h"

namespace {
// Set only when this module started the subsystem, so destroy never shuts down one a test had
// already initialised.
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

void render_env_resize(RenderContext* ctx, int w, int h) {
  SDL_SetWindowSize(ctx->window, w, h);
  SDL_PumpEvents();
  // Pumping lets SDL process the resize, and the flush then drops the resulting events.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  render_apply_scale(ctx);
}

RenderEnvImage render_env_read(RenderContext* ctx) {
  RenderEnvImage img;
  SDL_Rect view;
  SDL_RenderGetViewport(ctx->renderer, &view);
  SDL_GetRendererOutputSize(ctx->renderer, &img.w, &img.h);
  SDL_Texture* target = SDL_GetRenderTarget(ctx->renderer);
  // When a texture is the target, its size replaces the window's output size.
  if (target) SDL_QueryTexture(target, nullptr, nullptr, &img.w, &img.h);
  std::vector<uint8_t> bytes(static_cast<size_t>(img.w) * img.h * 4);
  SDL_Rect all{0, 0, img.w, img.h};
  // Read in output pixels whatever logical size is set.
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(ctx->renderer, &lw, &lh);
  // Clearing the logical size matters only for the window; restoring lw and lh afterwards leaves
  // the renderer's scaling as it was.
  if (!target) SDL_RenderSetLogicalSize(ctx->renderer, 0, 0);
  SDL_RenderReadPixels(ctx->renderer, &all, SDL_PIXELFORMAT_ABGR8888, bytes.data(), img.w * 4);
  if (!target) SDL_RenderSetLogicalSize(ctx->renderer, lw, lh);
  img.px.resize(static_cast<size_t>(img.w) * img.h);
  for (size_t i = 0; i < img.px.size(); ++i) {
    const uint8_t* p = &bytes[i * 4];
    // On a little-endian machine ABGR8888 stores bytes R, G, B, A, so opaque red FF 00 00 FF packs
    // to 0xFF0000FF.
    img.px[i] = (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
  }
  return img;
}

unsigned render_env_pixel(RenderContext* ctx, int x, int y) {
  uint8_t p[4] = {0, 0, 0, 0};
  SDL_Rect r{x, y, 1, 1};
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(ctx->renderer, &lw, &lh);
  const bool screen = SDL_GetRenderTarget(ctx->renderer) == nullptr;
  if (screen) SDL_RenderSetLogicalSize(ctx->renderer, 0, 0);
  SDL_RenderReadPixels(ctx->renderer, &r, SDL_PIXELFORMAT_ABGR8888, p, 4);
  if (screen) SDL_RenderSetLogicalSize(ctx->renderer, lw, lh);
  return (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
}
