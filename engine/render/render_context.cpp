// The render context record: creation with the window and renderer,
// destruction, render driver preference and orientation.
#include "engine/render/render_context.h"

#include <cstring>
#include <new>

#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/shot_order.h"
#include "engine/core/util.h"
#include "engine/render/font.h"
#include "engine/render/image.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/texcache.h"

RenderContext* render_context_active = nullptr;

namespace {

constexpr const char* kProControllerMapping =
    "05000000ac05000001000000ff876d01,Pro Controller,platform:Mac OS X,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,"
    "leftstick:b6,rightx:a3,righty:a4,rightstick:b7,leftshoulder:b4,lefttrigger:+a2,rightshoulder:b5,"
    "righttrigger:+a5,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,back:b8,guide:b9,start:h0.6";

// A null orientation counts as landscape, and only the exact lowercase string "portrait" counts as
// portrait.
bool is_portrait(const char* orientation) { return orientation && std::strcmp(orientation, "portrait") == 0; }

// Quality 1 and 2 map to the SDL hint strings "1" and "2"; any other value, negatives included,
// falls back to "0".
const char* scale_quality_hint(int32_t q) { return q == 1 ? "1" : q == 2 ? "2" : "0"; }

// Red frame, 16-pixel black and white checks.
SDL_Texture* make_placeholder(SDL_Renderer* renderer) {
  SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 256, 256);
  if (!t) return nullptr;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  auto* px = static_cast<uint8_t*>(SDL_malloc(256 * 256 * 4));
  if (!px) {
    SDL_DestroyTexture(t);
    SDL_OutOfMemory();
    return nullptr;
  }
  // For example, x = 1 gives ((1 + 15) >> 4) & 1 = 1 and y = 1 gives 0, so the pixel is white; x =
  // 17 gives 0, so it is black. The +15 makes the first check column start right after the
  // one-pixel frame.
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      uint8_t* p = px + (y * 256 + x) * 4;
      if (x == 0 || y == 0 || x == 255 || y == 255) {
        p[0] = 255, p[1] = 0, p[2] = 0;
      } else {
        uint8_t v = (((y >> 4) & 1) != (((x + 15) >> 4) & 1)) ? 255 : 0;
        p[0] = p[1] = p[2] = v;
      }
      // Every pixel is opaque, frame and checks alike.
      p[3] = 255;
    }
  }
  // SDL copies the pixels into the texture, so the buffer is freed whether or not the update
  // worked. A failed update destroys the texture, so callers get either a filled texture or null.
  int rc = SDL_UpdateTexture(t, nullptr, px, 256 * 4);
  SDL_free(px);
  if (rc != 0) {
    SDL_DestroyTexture(t);
    return nullptr;
  }
  return t;
}

// Plain white: every part of it looks the same, so a small texture drawn
// whole stands for the 1280x1280 one the caches report (allocating and
// filling 6.5 MB would cost start-up more than anything else here).
SDL_Texture* make_white(SDL_Renderer* renderer) {
  constexpr int kSide = RENDER_WHITE_TEXTURE_SIDE;
  SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, kSide, kSide);
  if (!t) return nullptr;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  // With a side of 8 this is 256 bytes, small enough for the stack; filling every byte with 255
  // gives opaque white.
  uint8_t px[kSide * kSide * 4];
  std::memset(px, 255, sizeof px);
  if (SDL_UpdateTexture(t, nullptr, px, kSide * 4) != 0) {
    SDL_DestroyTexture(t);
    return nullptr;
  }
  return t;
}

// A missing or unloadable icon is skipped silently. The surface only borrows the pixel buffer, so
// the surface is freed before the pixels.
void set_window_icon(SDL_Window* window) {
  const char* icon = game_metadata.icon;
  if (!icon || !*icon) return;
  int w = 0, h = 0;
  uint8_t* pixels = image_load_rgba(icon, &w, &h);
  if (!pixels) return;
  if (SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888)) {
    SDL_SetWindowIcon(window, s);
    SDL_FreeSurface(s);
  }
  image_free_pixels(pixels);
}

// Tries three times, asking for less each time: accelerated with vsync (only when the cvar asks
// for it), then accelerated, then any renderer SDL can make. Null only when all of them fail.
SDL_Renderer* create_renderer(SDL_Window* window) {
  SDL_Renderer* r = nullptr;
  if (engine_cvars.vsync) r = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (!r) r = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (!r) r = SDL_CreateRenderer(window, -1, 0);
  return r;
}

// Keeps SDL's error text across the teardown so the caller of render_context_create sees the
// original cause. Text longer than 255 characters is cut.
RenderContext* fail(RenderContext* ctx) {
  // The destroy below may call SDL functions that reset the error text.
  char reason[256];
  SDL_strlcpy(reason, SDL_GetError(), sizeof reason);
  render_context_destroy(ctx);
  SDL_SetError("%s", reason);
  return nullptr;
}

}  // namespace

// An existing hint, whether from the environment or an earlier call, wins. So of the three calls
// in render_context_create, the first driver SDL offers is the one chosen. The hint is set to
// SDL's own spelling of the name, matched without regard to case.
void render_prefer_driver(const char* name) {
  const char* current = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  if (current && *current) return;
  int n = SDL_GetNumRenderDrivers();
  for (int i = 0; i < n; ++i) {
    SDL_RendererInfo info;
    if (SDL_GetRenderDriverInfo(i, &info) != 0 || !info.name) continue;
    if (SDL_strcasecmp(info.name, name) == 0) {
      SDL_SetHint(SDL_HINT_RENDER_DRIVER, info.name);
      log_infof("Engine", "Render Driver: %s", info.name);
      return;
    }
  }
}

// For example, portrait gives landscape 0 and a 720x1280 orientation size. When both orientations
// are allowed, the start-up one is listed first in the iOS hint.
void render_apply_orientation(RenderContext* ctx) {
  bool portrait = is_portrait(game_metadata.orientation_current);
  SDL_SetHint("SDL_IOS_ORIENTATIONS", portrait ? "Portrait" : "LandscapeRight,LandscapeLeft");
  ctx->landscape = portrait ? 0 : 1;
  ctx->orientation_w = portrait ? 720 : 1280;
  ctx->orientation_h = portrait ? 1280 : 720;
  if (game_metadata.orientation_both) {
    SDL_SetHint("SDL_IOS_ORIENTATIONS", is_portrait(game_metadata.orientation_on_startup)
                                            ? "Portrait,LandscapeRight,LandscapeLeft"
                                            : "LandscapeRight,LandscapeLeft,Portrait");
  }
  // The logical size is reset to the orientation size; render_context_create later overwrites it
  // with the real window size.
  ctx->logical_w = ctx->orientation_w.load();
  ctx->logical_h = ctx->orientation_h.load();
}

void render_toggle_orientation(RenderContext* ctx) {
  bool portrait = is_portrait(game_metadata.orientation_current);
  // Anything that isn't "portrait", null included, flips to portrait.
  cvar_set_locked_by_name("game_metadata.orientation_current", portrait ? "landscape" : "portrait");
  render_apply_orientation(ctx);
}

RenderContext* render_context_create(int dev_mode, int a11y_enabled) {
  const bool hd = game_metadata.hd != 0;
  const bool highdpi = hd && game_metadata.highdpi != 0;
  uint32_t flags = engine_cvars.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE;
  if (engine_cvars.borderless) flags |= SDL_WINDOW_BORDERLESS;
  flags |= SDL_WINDOW_HIDDEN;
  if (highdpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;

  // Value-initialisation leaves every pointer null, so fail and render_context_destroy can run on
  // a partly built context.
  auto* ctx = new (std::nothrow) RenderContext{};
  if (!ctx) {
    SDL_OutOfMemory();
    return nullptr;
  }
  // -1 means no tick has run yet.
  ctx->tick_count = -1;
  ctx->global_tick_count = -1;
  ctx->grid_reset_after = RENDER_NO_GRID_RESET;
  ctx->render_queue = msgqueue_create();
  if (!ctx->render_queue) return fail(ctx);
  ctx->event_queue = msgqueue_create();
  if (!ctx->event_queue) return fail(ctx);
  ctx->texture_lock = SDL_CreateMutex();
  if (!ctx->texture_lock) return fail(ctx);

  render_prefer_driver("direct3d12");
  render_prefer_driver("direct3d11");
  render_prefer_driver("opengl");
  SDL_SetHint("SDL_ANDROID_TRAP_BACK_BUTTON", "1");
  SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "1");
  SDL_SetHint("SDL_IOS_HIDE_HOME_INDICATOR", "1");
  render_apply_orientation(ctx);
  ctx->texture_scale = 1.0f;
  ctx->texture_scale_enum = 100;
  ctx->scale = 1.0f;
  SDL_AtomicSet(&ctx->size_changed, 0);
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, scale_quality_hint(game_metadata.scale_quality));

  // The request shrinks to fit display 0 while keeping the aspect ratio. For example, a 1024x768
  // display with 1280x720 gives 1024x576. A 1280x600 display first gives 1280x720, then the height
  // rule gives ratio 0.5625, so 600 high and 1066 wide.
  int req_w = ctx->orientation_w, req_h = ctx->orientation_h;
  SDL_Rect display;
  if (SDL_GetDisplayBounds(0, &display) == 0) {
    if (display.w <= req_w) {
      req_w = display.w;
      req_h = static_cast<int>(static_cast<float>(display.w) /
                               (static_cast<float>(ctx->orientation_w) / static_cast<float>(ctx->orientation_h)));
    }
    if (display.h <= req_h) {
      float ratio = static_cast<float>(req_h) / static_cast<float>(req_w);
      req_h = display.h;
      req_w = static_cast<int>(static_cast<float>(display.h) / ratio);
    }
  }
  SDL_SetHint("SDL_RENDER_LINE_METHOD", "3");
  // The window gets only well-formed UTF-8 (Xlib loses memory on anything else).
  const char* title = game_metadata.gametitle ? game_metadata.gametitle : "";
  // A repaired copy is made only when needed. SDL_CreateWindow keeps its own copy of the title, so
  // the copy is freed right after.
  char* repaired = util_utf8_valid(title) ? nullptr : util_utf8_repair(title);
  ctx->window = SDL_CreateWindow(repaired ? repaired : title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, req_w,
                                 req_h, flags);
  SDL_free(repaired);
  if (!ctx->window) return fail(ctx);
  ctx->window_id = SDL_GetWindowID(ctx->window);
  SDL_GetWindowSize(ctx->window, &ctx->created_w, &ctx->created_h);
  set_window_icon(ctx->window);
  SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
  ctx->renderer = create_renderer(ctx->window);
  if (!ctx->renderer) return fail(ctx);
  if (!engine_cvars.start_headless) SDL_ShowWindow(ctx->window);
  SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 0, 255);
  // The first frame presented is black rather than whatever the window held.
  SDL_RenderClear(ctx->renderer);
  SDL_RenderPresent(ctx->renderer);

  SDL_RendererInfo info{};
  SDL_GetRendererInfo(ctx->renderer, &info);
  // A reported 0 means no limit; 2048 is used in its place for the texture limits only.
  ctx->max_texture_w = info.max_texture_width ? info.max_texture_width : 2048;
  ctx->max_texture_h = info.max_texture_height ? info.max_texture_height : 2048;
  // A renderer that reports no maximum has no limit; glyph pages stay within 1024.
  ctx->glyph_page_w = font_page_side(info.max_texture_width);
  ctx->glyph_page_h = font_page_side(info.max_texture_height);
  int ww = 0, wh = 0;
  SDL_GetWindowSize(ctx->window, &ww, &wh);
  // The logical size follows the window SDL created, not the orientation size.
  ctx->logical_w = ww;
  ctx->logical_h = wh;

  // The placeholder, the font table and the default font are required: without any of them
  // creation fails.
  ctx->placeholder_texture = make_placeholder(ctx->renderer);
  if (!ctx->placeholder_texture) return fail(ctx);
  ctx->white_texture = make_white(ctx->renderer);
  ctx->font_table = font_table_create();
  if (!ctx->font_table) return fail(ctx);
  ctx->default_font = font_load(ctx->renderer, ctx->glyph_page_w, ctx->glyph_page_h, "font.ttf");
  if (!ctx->default_font) return fail(ctx);
  SDL_RenderSetLogicalSize(ctx->renderer, ctx->logical_w, ctx->logical_h);
  SDL_SetRenderDrawBlendMode(ctx->renderer, SDL_BLENDMODE_BLEND);
  ctx->keyboard_focus = 1;
  ctx->mouse_focus = 1;
  // Runs after the logical size is set. If the window or output has no size it stores nothing, and
  // render_w and render_h stay 0 in the log below.
  render_apply_scale(ctx);
  SDL_GameControllerAddMapping(kProControllerMapping);
  ctx->dev_mode = dev_mode;
  ctx->a11y_enabled = a11y_enabled;

  const uint32_t wflags = SDL_GetWindowFlags(ctx->window);
  log_infof("Render", "SDL video backend: %s", SDL_GetCurrentVideoDriver());
  log_infof("Render", "SDL renderer backend: %s", info.name ? info.name : "");
  log_infof("Render", "Window size: %dx%d (requested %dx%d)", ctx->created_w, ctx->created_h, req_w, req_h);
  log_infof("Render", "Fullscreen Desktop mode: %s",
            (wflags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP ? "yes" : "no");
  log_infof("Render", "HD: %s", hd ? "yes" : "no");
  log_infof("Render", "HighDPI: %s", highdpi ? "yes" : "no");
  log_infof("Render", "Max texture size: %dx%d (system reported %dx%d)", ctx->max_texture_w, ctx->max_texture_h,
            info.max_texture_width, info.max_texture_height);
  log_infof("Render", "Logical render size: %dx%d", ctx->logical_w.load(), ctx->logical_h.load());
  log_infof("Render", "Native render size: %dx%d", ctx->render_w.load(), ctx->render_h.load());
  return ctx;
}

bool render_can_release_sdl_objects() { return !x11_errors_display_lost(); }

void render_context_destroy(RenderContext* ctx) {
  if (!ctx) return;
  // Decided once, before anything is freed, so all SDL objects are treated the same way.
  const bool release = render_can_release_sdl_objects();
  // font_load was given the renderer, so fonts and caches are freed while the renderer still
  // exists.
  font_table_destroy(ctx->font_table);
  ctx->font_table = nullptr;
  texcache_destroy(ctx->texture_table);
  ctx->texture_table = nullptr;
  cursorcache_destroy(ctx->cursor_table);
  ctx->cursor_table = nullptr;
  font_free(ctx->default_font);
  if (release) {
    if (ctx->placeholder_texture) SDL_DestroyTexture(ctx->placeholder_texture);
    if (ctx->capture_texture) SDL_DestroyTexture(ctx->capture_texture);
    if (ctx->renderer) SDL_DestroyRenderer(ctx->renderer);
    if (ctx->window) SDL_DestroyWindow(ctx->window);
  }
  msgbuf_release(ctx->kept_buffer);
  ctx->kept_buffer = nullptr;
  msgqueue_release(ctx->render_queue);
  shot_order_forget_unclaimed();  // the screenshots of the buffers never run
  msgqueue_release(ctx->event_queue);
  // Null when creation failed before the mutex was made.
  if (ctx->texture_lock) SDL_DestroyMutex(ctx->texture_lock);
  delete ctx;
}

void render_queue_push(RenderContext* ctx, MessageBuffer* buf) {
  // The screenshots asked for in the buffer take its number before the main thread can see it.
  shot_order_seal(ctx->buffers_pushed.load(std::memory_order_relaxed) + 1);
  ctx->buffers_pushed.fetch_add(1, std::memory_order_release);
  msgqueue_push(ctx->render_queue, buf);
}

MessageBuffer* render_queue_pop(RenderContext* ctx) {
  MessageBuffer* buf = msgqueue_pop(ctx->render_queue);
  if (!buf) return nullptr;
  // Counts from 1 in push order, matching the numbers given in render_queue_push.
  const uint64_t taken = ++ctx->buffers_popped;
  uint64_t reset_after = ctx->grid_reset_after.load(std::memory_order_acquire);
  // For example, a boot noted after 5 pushes stores 5. Buffers 1 to 5 keep the grid; buffer 6
  // clears grid_set before it is returned, so it draws from no grid.
  if (reset_after != RENDER_NO_GRID_RESET && taken > reset_after) {
    ctx->grid_set = 0;
    // A boot noted meanwhile keeps its own reset for a later buffer.
    ctx->grid_reset_after.compare_exchange_strong(reset_after, RENDER_NO_GRID_RESET, std::memory_order_acq_rel);
  }
  return buf;
}

void render_note_boot(RenderContext* ctx) {
  // A second boot before the main thread reaches the first replaces the first boot's mark with the
  // newer count.
  ctx->grid_reset_after.store(ctx->buffers_pushed.load(std::memory_order_acquire), std::memory_order_release);
}

bool render_grid_set_since_boot(const RenderContext* ctx) {
  // False while a reset is pending, because the buffers written since the boot haven't been taken
  // yet.
  return ctx->grid_set == 1 && ctx->grid_reset_after.load(std::memory_order_acquire) == RENDER_NO_GRID_RESET;
}
