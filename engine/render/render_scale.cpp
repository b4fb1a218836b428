// Scale and letterbox: how the logical canvas maps onto the window's output.
#include <cmath>

#include "engine/core/metadata.h"
#include "engine/render/render_context.h"

namespace {

// Buckets a scale factor down to the class at or below it, e.g. 1.6 gives 150; NaN fails every
// comparison and lands on 400.
int32_t hd_class_of(float f) {
  if (f < 1.25f) return 100;
  if (f < 1.5f) return 125;
  if (f < 1.75f) return 150;
  if (f < 2.0f) return 175;
  if (f < 2.5f) return 200;
  if (f < 3.0f) return 250;
  if (f < 4.0f) return 300;
  return 400;  // also NaN
}

// Gives the factor a cap class stands for; a cap of 400 or any unlisted value leaves f unchanged.
float cap_scale(int32_t cap, float f) {
  switch (cap) {
    case 100: return 1.0f;
    case 125: return 1.25f;
    case 150: return 1.5f;
    case 175: return 1.75f;
    case 200: return 2.0f;
    case 250: return 2.5f;
    case 300: return 3.0f;
    default: return f;
  }
}

// Rounds an arbitrary class down to the nearest listed bucket, e.g. 220 gives 200 and anything
// below 125 gives 100.
int32_t snap_class(int32_t c) {
  if (c < 125) return 100;
  if (c < 150) return 125;
  if (c < 175) return 150;
  if (c < 200) return 175;
  if (c < 250) return 200;
  if (c < 300) return 250;
  if (c < 400) return 300;
  return 400;
}

// v == v is false only for NaN, which yields 0; other values are clamped to the int32 range and
// truncated toward zero.
int32_t sat_int(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// fit is the smaller output-to-base ratio, so the whole canvas fits; dividing by density turns it
// into window points. Example: base 1280x720, window 1280x720, output 2560x1440 gives fit 2,
// density 2, f 1, class 100, both scales 2, hd_class snap_class(200) = 200 and offsets 0.
void render_compute_scale_for(RenderScaleInfo* out, int32_t base_w, int32_t base_h, int32_t window_w,
                              int32_t window_h, int32_t output_w, int32_t output_h, int32_t hd_max_scale) {
  RenderScaleInfo& s = *out;
  s = RenderScaleInfo{};
  s.window_w = window_w, s.window_h = window_h;
  s.base_w = base_w, s.base_h = base_h;
  s.output_w = output_w, s.output_h = output_h;
  s.fit_x = static_cast<float>(output_w) / static_cast<float>(base_w);
  s.fit_y = static_cast<float>(output_h) / static_cast<float>(base_h);
  s.density = static_cast<float>(output_w) / static_cast<float>(window_w);
  s.fit = std::fmin(s.fit_x, s.fit_y);
  const float f = s.fit / s.density;
  const int32_t cls = hd_class_of(f);
  float fc = f;
  // Capping applies only for a nonzero cap below the class, e.g. f 2.2 (class 200) with cap 150
  // gives fc 1.5.
  if (hd_max_scale != 0 && cls > hd_max_scale) fc = cap_scale(hd_max_scale, f);
  s.capped_scale = fc * s.density;
  s.uncapped_scale = f * s.density;
  // The point-based class is multiplied by density and re-bucketed, so the result describes output
  // pixels.
  s.hd_class = snap_class(sat_int(static_cast<float>(cls) * s.density));
  const float uw = s.uncapped_scale * static_cast<float>(base_w), uh = s.uncapped_scale * static_cast<float>(base_h);
  const float cw = s.capped_scale * static_cast<float>(base_w), ch = s.capped_scale * static_cast<float>(base_h);
  // Centres the scaled canvas in the output; the offset is negative when the canvas is wider than
  // the output.
  s.uncapped_offset_x = sat_int(static_cast<double>(static_cast<float>(output_w) - uw) * 0.5);
  s.uncapped_offset_y = sat_int(static_cast<double>(static_cast<float>(output_h) - uh) * 0.5);
  s.capped_offset_x = sat_int(static_cast<double>(static_cast<float>(output_w) - cw) * 0.5);
  s.capped_offset_y = sat_int(static_cast<double>(static_cast<float>(output_h) - ch) * 0.5);
  s.base_w_f = static_cast<float>(base_w);
  s.base_h_f = static_cast<float>(base_h);
}

// Returns false and leaves out untouched when the window or renderer is missing or the output size
// query fails.
bool render_compute_scale(RenderScaleInfo* out, RenderContext* ctx) {
  if (!ctx->window || !ctx->renderer) return false;
  int ww = 0, wh = 0, ow = 0, oh = 0;
  SDL_GetWindowSize(ctx->window, &ww, &wh);
  if (SDL_GetRendererOutputSize(ctx->renderer, &ow, &oh) != 0) return false;
  // A minimised or not yet sized window has nothing to scale to.
  if (ww <= 0 || wh <= 0 || ow <= 0 || oh <= 0) return false;
  render_compute_scale_for(out, ctx->orientation_w, ctx->orientation_h, ww, wh, ow, oh, game_metadata.hd_max_scale);
  return true;
}

// In hd mode the logical size is the output in pixels, and the canvas is placed through scale and
// offsets. Otherwise the logical size is the base and SDL does the scaling, with scale 1 and
// offset 0. The allscreen fields always take the uncapped values.
void render_apply_scale(RenderContext* ctx) {
  RenderScaleInfo s;
  if (!render_compute_scale(&s, ctx)) return;
  ctx->allscreen_width_px = s.output_w;
  ctx->allscreen_height_px = s.output_h;
  ctx->allscreen_offset_x_px = s.uncapped_offset_x;
  ctx->allscreen_offset_y_px = s.uncapped_offset_y;
  ctx->logical_w = s.base_w;
  ctx->logical_h = s.base_h;
  if (game_metadata.hd) {
    ctx->window_width = s.window_w;
    ctx->window_height = s.window_h;
    ctx->render_w = s.output_w;
    ctx->render_h = s.output_h;
    ctx->texture_scale_enum = s.hd_class;
    ctx->texture_scale = s.uncapped_scale;
    ctx->scale = s.capped_scale;
    ctx->offset_x = s.capped_offset_x;
    ctx->offset_y = s.capped_offset_y;
    SDL_RenderSetLogicalSize(ctx->renderer, s.output_w, s.output_h);
  } else {
    ctx->window_width = s.base_w;
    ctx->window_height = s.base_h;
    ctx->render_w = s.base_w;
    ctx->render_h = s.base_h;
    ctx->texture_scale = 1.0f;
    ctx->texture_scale_enum = 100;
    ctx->scale = 1.0f;
    ctx->offset_x = 0;
    ctx->offset_y = 0;
    SDL_RenderSetLogicalSize(ctx->renderer, s.base_w, s.base_h);
  }
  // Raised only after every field above is written.
  SDL_AtomicSet(&ctx->size_changed, 1);
}

// Bars come out in the order left, bottom, right, top, with empty ones dropped; the count (0 to 4)
// is returned. Example: render 1000x600, offset_x 100, scale 1, orientation 800x600 gives l 100
// and r 900, so only the left and right 100x600 bars remain.
int render_letterbox_bars(const RenderContext* ctx, SDL_Rect out[4]) {
  // The canvas covers [left, right) x [top, bottom) in output pixels; a bar
  // takes only the whole columns and rows outside it.
  const float s = ctx->scale;
  const int32_t rw = ctx->render_w, rh = ctx->render_h;
  const double left = ctx->offset_x, top = ctx->offset_y;
  const double right = left + static_cast<double>(ctx->orientation_w) * s;
  const double bottom = top + static_cast<double>(ctx->orientation_h) * s;
  // NaN passes both comparisons and reaches sat_int, which turns it into 0.
  auto clamp = [](double v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : sat_int(v); };
  const int32_t l = clamp(std::floor(left), rw), r = clamp(std::ceil(right), rw);
  const int32_t t = clamp(std::floor(top), rh), b = clamp(std::ceil(bottom), rh);
  const SDL_Rect bars[4] = {{0, 0, l, rh}, {0, b, rw, rh - b}, {r, 0, rw - r, rh}, {0, 0, rw, t}};
  int n = 0;
  for (const SDL_Rect& bar : bars)
    if (bar.w > 0 && bar.h > 0) out[n++] = bar;
  return n;
}
