// Drawing the primitives of a render pass.
#include "engine/render/render_draw.h"

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/util.h"
#include "engine/render/font.h"
#include "engine/render/render_context.h"
#include "engine/render/texcache.h"

namespace {

#define SOLID(name) RENDER_PRIM_FIELD(SOLID, name)
#define LINE(name) RENDER_PRIM_FIELD(LINE, name)
#define SPRITE(name) RENDER_PRIM_FIELD(SPRITE, name)
#define LABEL(name) RENDER_PRIM_FIELD(LABEL, name)
#define TRI(name) RENDER_PRIM_FIELD(TRIANGLE, name)

static_assert(SOLID("x") == RENDER_PRIM_FIELD(BORDER, "x") && SOLID("anchor_y") == RENDER_PRIM_FIELD(BORDER, "anchor_y"),
              "solids and borders share one layout");

struct FRect {
  float x, y, w, h;
};

// The rectangle transform: (x, y) is the bottom-left corner; a negative w or
// h extends the rectangle to the left or downwards.
FRect transform_rect(const RenderPassView& v, float x, float y, float w, float h) {
  if (!v.grid_set) return FRect{0, 0, 0, 0};
  const float xl = x + v.origin_x, yt = v.origin_y - y;
  FRect r;
  r.x = (w < 0 ? xl + w : xl) * v.s + v.off_x;
  r.y = (h > 0 ? yt - h : yt) * v.s + v.off_y;
  r.w = std::fabs(w) * v.s;
  r.h = std::fabs(h) * v.s;
  return r;
}

SDL_FPoint transform_point(const RenderPassView& v, float x, float y) {
  if (!v.grid_set) return SDL_FPoint{0, 0};
  return SDL_FPoint{x * v.s + v.origin_x * v.s + v.off_x, (v.origin_y - y) * v.s + v.off_y};
}

// Texture pixels per logical unit for an image or a render target.
float hd_multiplier(const TextureRef& ref, int32_t hd_class, float s) {
  if (ref.is_target) return ref.creation_scale;
  switch (hd_class) {
    case 100: case 125: case 150: case 175: case 200: case 250: case 300: case 400:
      return static_cast<float>(hd_class) / 100.0f;
    default:
      return s;
  }
}

bool usable_label_size(float px) { return px > 0.0f && px <= FONT_MAX_PIXEL_SIZE; }

// Output coordinates beyond ten million pixels, or not numbers at all, are
// nothing SDL can draw (its integer conversions overflow): such primitives
// are skipped, as are sprites less than a thousandth of a pixel wide.
constexpr float kMaxCoord = 1.0e7f;
constexpr float kMinExtent = 1.0e-3f;
bool within(float v) { return v >= -kMaxCoord && v <= kMaxCoord; }
bool within(const SDL_FRect& r) { return within(r.x) && within(r.y) && within(r.w) && within(r.h); }
bool within(const SDL_FPoint& p) { return within(p.x) && within(p.y); }

}  // namespace

SDL_BlendMode render_blend_mode(int32_t code) {
  switch (code) {
    case 0: return SDL_BLENDMODE_NONE;
    case 2: return SDL_BLENDMODE_ADD;
    case 3: return SDL_BLENDMODE_MOD;
    case 4: return SDL_BLENDMODE_MUL;
    default: return SDL_BLENDMODE_BLEND;
  }
}

uint8_t render_clamp_channel(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void render_draw_solid(const RenderPassView& v, const RenderField* f, bool outline) {
  FRect r = transform_rect(v, f[SOLID("x")].f(), f[SOLID("y")].f(), f[SOLID("w")].f(), f[SOLID("h")].f());
  const float ax = f[SOLID("anchor_x")].f(), ay = f[SOLID("anchor_y")].f();
  SDL_FRect d{r.x - ax * r.w, r.y + ay * r.h, r.w, r.h};
  if (!within(d)) return;
  SDL_SetRenderDrawColor(v.renderer, render_clamp_channel(f[SOLID("r")].i()), render_clamp_channel(f[SOLID("g")].i()),
                         render_clamp_channel(f[SOLID("b")].i()), render_clamp_channel(f[SOLID("a")].i()));
  SDL_SetRenderDrawBlendMode(v.renderer, render_blend_mode(f[SOLID("blend")].i()));
  if (outline) SDL_RenderDrawRectF(v.renderer, &d);
  else SDL_RenderFillRectF(v.renderer, &d);
}

void render_draw_line(const RenderPassView& v, const RenderField* f) {
  SDL_FPoint a = transform_point(v, f[LINE("x")].f(), f[LINE("y")].f());
  SDL_FPoint b = transform_point(v, f[LINE("x2")].f(), f[LINE("y2")].f());
  if (!within(a) || !within(b)) return;
  SDL_SetRenderDrawColor(v.renderer, render_clamp_channel(f[LINE("r")].i()), render_clamp_channel(f[LINE("g")].i()),
                         render_clamp_channel(f[LINE("b")].i()), render_clamp_channel(f[LINE("a")].i()));
  SDL_SetRenderDrawBlendMode(v.renderer, render_blend_mode(f[LINE("blend")].i()));
  SDL_RenderDrawLine(v.renderer, render_f2i(a.x), render_f2i(a.y), render_f2i(b.x), render_f2i(b.y));
}

void render_draw_sprite(const RenderPassView& v, const RenderField* f) {
  RenderContext* ctx = v.ctx;
  FRect r = transform_rect(v, f[SPRITE("x")].f(), f[SPRITE("y")].f(), f[SPRITE("w")].f(), f[SPRITE("h")].f());
  const char* path = f[SPRITE("path")].s ? f[SPRITE("path")].s : "pixel";
  TextureRef ref = texcache_get(ctx, path);
  // A target cannot be drawn into itself.
  if (!ref.texture || ref.width == 0 || ref.height == 0 || ref.texture == v.target) return;
  const float m = hd_multiplier(ref, f[SPRITE("hd_class")].i(), v.s);
  const float tw = static_cast<float>(ref.width), th = static_cast<float>(ref.height);

  const int32_t quality = f[SPRITE("scale_quality")].i();
  if (quality >= 0 && quality <= 2) {
    SDL_ScaleMode mode;
    if (SDL_GetTextureScaleMode(ref.texture, &mode) == 0 && mode != static_cast<SDL_ScaleMode>(quality))
      SDL_SetTextureScaleMode(ref.texture, static_cast<SDL_ScaleMode>(quality));
  }

  float sx, sy, sw, sh;
  const float tile_x = f[SPRITE("tile_x")].f(), tile_y = f[SPRITE("tile_y")].f();
  const float tile_w = f[SPRITE("tile_w")].f(), tile_h = f[SPRITE("tile_h")].f();
  if (tile_x == 0 && tile_y == 0 && tile_w == -1 && tile_h == -1) {
    const float source_w = f[SPRITE("source_w")].f(), source_h = f[SPRITE("source_h")].f();
    sy = f[SPRITE("source_y")].f() * m;
    sw = source_w == -1 ? -1 : source_w * m;
    sh = sw != -1 ? source_h * m : source_h;
    if (sy != 0 || sh != -1) {
      if (sw < 0) sw = tw;
      if (sh < 0) sh = th;
      sy = th - sy - sh;  // source_y counts from the bottom
    } else {
      sy = 0;
      sh = -1;
    }
    sx = f[SPRITE("source_x")].f();
  } else {
    sy = tile_y * m;
    sw = tile_w == -1 ? -1 : tile_w * m;
    sh = sw != -1 ? tile_h * m : tile_h;
    sx = tile_x;
  }
  sx *= m;
  if (!(sx < tw) || !(r.w >= kMinExtent) || !(r.h >= kMinExtent)) return;
  if (sh < 0) sh = th;
  if (sh == 0 || !(sy < th)) return;
  if (sw < 0) sw = tw;
  if (sw == 0) return;

  if (ref.entry && !ref.entry->warned && (sy + sh > th || sx + sw > tw)) {
    log_warnf("Render",
              "* WARNING: You are rendering passed the boundaries of the =%s=.\n"
              "This will cause stretching of the sprite.\n"
              "=%s='s ~w~ and ~h~ are: ~w: %d, h: %d~.\n"
              "The ~rect~ you requested was: ~x: %f, y: %f, w: %f, h: %f]~.",
              path, path, ref.width, ref.height, sx, sy, sw, sh);
    ref.entry->warned = 1;
  }

  const SDL_Rect src{render_f2i(sx), render_f2i(sy), render_f2i(sw), render_f2i(sh)};
  const float ax = f[SPRITE("anchor_x")].f(), ay = f[SPRITE("anchor_y")].f();
  const SDL_FRect dst{r.x - ax * r.w, r.y + ay * r.h, r.w, r.h};
  const SDL_FPoint centre{f[SPRITE("angle_anchor_x")].f() * r.w, (1.0f - f[SPRITE("angle_anchor_y")].f()) * r.h};
  if (!within(dst) || !within(centre)) return;
  SDL_SetTextureColorMod(ref.texture, render_clamp_channel(f[SPRITE("r")].i()), render_clamp_channel(f[SPRITE("g")].i()),
                         render_clamp_channel(f[SPRITE("b")].i()));
  SDL_SetTextureAlphaMod(ref.texture, render_clamp_channel(f[SPRITE("a")].i()));
  SDL_SetTextureBlendMode(ref.texture, render_blend_mode(f[SPRITE("blend")].i()));
  int flip = SDL_FLIP_NONE;
  if (f[SPRITE("flip_horizontally")].i() != 0) flip |= SDL_FLIP_HORIZONTAL;
  if (f[SPRITE("flip_vertically")].i() != 0) flip |= SDL_FLIP_VERTICAL;
  // Counter-clockwise degrees in the stream, clockwise for SDL; a whole turn is no turn.
  double rotation = 360.0 - static_cast<double>(f[SPRITE("angle")].f());
  rotation = std::fmod(rotation, 360.0);
  if (!(rotation == rotation)) rotation = 0.0;
  // Any part of the white texture is all of it.
  const SDL_Rect* part = ref.texture == ctx->white_texture ? nullptr : &src;
  SDL_RenderCopyExF(v.renderer, ref.texture, part, &dst, rotation, &centre, static_cast<SDL_RendererFlip>(flip));
}

void render_draw_label(const RenderPassView& v, const RenderField* f) {
  RenderContext* ctx = v.ctx;
  const char* text = f[LABEL("text")].s;
  if (!text) return;
  Font* font = font_table_get(ctx, f[LABEL("font")].s);
  if (!font) return;
  SDL_FPoint anchor = transform_point(v, f[LABEL("x")].f(), f[LABEL("y")].f());
  if (!within(anchor)) return;

  const int32_t alignment = f[LABEL("alignment_enum")].i();
  float hx = alignment == 1 ? 0.5f : alignment == 2 ? 1.0f : 0.0f;
  if (f[LABEL("has_anchor_x")].i()) hx = f[LABEL("anchor_x")].f();
  float vy;
  if (f[LABEL("has_anchor_y")].i()) {
    vy = 1.0f - f[LABEL("anchor_y")].f();
  } else {
    const int32_t va = f[LABEL("vertical_alignment_enum")].i();
    vy = va == 0 ? 1.0f : va == 1 ? 0.5f : 0.0f;
  }
  const float size_px = f[LABEL("size_px")].f(), size_enum = f[LABEL("size_enum")].f();
  // NaN sizes draw nothing rather than falling back to some default size.
  if (std::isnan(size_px) || (!(size_px > 0) && std::isnan(size_enum))) return;
  const float px = size_px > 0 ? size_px : static_cast<float>(render_f2i(size_enum * 2.0f) + int64_t{22});
  if (!usable_label_size(px)) return;
  const float units = font->ascent - font->descent;
  const float k = px / units;
  const bool kerning = font->info.kern || font->info.gpos;

  float width = 0.0f;
  {
    const char* cursor = text;
    uint32_t cp = util_utf8_next(&cursor);
    while (cp != 0) {
      uint32_t next = util_utf8_next(&cursor);
      if (CachedGlyph* g = glyph_cache_get(font, cp, px)) {
        width += g->advance;
        if (next != 0 && kerning) width += font_kerning(font, cp, next, k);
      }
      cp = next;
    }
  }
  const float ascent = font->ascent * k;
  float rsx = 1.0f, rsy = 1.0f;
  SDL_RenderGetScale(v.renderer, &rsx, &rsy);
  const float px2 = px * rsy * v.s;
  if (!usable_label_size(px2)) return;
  const float k2 = px2 / units;
  SDL_Rect view;
  SDL_RenderGetViewport(v.renderer, &view);
  SDL_RenderSetLogicalSize(v.renderer, 0, 0);
  const SDL_Rect clip{static_cast<int>(view.x * rsx), static_cast<int>(view.y * rsy), static_cast<int>(view.w * rsx),
                      static_cast<int>(view.h * rsy)};
  SDL_RenderSetClipRect(v.renderer, &clip);
  float line_h = 0.0f;
  font_measure_text(font, "W", px2, nullptr, &line_h);

  float pen_x = (anchor.x - hx * width * v.s) * rsx + static_cast<float>(view.x) * rsx;
  const float base_y = rsy * (anchor.y + static_cast<float>(render_f2i(ascent)) * v.s) + static_cast<float>(view.y) * rsy;
  const int32_t y_off = render_f2i(-vy * static_cast<float>(render_f2i(line_h)));
  const uint8_t r = render_clamp_channel(f[LABEL("r")].i()), g = render_clamp_channel(f[LABEL("g")].i());
  const uint8_t b = render_clamp_channel(f[LABEL("b")].i()), a = render_clamp_channel(f[LABEL("a")].i());
  const SDL_BlendMode blend = render_blend_mode(f[LABEL("blend")].i());
  const char* cursor = text;
  uint32_t cp = util_utf8_next(&cursor);
  while (cp != 0) {
    uint32_t next = util_utf8_next(&cursor);
    CachedGlyph* glyph = glyph_cache_get(font, cp, px2);
    if (glyph) {
      const SDL_FRect dst{pen_x + glyph->x0, base_y + glyph->y0 + static_cast<float>(y_off),
                          static_cast<float>(glyph->w), static_cast<float>(glyph->h)};
      pen_x += glyph->advance;
      if (next != 0 && kerning) pen_x += font_kerning(font, cp, next, k2);
      if (glyph->texture) {
        const SDL_Rect src{glyph->x, glyph->y, glyph->w, glyph->h};
        SDL_SetTextureColorMod(glyph->texture, r, g, b);
        SDL_SetTextureAlphaMod(glyph->texture, a);
        SDL_SetTextureBlendMode(glyph->texture, blend);
        SDL_RenderCopyF(v.renderer, glyph->texture, &src, &dst);
      }
    }
    cp = next;
  }
  if (v.on_screen) {
    SDL_RenderSetClipRect(v.renderer, nullptr);
    SDL_RenderSetLogicalSize(v.renderer, ctx->render_w, ctx->render_h);
  }
}

void render_draw_triangle(const RenderPassView& v, const RenderField* f) {
  RenderContext* ctx = v.ctx;
  SDL_Vertex vert[3];
  vert[0].position = transform_point(v, f[TRI("x")].f(), f[TRI("y")].f());
  vert[1].position = transform_point(v, f[TRI("x2")].f(), f[TRI("y2")].f());
  vert[2].position = transform_point(v, f[TRI("x3")].f(), f[TRI("y3")].f());
  const int colours[3][4] = {{TRI("r"), TRI("g"), TRI("b"), TRI("a")},
                             {TRI("r2"), TRI("g2"), TRI("b2"), TRI("a2")},
                             {TRI("r3"), TRI("g3"), TRI("b3"), TRI("a3")}};
  for (int i = 0; i < 3; ++i) {
    vert[i].color = SDL_Color{render_clamp_channel(f[colours[i][0]].i()), render_clamp_channel(f[colours[i][1]].i()),
                              render_clamp_channel(f[colours[i][2]].i()), render_clamp_channel(f[colours[i][3]].i())};
  }
  const char* path = f[TRI("path")].s ? f[TRI("path")].s : "pixel";
  TextureRef ref = texcache_get(ctx, path);
  if (!ref.texture || ref.width == 0 || ref.height == 0 || ref.texture == v.target) return;
  const float m = hd_multiplier(ref, f[TRI("hd_class")].i(), v.s);
  const float tw = static_cast<float>(ref.width), th = static_cast<float>(ref.height);
  const int sources[3][2] = {{TRI("source_x"), TRI("source_y")},
                             {TRI("source_x2"), TRI("source_y2")},
                             {TRI("source_x3"), TRI("source_y3")}};
  // Coordinates stay on the texture: the software renderer reads texel
  // u * width, so 1.0 (the far edge, and every colour-only triangle's v) would
  // read one texel past it. The last texel's centre is as far as they go.
  const float max_u = (tw - 0.5f) / tw, max_v = (th - 0.5f) / th;
  for (int i = 0; i < 3; ++i) {
    vert[i].tex_coord = SDL_FPoint{f[sources[i][0]].f() * m / tw, 1.0f - f[sources[i][1]].f() * m / th};
    if (!within(vert[i].position) || !within(vert[i].tex_coord)) return;
    vert[i].tex_coord.x = std::clamp(vert[i].tex_coord.x, 0.0f, max_u);
    vert[i].tex_coord.y = std::clamp(vert[i].tex_coord.y, 0.0f, max_v);
  }
  SDL_SetRenderDrawBlendMode(v.renderer, render_blend_mode(f[TRI("blend")].i()));
  SDL_RenderGeometry(v.renderer, ref.texture, vert, 3, nullptr, 0);
}
