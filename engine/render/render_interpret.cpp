// The render command interpreter: the top-level loop, window and settings
// commands, render passes and screenshots.
#include "engine/render/render_interpret.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/shot_order.h"
#include "engine/core/vfs.h"
#include "engine/render/image.h"
#include "engine/render/render_context.h"
#include "engine/render/render_draw.h"
#include "engine/render/screenshot_save.h"
#include "engine/render/texcache.h"
#include "engine/services/ffi_register.h"

// The OPENURL command calls through this pointer, and skips the call when it is null or the URL is
// empty.
int (*render_open_url)(const char* url) = SDL_OpenURL;

namespace {

// Render targets and pixel arrays are never larger than this on a side.
constexpr int32_t kMaxTargetSide = 16384;

// Shorthands for field indexes looked up by command or pass and field name, as in f[OPF(SET_GRID,
// "origin_x")].
#define OPF(op, name) RENDER_OP_FIELD(op, name)
#define PASSF(name) RENDER_PASS_FIELD(name)

// The state of one render_interpret call. execute, render_passes, run_primitives and draw_a11ys
// all advance the one cursor, so each must read every record it meets, even one it does not act
// on, or the next word is misread.
struct Interp {
  RenderContext* ctx;
  SDL_Renderer* renderer;
  RenderCursor cur;
  // Set for a superseded buffer: its passes still fill named targets but draw nothing to the
  // screen.
  bool skip_draw;
  // Set when the kept buffer is run again. Then only commands whose op_replay entry is nonzero are
  // executed; passes and accessibility records are always read.
  bool replay;
};

// Layouts by code, built once from the lists.
struct CodeTables {
  // Indexed by op code. A null layout marks a code that is not a command, and render_interpret
  // stops at such a code.
  const char* op_layout[RENDER_OP_MAX + 1];
  int8_t op_replay[RENDER_OP_MAX + 1];
  // Indexed by primitive code 0..18, matching the range check in run_primitives.
  const char* prim_layout[19];
  // Filled at compile time by expanding the X-macro lists, so every code a list names gets its
  // layout and replay flag.
  constexpr CodeTables() : op_layout(), op_replay(), prim_layout() {
#define RENDER_X_OP(name, code, layout, names, rep) op_layout[code] = layout, op_replay[code] = rep;
    RENDER_OP_LIST(RENDER_X_OP)
#undef RENDER_X_OP
#define RENDER_X_PRIM(name, code, layout, names) prim_layout[code] = layout;
    RENDER_PRIM_LIST(RENDER_X_PRIM)
#undef RENDER_X_PRIM
  }
};
constexpr CodeTables kCodes;

// A texture size the game may ask for: positive, each side and the area within the caps.
bool positive_size(int32_t w, int32_t h, int32_t cap) {
  // The area is taken in 64 bits, so a 16384 x 16384 request (268435456 pixels) cannot overflow
  // before it is compared with IMAGE_MAX_PIXELS.
  return w > 0 && h > 0 && w <= cap && h <= cap && int64_t{w} * h <= IMAGE_MAX_PIXELS;
}

void centre_window(SDL_Window* w) {
  // A negative index (SDL's failure value) falls back to the first display.
  int display = SDL_GetWindowDisplayIndex(w);
  if (display < 0) display = 0;
  SDL_SetWindowPosition(w, SDL_WINDOWPOS_CENTERED_DISPLAY(display), SDL_WINDOWPOS_CENTERED_DISPLAY(display));
}

float snap_window_scale(float scale) {
  // Scales from largest to smallest; the first step not above the request wins. For example, 1.9
  // gives 1.75, 0.3 gives 0.25, and anything under 0.25 gives 0.1.
  static const float steps[] = {4.0f, 3.0f, 2.5f, 2.0f, 1.75f, 1.5f, 1.25f, 1.0f, 0.75f, 0.5f, 0.25f};
  // NaN fails scale == scale and is treated like any scale of 4 or more.
  if (!(scale == scale) || scale >= 4.0f) return 4.0f;
  for (float s : steps)
    if (scale >= s) return s;
  return 0.1f;
}

// The window is always 1280 * scale wide, and its height follows the aspect. For example, aspect
// 16:9 gives 1280 / 16 * 9 = 720 rows, so scale 1.5 makes 1920 x 1080. The division is an integer
// one, so 1280 / 7 gives 182 before it is multiplied.
void set_window_scale(Interp& in, const RenderField* f) {
  RenderContext* ctx = in.ctx;
  const int32_t aw = f[OPF(SET_WINDOW_SCALE, "aspect_w")].i(), ah = f[OPF(SET_WINDOW_SCALE, "aspect_h")].i();
  // Rejecting zero here also keeps the division on the next lines from dividing by zero.
  if (aw <= 0 || ah <= 0) return;
  const float snap = snap_window_scale(f[OPF(SET_WINDOW_SCALE, "scale")].f());
  const int64_t base_h = int64_t{1280 / aw} * ah;
  const int64_t w = static_cast<int64_t>(snap * 1280.0f);
  const int64_t h = static_cast<int64_t>(static_cast<double>(base_h) * snap);
  // An aspect so extreme that the window would be empty or enormous is ignored.
  if (w <= 0 || h <= 0 || h > kMaxTargetSide) return;
  SDL_SetWindowSize(ctx->window, static_cast<int>(w), static_cast<int>(h));
  centre_window(ctx->window);
  render_apply_scale(ctx);
}

// Writes RGBA bytes into a cached texture under the given name. A texture of the same size is
// reused and only updated; one of another size is destroyed and a new static texture is made at
// the requested size.
void upload_pixel_array(Interp& in, const RenderField* f) {
  RenderContext* ctx = in.ctx;
  const RenderField& name = f[OPF(UPLOAD_PIXEL_ARRAY, "name")];
  const RenderField& pixels = f[OPF(UPLOAD_PIXEL_ARRAY, "pixels")];
  const int32_t w = f[OPF(UPLOAD_PIXEL_ARRAY, "w")].i(), h = f[OPF(UPLOAD_PIXEL_ARRAY, "h")].i();
  if (!name.s || name.n == 0 || !pixels.s || !positive_size(w, h, kMaxTargetSide)) return;
  // The payload must be exactly w * h * 4 bytes, with the product taken in 64 bits. For example, 2
  // x 3 needs 24 bytes; 23 or 25 bytes drops the command.
  if (uint64_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * 4 != pixels.n) return;
  TextureCacheEntry* e = texcache_find_or_insert(ctx, name.s);
  if (!e) return;
  if (e->texture && (e->width != w || e->height != h)) {
    SDL_DestroyTexture(e->texture);
    // The entry is emptied before recreation, so a failed SDL_CreateTexture below leaves it with
    // no texture rather than a destroyed one.
    texcache_set(ctx, e, nullptr, 0, 0);
  }
  if (!e->texture) {
    SDL_Texture* t = SDL_CreateTexture(in.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!t) return;
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    texcache_set(ctx, e, t, w, h);
  }
  // The pitch is w * 4 because each ABGR8888 pixel is four bytes.
  SDL_UpdateTexture(e->texture, nullptr, pixels.s, w * 4);
}

void set_system_cursor(Interp& in, const char* name) {
  static const struct {
    const char* name;
    int id;
  } kCursors[] = {{"arrow", 0}, {"ibeam", 1}, {"wait", 2}, {"hand", 11}};
  // A null or unknown name leaves the current cursor unchanged.
  if (!name) return;
  for (const auto& c : kCursors) {
    if (std::strcmp(c.name, name) == 0) {
      SDL_SetCursor(cursorcache_system_cursor(in.ctx, c.id));
      return;
    }
  }
}

void set_mouse_grab(Interp& in, int32_t mode) {
  // Rate-limits the error for bad modes across all calls.
  static int limiter = 0;
  switch (mode) {
    // Mode 0 releases both the grab and relative mode. Mode 1 confines the pointer to the window
    // without relative motion. Mode 2 uses relative motion with the window grab turned off.
    case 0:
      SDL_SetRelativeMouseMode(SDL_FALSE);
      if (in.ctx->window) SDL_SetWindowGrab(in.ctx->window, SDL_FALSE);
      break;
    case 1:
      SDL_SetRelativeMouseMode(SDL_FALSE);
      if (in.ctx->window) SDL_SetWindowGrab(in.ctx->window, SDL_TRUE);
      break;
    case 2:
      if (in.ctx->window) SDL_SetWindowGrab(in.ctx->window, SDL_FALSE);
      SDL_SetRelativeMouseMode(SDL_TRUE);
      break;
    default:
      log_limitedf(&limiter, "Engine", LOG_ERROR, "App tried to set an invalid mouse grab value of %d, ignoring",
                   mode);
      break;
  }
}

void move_to_next_display(RenderContext* ctx) {
  // Wraps to display 0 after the last one. An error index of -1 also lands on 0.
  int next = SDL_GetWindowDisplayIndex(ctx->window) + 1;
  if (next >= SDL_GetNumVideoDisplays()) next = 0;
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(next, &mode) == 0) {
    int w = 0, h = 0;
    SDL_GetWindowSize(ctx->window, &w, &h);
    // A window larger than the target display's current mode is shrunk to that mode before it is
    // centred there.
    if (w > mode.w || h > mode.h) SDL_SetWindowSize(ctx->window, mode.w, mode.h);
  }
  SDL_SetWindowPosition(ctx->window, SDL_WINDOWPOS_CENTERED_DISPLAY(next), SDL_WINDOWPOS_CENTERED_DISPLAY(next));
  render_apply_scale(ctx);
}

void set_locked_int(const char* name, int32_t value) {
  // 16 bytes hold any int32 in decimal ("-2147483648" is 11 characters plus the terminator). The
  // cvar setter takes text, hence the formatting.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  cvar_set_locked_by_name(name, text);
}

// Reads a rectangle of the last capture back and hands it to a worker, which
// recolours it and saves it as PNG. False when nothing was handed over.
bool take_screenshot(Interp& in, const RenderField* f, std::string_view name, uint64_t ticket) {
  RenderContext* ctx = in.ctx;
  const char* path = name.data();
  if (!ctx->capture_texture || !ctx->grid_set) {
    log_warnf("Render", "Screenshot '%s' was not saved: nothing has been captured yet", path);
    return false;
  }
  const float s = ctx->scale;
  const float x = f[OPF(DRAW_SCREENSHOT, "x")].f(), y = f[OPF(DRAW_SCREENSHOT, "y")].f();
  const float w = f[OPF(DRAW_SCREENSHOT, "w")].f(), h = f[OPF(DRAW_SCREENSHOT, "h")].f();
  // Game coordinates run upward from the grid origin, so the row is origin_y - y. A negative w or
  // a positive h moves the left or top edge, so the rectangle is the same whichever way its size
  // points.
  const float xl = x + static_cast<float>(ctx->origin_x), yt = static_cast<float>(ctx->origin_y) - y;
  // For example, with scale 2, origin (0, 720), no offset and x=10, y=20, w=100, h=50: xl=10,
  // yt=700, left=20, top=1300, and the rectangle spans 20..220 by 1300..1400 before clipping.
  const float left = (w < 0 ? xl + w : xl) * s + static_cast<float>(ctx->offset_x);
  const float top = (h > 0 ? yt - h : yt) * s + static_cast<float>(ctx->offset_y);
  // Clipped to the capture in whole pixels.
  int64_t x0 = render_f2i(left), y0 = render_f2i(top);
  int64_t x1 = x0 + render_f2i(std::fabs(w) * s), y1 = y0 + render_f2i(std::fabs(h) * s);
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > ctx->capture_w) x1 = ctx->capture_w;
  if (y1 > ctx->capture_h) y1 = ctx->capture_h;
  // A rectangle wholly outside the capture, or one of zero size, saves nothing.
  if (x1 <= x0 || y1 <= y0) return false;
  const SDL_Rect rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
  const char* game_dir = ffi_registry_game_dir();
  if (!game_dir) {
    log_errorf("Render", "Screenshot '%s' was not saved: there is no game directory", path);
    return false;
  }
  // Only the read-back happens here; encoding and writing leave the frame.
  if (screenshot_admit(rect.w, rect.h, name) != ScreenshotAdmit::admitted) return false;
  auto* pixels = static_cast<uint8_t*>(SDL_malloc(uint64_t(rect.w) * uint64_t(rect.h) * 4));
  const bool read = pixels && SDL_SetRenderTarget(in.renderer, ctx->capture_texture) == 0 &&
                    SDL_RenderReadPixels(in.renderer, &rect, SDL_PIXELFORMAT_ABGR8888, pixels, rect.w * 4) == 0;
  // The target goes back to the screen whether or not the read worked.
  SDL_SetRenderTarget(in.renderer, nullptr);
  if (!read) {
    log_errorf("Render", "Screenshot '%s' was not saved: its pixels could not be read (%s)", path,
               pixels ? SDL_GetError() : "out of memory");
    SDL_free(pixels);
    screenshot_cancel(rect.w, rect.h);
    return false;
  }
  const int32_t a = f[OPF(DRAW_SCREENSHOT, "a")].i();
  // Recolouring is asked for only when alpha is not 255. The channels pass through
  // render_clamp_channel before they are narrowed to bytes.
  ScreenshotRecolour colour{a != 255, f[OPF(DRAW_SCREENSHOT, "tolerance")].i(),
                            render_clamp_channel(f[OPF(DRAW_SCREENSHOT, "r")].i()),
                            render_clamp_channel(f[OPF(DRAW_SCREENSHOT, "g")].i()),
                            render_clamp_channel(f[OPF(DRAW_SCREENSHOT, "b")].i()),
                            static_cast<uint8_t>(render_clamp_channel(a))};
  // On this path the pixel buffer is not freed here; it goes to screenshot_save with the claim's
  // ticket.
  screenshot_save(pixels, rect.w, rect.h, colour, game_dir, name, ticket);
  return true;
}

// A screenshot record: its place among the game's file operations is claimed
// first (the buffer being run is the one popped last), and one the game has
// made needless since (by replacing or deleting its file) is not taken.
void draw_screenshot(Interp& in, const RenderField* f) {
  // A null path ends the record before any claim is made.
  const char* path = f[OPF(DRAW_SCREENSHOT, "path")].s;
  if (!path) return;
  const std::string_view name(path, f[OPF(DRAW_SCREENSHOT, "path")].n);
  const ShotClaim claim = shot_order_claim(in.ctx->buffers_popped, ffi_registry_game_dir(), name.data(), name.size());
  // Every path that hands nothing to screenshot_save, whether cancelled, empty path or a failed
  // take, reaches shot_order_finish with the ticket.
  if (claim.cancelled) {
    shot_order_note_needless(path, "not taken");
  } else if (*path && take_screenshot(in, f, name, claim.ticket)) {
    return;
  }
  shot_order_finish(claim.ticket);
}

// The capture texture at the canvas's current size, made or re-made as needed.
bool ensure_capture(RenderContext* ctx, SDL_Renderer* renderer) {
  // The capture is remade only when the canvas size changes. On failure, the zeroed fields make
  // take_screenshot see that nothing has been captured.
  const int32_t w = ctx->render_w, h = ctx->render_h;
  if (ctx->capture_texture && ctx->capture_w == w && ctx->capture_h == h) return true;
  if (ctx->capture_texture) SDL_DestroyTexture(ctx->capture_texture);
  ctx->capture_texture = nullptr;
  ctx->capture_w = ctx->capture_h = 0;
  if (!positive_size(w, h, kMaxTargetSide)) return false;
  ctx->capture_texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, w, h);
  if (!ctx->capture_texture) return false;
  ctx->capture_w = w;
  ctx->capture_h = h;
  return true;
}

// The texture of a named render target at the pass's size, or null.
SDL_Texture* prepare_target(RenderContext* ctx, SDL_Renderer* renderer, const char* name, int32_t width,
                            int32_t height, SDL_Texture** current) {
  // A target's pixel size is its logical size times the current scale. For example, 100 x 50 at
  // scale 2 is 200 x 100. A cached texture is reused only if it is a target of exactly that size.
  TextureCacheEntry* e = texcache_find_or_insert(ctx, name);
  if (!e) return nullptr;
  const float s = ctx->scale;
  const int32_t w = render_f2i(static_cast<float>(width) * s), h = render_f2i(static_cast<float>(height) * s);
  if (e->texture && e->is_target && e->width == w && e->height == h) return e->texture;
  if (e->texture) {
    // A texture still bound is unbound before it is destroyed, and current is cleared, so
    // render_passes does not later skip switching to a new texture it believes is already set.
    if (*current == e->texture) {
      SDL_SetRenderTarget(renderer, nullptr);
      *current = nullptr;
    }
    SDL_DestroyTexture(e->texture);
    texcache_set(ctx, e, nullptr, 0, 0);
  }
  if (!positive_size(w, h, kMaxTargetSide)) return nullptr;
  SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, w, h);
  if (!t) return nullptr;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  e->is_target = 1;
  e->creation_scale = s;
  texcache_set(ctx, e, t, w, h);
  return t;
}

// Reads the primitives of one pass up to its end record, drawing them unless skipped.
bool run_primitives(Interp& in, const RenderPassView& view, bool skip) {
  // Returns true at the pass's end record. It returns false when a record overruns or the buffer
  // ends first, and render_passes then stops. Skipped passes still read every record, so the
  // cursor stays aligned.
  RenderField f[RENDER_MAX_FIELDS];
  uint32_t word = 0;
  while (render_cursor_more(in.cur)) {
    render_read_word(in.cur, &word);
    const int32_t code = static_cast<int32_t>(word);
    if (code == RENDER_PRIM_END_PASS) return true;
    if (code < 0 || code > 18 || !kCodes.prim_layout[code]) continue;  // skipped one word at a time
    if (!render_read_record(in.cur, kCodes.prim_layout[code], f)) return false;
    if (skip) continue;
    switch (code) {
      case RENDER_PRIM_SOLID: render_draw_solid(view, f, false); break;
      case RENDER_PRIM_BORDER: render_draw_solid(view, f, true); break;
      case RENDER_PRIM_LINE: render_draw_line(view, f); break;
      case RENDER_PRIM_SPRITE: render_draw_sprite(view, f); break;
      case RENDER_PRIM_LABEL: render_draw_label(view, f); break;
      case RENDER_PRIM_TRIANGLE: render_draw_triangle(view, f); break;
      default: break;
    }
  }
  return false;
}

// Runs pass_count pass records, each followed by its primitives. When capture is set, the last
// pass runs twice: first into the capture texture, then from its start again for its own target.
// Superseded buffers draw only into named targets.
void render_passes(Interp& in, const RenderField* head) {
  RenderContext* ctx = in.ctx;
  SDL_Renderer* renderer = in.renderer;
  const int32_t pass_count = head[OPF(RENDER_PASSES, "pass_count")].i();
  bool capture = head[OPF(RENDER_PASSES, "capture")].i() != 0;
  SDL_Texture* current = nullptr;  // the screen
  RenderField p[RENDER_MAX_FIELDS];
  int32_t i = 0;
  while (i < pass_count && render_cursor_more(in.cur)) {
    // Each pass starts from the grid origin; switching to a new target replaces it below.
    ctx->origin_x = ctx->grid_x;
    ctx->origin_y = ctx->grid_y;
    const uint64_t pass_start = in.cur.pos;
    if (!render_read_record(in.cur, RENDER_PASS_LAYOUT, p)) break;
    const RenderField& name = p[PASSF("target")];
    const int32_t width = p[PASSF("width")].i(), height = p[PASSF("height")].i();
    bool capture_pass = capture && i == pass_count - 1;
    // Without a capture texture the last pass is drawn once, normally.
    if (capture_pass && !ensure_capture(ctx, renderer)) capture = capture_pass = false;
    SDL_Texture* target = nullptr;
    bool usable = true;
    if (capture_pass) {
      target = ctx->capture_texture;
    } else if (name.s && std::memchr(name.s, 0, name.n)) {
      // A name cut at a NUL byte would draw into another target.
      static int nul_names = 0;
      log_limitedf(&nul_names, "Render", LOG_WARN, "A render target name holds a NUL byte; its pass is not drawn");
      usable = false;
    } else if (name.s) {
      target = renderer ? prepare_target(ctx, renderer, name.s, width, height, &current) : nullptr;
      // A target that cannot be made skips its pass rather than drawing onto the screen.
      usable = target != nullptr;
    }
    const bool on_screen = target == nullptr;
    bool skip = !usable || (in.skip_draw && on_screen && !capture_pass);
    // The target is switched only when it differs from the bound one. On a switch the origin is
    // measured in the target's own size: a centred grid puts it at the middle (200 x 100 gives
    // 100, 50), otherwise at grid_x and the top row.
    if (usable && target != current) {
      if (SDL_SetRenderTarget(renderer, target) != 0) {
        // A target that cannot be set is not drawn, least of all onto the screen.
        skip = true;
      } else {
        current = target;
        ctx->origin_x = ctx->grid_centred ? width / 2 : ctx->grid_x;
        ctx->origin_y = ctx->grid_centred ? height / 2 : height;
      }
    }
    if (!skip && renderer) {
      const uint8_t cr = static_cast<uint8_t>(p[PASSF("clear_r")].i()), cg = static_cast<uint8_t>(p[PASSF("clear_g")].i());
      const uint8_t cb = static_cast<uint8_t>(p[PASSF("clear_b")].i()), ca = static_cast<uint8_t>(p[PASSF("clear_a")].i());
      // The screen and the capture are always cleared; named targets are cleared only when the
      // pass asks. A screen clear is recorded so that render_frame, which clears after the buffer
      // with this colour when no pass did, does not clear again.
      if (on_screen || capture_pass || p[PASSF("clear")].i() != 0) {
        SDL_SetRenderDrawColor(renderer, cr, cg, cb, ca);
        SDL_RenderClear(renderer);
      }
      if (on_screen) {
        ctx->screen_uncleared = 0;
        ctx->clear_r = cr, ctx->clear_g = cg, ctx->clear_b = cb;
      }
    }
    // Letterbox offsets apply only to unnamed targets; named targets start at their own corner.
    RenderPassView view{ctx,
                        renderer,
                        ctx->scale,
                        name.s ? 0.0f : static_cast<float>(ctx->offset_x),
                        name.s ? 0.0f : static_cast<float>(ctx->offset_y),
                        static_cast<float>(ctx->origin_x),
                        static_cast<float>(ctx->origin_y),
                        ctx->grid_set != 0,
                        on_screen,
                        current};
    // Without a renderer the records are still read so the cursor moves on.
    if (!run_primitives(in, view, skip || !renderer)) break;
    if (capture_pass) {
      // The same pass again, now for the screen.
      in.cur.pos = pass_start;
      capture = false;
      continue;
    }
    ++i;
  }
  // Leaves the screen bound for later commands, with the origin in logical units: half the logical
  // height for a centred grid, otherwise the full height.
  if (current != nullptr) {
    SDL_SetRenderTarget(renderer, nullptr);
    ctx->origin_x = ctx->grid_x;
    ctx->origin_y = ctx->grid_centred ? ctx->logical_h / 2 : ctx->logical_h.load();
  }
}

void draw_a11ys(Interp& in, const RenderField* head) {
  // The first field holds the node count. The nodes are read so the cursor passes them; reading
  // stops at the first overrun.
  const int32_t n = head[0].i();
  RenderField node[RENDER_MAX_FIELDS];
  for (int32_t k = 0; k < n && render_cursor_more(in.cur); ++k)
    if (!render_read_record(in.cur, RENDER_A11Y_NODE_LAYOUT, node)) return;
}

void draw_letterbox(RenderContext* ctx, SDL_Renderer* renderer) {
  SDL_Rect bars[4];
  // Up to four bars. They are filled black with blending off, so they cover whatever was drawn
  // beneath.
  int n = render_letterbox_bars(ctx, bars);
  if (n == 0 || !renderer) return;
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  SDL_RenderFillRects(renderer, bars, n);
}

// Executes one top-level command whose fields are read; false ends the buffer.
void execute(Interp& in, int32_t op, const RenderField* f) {
  RenderContext* ctx = in.ctx;
  SDL_Window* window = ctx->window;
  switch (op) {
    case RENDER_OP_DRAW_SCREENSHOT:
      if (in.renderer) draw_screenshot(in, f);
      break;
    case RENDER_OP_SET_GRID: {
      ctx->grid_x = render_f2i(f[OPF(SET_GRID, "origin_x")].f());
      ctx->grid_y = render_f2i(f[OPF(SET_GRID, "origin_y")].f());
      // The grid counts as centred when its y origin is 360 in landscape or 640 in portrait;
      // render_passes then places each target's origin at its middle.
      ctx->grid_centred = ctx->grid_y == (ctx->landscape ? 360 : 640) ? 1 : 0;
      ctx->grid_set = 1;
      // Raises the flag so that code reading size_changed sees the new grid.
      SDL_AtomicSet(&ctx->size_changed, 1);
      break;
    }
    case RENDER_OP_UNLOAD_SPRITE: {
      const RenderField& path = f[0];
      if (!path.s || path.n == 0) break;
      // The entry stays in the cache, emptied of its texture.
      if (TextureCacheEntry* e = texcache_find_or_insert(ctx, path.s)) {
        if (e->texture) {
          SDL_DestroyTexture(e->texture);
          texcache_set(ctx, e, nullptr, 0, 0);
        }
      }
      break;
    }
    case RENDER_OP_TOGGLE_CURSOR:
      SDL_ShowCursor(f[0].i() != 0 ? SDL_ENABLE : SDL_DISABLE);
      break;
    case RENDER_OP_TOGGLE_FULLSCREEN:
      if (window) SDL_SetWindowFullscreen(window, f[0].i() != 0 ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      break;
    case RENDER_OP_SET_WINDOW_SCALE:
      if (window) set_window_scale(in, f);
      break;
    case RENDER_OP_UPLOAD_PIXEL_ARRAY:
      if (in.renderer) upload_pixel_array(in, f);
      break;
    case RENDER_OP_OPENURL:
      if (f[0].s && *f[0].s && render_open_url) render_open_url(f[0].s);
      break;
    case RENDER_OP_SET_CURSOR:
      SDL_SetCursor(f[0].s ? cursorcache_image_cursor(ctx, f[0].s, f[1].i(), f[2].i()) : SDL_GetDefaultCursor());
      break;
    case RENDER_OP_SET_SYSTEM_CURSOR:
      set_system_cursor(in, f[0].s);
      break;
    case RENDER_OP_SET_MOUSE_GRAB:
      set_mouse_grab(in, f[0].i());
      break;
    case RENDER_OP_SET_WINDOW_TITLE:
      if (window && f[0].s) SDL_SetWindowTitle(window, f[0].s);
      break;
    case RENDER_OP_MOVE_WINDOW_TO_NEXT_DISPLAY:
      if (window) move_to_next_display(ctx);
      break;
    case RENDER_OP_MAXIMIZE_WINDOW:
      if (window) {
        SDL_MaximizeWindow(window);
        render_apply_scale(ctx);
      }
      break;
    case RENDER_OP_TOGGLE_ORIENTATION:
      if (window) {
        render_toggle_orientation(ctx);
        SDL_SetWindowSize(window, ctx->orientation_w, ctx->orientation_h);
        centre_window(window);
        render_apply_scale(ctx);
      }
      break;
    case RENDER_OP_TOGGLE_ORIENTATION_NO_RESIZE:
      if (window) {
        render_toggle_orientation(ctx);
        render_apply_scale(ctx);
      }
      break;
    case RENDER_OP_SET_SCALE_QUALITY:
      if (window) {
        // The value is read back from game_metadata after the locked set, so the hint follows what
        // was stored. Values other than 1 and 2 become "0". SDL reads this hint when a texture is
        // created, so textures that already exist keep their filtering.
        set_locked_int("game_metadata.scale_quality", f[0].i());
        const int32_t q = game_metadata.scale_quality;
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, q == 1 ? "1" : q == 2 ? "2" : "0");
      }
      break;
    case RENDER_OP_SET_HD_MAX_SCALE:
      if (window) {
        set_locked_int("game_metadata.hd_max_scale", f[0].i());
        render_apply_scale(ctx);
      }
      break;
    case RENDER_OP_TOGGLE_HD_LETTERBOX:
      if (window) {
        // Toggles by writing the opposite of the current flag as text, then rescales.
        cvar_set_locked_by_name("game_metadata.hd_letterbox", game_metadata.hd_letterbox ? "false" : "true");
        render_apply_scale(ctx);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void render_interpret(RenderContext* ctx, MessageBuffer* buf, int skip_draw, int replay) {
  if (!ctx) return;
  // Counted on every call, even with no buffer.
  ++ctx->draw_serial;
  Interp in{ctx, ctx->renderer, render_cursor_open(buf), skip_draw != 0, replay != 0};
  bool bars = true;
  if (buf) {
    // The 8 header bytes are skipped. A buffer shorter than that sets the cursor's error before
    // any command is read.
    in.cur.pos += 8;  // the time stamp and the mark
    if (in.cur.pos > in.cur.length) in.cur.error = true;
    RenderField f[RENDER_MAX_FIELDS];
    uint32_t word = 0;
    while (render_cursor_more(in.cur)) {
      render_read_word(in.cur, &word);
      const int32_t op = static_cast<int32_t>(word);
      if (op == RENDER_OP_NOP) continue;
      if (op < 0 || op > RENDER_OP_MAX || !kCodes.op_layout[op]) {
        // An unknown code also suppresses the letterbox bars, while an overrun below still draws
        // them.
        bars = false;  // not a command: the rest of the buffer is ignored
        break;
      }
      if (!render_read_record(in.cur, kCodes.op_layout[op], f)) break;  // overran: not acted on
      if (op == RENDER_OP_RENDER_PASSES) {
        render_passes(in, f);
      } else if (op == RENDER_OP_DRAW_A11YS) {
        draw_a11ys(in, f);
      } else if (!in.replay || kCodes.op_replay[op]) {
        execute(in, op, f);
      }
    }
    render_cursor_close(in.cur, buf);
  }
  // The bars are drawn last, over every pass; with no buffer at all they are still drawn when the
  // letterbox is on.
  if (bars && game_metadata.hd_letterbox) draw_letterbox(ctx, in.renderer);
}
