// Drawing the primitives of a render pass.
#include "engine/render/render_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/util.h"
#include "engine/render/font.h"
#include "engine/render/render_context.h"
#include "engine/render/render_geometry.h"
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

// The last texel's centre: the software renderer reads texel u * size, so a
// coordinate of 1.0 would read one texel past the texture.
float texel_limit(float size) { return (size - 0.5f) / size; }

// A sprite's geometry on the target: the destination rectangle, its turn
// (clockwise degrees about `centre`, relative to the rectangle's top-left) and
// flips, and the texel rectangle of its texture that it shows.
struct SpriteQuad {
  SDL_FRect dst;
  double degrees;
  SDL_FPoint centre;
  int flip;
  SDL_Rect part;
};

// Where a point of the unturned destination (relative to its top-left) lands.
SDL_FPoint quad_point(const SpriteQuad& q, float c, float sn, float lx, float ly) {
  const float dx = lx - q.centre.x, dy = ly - q.centre.y;
  return SDL_FPoint{q.dst.x + q.centre.x + dx * c - dy * sn, q.dst.y + q.centre.y + dx * sn + dy * c};
}

// A block of a sprite's texels: columns [i0, i1) and rows [j0, j1), counted
// in the unflipped destination.
struct TexelSpan {
  int i0, i1, j0, j1;
};

// The texel rectangle of the texture that a span shows.
SDL_Rect span_part(const SpriteQuad& q, const TexelSpan& t) {
  return SDL_Rect{q.part.x + ((q.flip & SDL_FLIP_HORIZONTAL) ? q.part.w - t.i1 : t.i0),
                  q.part.y + ((q.flip & SDL_FLIP_VERTICAL) ? q.part.h - t.j1 : t.j0), t.i1 - t.i0, t.j1 - t.j0};
}

// Copies a span as the part of q it is: same turn, centre and flips. With
// `seen` (the target's box in the unturned destination's frame), a side of
// the span that is one texel long is cut to it: one texel is one colour
// however much of it is drawn.
void copy_span(SDL_Renderer* renderer, SDL_Texture* texture, const SpriteQuad& q, const TexelSpan& t, float kx,
               float ky, const float* seen) {
  float x0 = static_cast<float>(t.i0) * kx, x1 = static_cast<float>(t.i1) * kx;
  float y0 = static_cast<float>(t.j0) * ky, y1 = static_cast<float>(t.j1) * ky;
  if (seen && t.i1 - t.i0 == 1) x0 = std::max(x0, seen[0]), x1 = std::min(x1, seen[1]);
  if (seen && t.j1 - t.j0 == 1) y0 = std::max(y0, seen[2]), y1 = std::min(y1, seen[3]);
  if (!(x1 > x0) || !(y1 > y0)) return;
  const SDL_Rect part = span_part(q, t);
  const SDL_FRect dst{q.dst.x + x0, q.dst.y + y0, x1 - x0, y1 - y0};
  const SDL_FPoint centre{q.centre.x - x0, q.centre.y - y0};
  SDL_RenderCopyExF(renderer, texture, &part, &dst, q.degrees, &centre, static_cast<SDL_RendererFlip>(q.flip));
}

// The side of the squares a texel quad goes to the rasteriser in.
constexpr int kTexelTile = 64;

// Draws one texel larger than a copy may be as one quad of its colour, cut to
// the target's box (`seen`, in the unturned destination's frame): every
// vertex takes the texel's centre. (The software renderer reads a turned quad
// whose texture coordinates vary along one side only outside the texture.)
void draw_texel_quad(SDL_Renderer* renderer, const SDL_Rect& view, SDL_Texture* texture, int tw, int th,
                     const SpriteQuad& q, const TexelSpan& t, float kx, float ky, const float seen[4],
                     SDL_Color colour) {
  const float x0 = std::max(static_cast<float>(t.i0) * kx, seen[0]);
  const float x1 = std::min(static_cast<float>(t.i1) * kx, seen[1]);
  const float y0 = std::max(static_cast<float>(t.j0) * ky, seen[2]);
  const float y1 = std::min(static_cast<float>(t.j1) * ky, seen[3]);
  if (!(x1 > x0) || !(y1 > y0)) return;
  // The software rasteriser reads whatever texel the coordinates name: they
  // stay on the texture whatever the part.
  const SDL_Rect part = span_part(q, t);
  const int tx = std::clamp(part.x, 0, tw - 1), ty = std::clamp(part.y, 0, th - 1);
  const SDL_FPoint uv{(static_cast<float>(tx) + 0.5f) / static_cast<float>(tw),
                      (static_cast<float>(ty) + 0.5f) / static_cast<float>(th)};
  const double rad = q.degrees * 3.14159265358979323846 / 180.0;
  const float c = static_cast<float>(std::cos(rad)), sn = static_cast<float>(std::sin(rad));
  const SDL_Vertex vert[4] = {{quad_point(q, c, sn, x0, y0), colour, uv},
                              {quad_point(q, c, sn, x1, y0), colour, uv},
                              {quad_point(q, c, sn, x1, y1), colour, uv},
                              {quad_point(q, c, sn, x0, y1), colour, uv}};
  // Only what lies on the target goes to the rasteriser, in squares of
  // kTexelTile pixels: the software renderer's texture addressing overflows
  // in larger triangles far into a texture, and reads outside it.
  SDL_SetTextureColorMod(texture, 255, 255, 255);
  SDL_SetTextureAlphaMod(texture, 255);
  for (int ty0 = 0; ty0 < view.h; ty0 += kTexelTile) {
    for (int tx0 = 0; tx0 < view.w; tx0 += kTexelTile) {
      SDL_Vertex poly[8];
      const int n = render_clip_polygon(vert, 4, poly, static_cast<float>(tx0), static_cast<float>(ty0),
                                 static_cast<float>(std::min(tx0 + kTexelTile, view.w)),
                                 static_cast<float>(std::min(ty0 + kTexelTile, view.h)));
      for (int k = 1; k + 1 < n; ++k) {
        const SDL_Vertex piece[3] = {poly[0], poly[k], poly[k + 1]};
        render_geometry_triangle(renderer, texture, piece);
      }
    }
  }
  SDL_SetTextureColorMod(texture, colour.r, colour.g, colour.b);
  SDL_SetTextureAlphaMod(texture, colour.a);
}

// Draws q when it is larger than the target: only the texels that can be seen
// are copied (the software renderer scales and turns a copy through a
// temporary surface as large as its turned destination, so a sprite of any
// size would make it allocate any amount). When even those make a copy larger
// than twice the target's longer side, they go in blocks of whole texels at
// most the longer side long; a block whose texels are longer still is cut to
// the target along them. However large the sprite, a few blocks cover the target.
void draw_cropped(SDL_Renderer* renderer, const SDL_Rect& view, SDL_Texture* texture, int tw, int th,
                  const SpriteQuad& q, SDL_Color colour) {
  if (q.part.w <= 0 || q.part.h <= 0 || tw <= 0 || th <= 0) return;
  const double rad = q.degrees * 3.14159265358979323846 / 180.0;
  const float c = static_cast<float>(std::cos(rad)), sn = static_cast<float>(std::sin(rad));
  // The target's corners in the unturned destination's frame.
  float lx0 = INFINITY, lx1 = -INFINITY, ly0 = INFINITY, ly1 = -INFINITY;
  const float vw = static_cast<float>(view.w), vh = static_cast<float>(view.h);
  const float corners[4][2] = {{0, 0}, {vw, 0}, {vw, vh}, {0, vh}};
  for (const auto& p : corners) {
    const float dx = p[0] - q.dst.x - q.centre.x, dy = p[1] - q.dst.y - q.centre.y;
    const float lx = q.centre.x + dx * c + dy * sn, ly = q.centre.y - dx * sn + dy * c;
    lx0 = std::min(lx0, lx), lx1 = std::max(lx1, lx), ly0 = std::min(ly0, ly), ly1 = std::max(ly1, ly);
  }
  const float kx = q.dst.w / static_cast<float>(q.part.w), ky = q.dst.h / static_cast<float>(q.part.h);
  // Visible texel columns i0..i1 and rows j0..j1, counted in the unflipped destination.
  // In double: a part near INT_MAX texels wide rounds up past it as a float.
  const auto texel_index = [](double v, int count) {
    if (!(v > 0.0)) return 0;  // NaN too
    return v >= static_cast<double>(count) ? count : static_cast<int>(v);
  };
  const TexelSpan all{texel_index(std::floor(static_cast<double>(lx0) / kx), q.part.w),
                      texel_index(std::ceil(static_cast<double>(lx1) / kx), q.part.w),
                      texel_index(std::floor(static_cast<double>(ly0) / ky), q.part.h),
                      texel_index(std::ceil(static_cast<double>(ly1) / ky), q.part.h)};
  if (all.i1 <= all.i0 || all.j1 <= all.j0) return;
  SDL_SetTextureColorMod(texture, colour.r, colour.g, colour.b);
  SDL_SetTextureAlphaMod(texture, colour.a);
  const float side = std::max(vw, vh), limit = 2.0f * side;
  if (static_cast<float>(all.i1 - all.i0) * kx <= limit && static_cast<float>(all.j1 - all.j0) * ky <= limit) {
    copy_span(renderer, texture, q, all, kx, ky, nullptr);
    return;
  }
  // Texels per block along each side: as many as fit in the block's length, at
  // least one. A turned block cut to the target is as long as the target's
  // diagonal along its cut side: its other side is kept to half the longer side.
  const float seen[4] = {lx0 - 1.0f, lx1 + 1.0f, ly0 - 1.0f, ly1 + 1.0f};
  const bool quarter_turns = std::fmod(q.degrees, 90.0) == 0.0;
  const float block = quarter_turns ? side : side / 2.0f;
  const auto per_block = [block](float k, int count) {
    const double n = std::floor(static_cast<double>(block) / k);
    return n < 1.0 ? 1 : n > count ? count : static_cast<int>(n);
  };
  const int nx = per_block(kx, all.i1 - all.i0), ny = per_block(ky, all.j1 - all.j0);
  for (int j = all.j0; j < all.j1; j += ny) {
    for (int i = all.i0; i < all.i1; i += nx) {
      const TexelSpan t{i, std::min(i + nx, all.i1), j, std::min(j + ny, all.j1)};
      const bool one_column = t.i1 - t.i0 == 1, one_row = t.j1 - t.j0 == 1;
      if (static_cast<float>(t.i1 - t.i0) * kx <= side && static_cast<float>(t.j1 - t.j0) * ky <= side) {
        copy_span(renderer, texture, q, t, kx, ky, nullptr);
      } else if (one_column && one_row && !quarter_turns) {
        draw_texel_quad(renderer, view, texture, tw, th, q, t, kx, ky, seen, colour);
      } else {
        // Cut to the target along its long texels.
        copy_span(renderer, texture, q, t, kx, ky, seen);
      }
    }
  }
}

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
  const uint8_t alpha = render_clamp_channel(f[SOLID("a")].i());
  SDL_SetRenderDrawColor(v.renderer, render_clamp_channel(f[SOLID("r")].i()), render_clamp_channel(f[SOLID("g")].i()),
                         render_clamp_channel(f[SOLID("b")].i()), alpha);
  // An opaque colour blended over anything is the colour itself, and the
  // software renderer blends every pixel of a fill regardless (the letterbox
  // solid covers the whole canvas each frame): such fills are plain copies.
  SDL_BlendMode mode = render_blend_mode(f[SOLID("blend")].i());
  if (mode == SDL_BLENDMODE_BLEND && alpha == 255) mode = SDL_BLENDMODE_NONE;
  SDL_SetRenderDrawBlendMode(v.renderer, mode);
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
  // A copy larger than the target is cropped to what can be seen.
  SDL_Rect view{0, 0, 0, 0};
  SDL_RenderGetViewport(v.renderer, &view);
  const float limit = static_cast<float>(std::max(view.w, view.h));
  if (limit > 0 && (dst.w > limit || dst.h > limit)) {
    // The white texture is smaller than the size it reports: all of it.
    int real_w = ref.width, real_h = ref.height;
    if (!part) SDL_QueryTexture(ref.texture, nullptr, nullptr, &real_w, &real_h);
    // As a copy does, a part reaching past the texture shows what lies on it,
    // stretched over the whole destination.
    const SDL_Rect whole{0, 0, real_w, real_h};
    SDL_Rect shown = whole;
    if (part && !SDL_IntersectRect(&src, &whole, &shown)) return;
    const SpriteQuad q{dst, rotation, centre, flip, shown};
    draw_cropped(v.renderer, view, ref.texture, real_w, real_h, q,
                 SDL_Color{render_clamp_channel(f[SPRITE("r")].i()), render_clamp_channel(f[SPRITE("g")].i()),
                           render_clamp_channel(f[SPRITE("b")].i()), render_clamp_channel(f[SPRITE("a")].i())});
    return;
  }
  SDL_RenderCopyExF(v.renderer, ref.texture, part, &dst, rotation, &centre, static_cast<SDL_RendererFlip>(flip));
}

void render_draw_label(const RenderPassView& v, const RenderField* f) {
  RenderContext* ctx = v.ctx;
  const char* text = f[LABEL("text")].s;
  if (!text) return;
  Font* font = font_table_get(ctx, f[LABEL("font")].s);
  if (!font) return;
  glyph_cache_set_frame(font, ctx->draw_serial);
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
  // Coordinates stay on the texture (1.0 is the far edge, and every
  // colour-only triangle's v): the last texel's centre is as far as they go.
  const float max_u = texel_limit(tw), max_v = texel_limit(th);
  for (int i = 0; i < 3; ++i) {
    vert[i].tex_coord = SDL_FPoint{f[sources[i][0]].f() * m / tw, 1.0f - f[sources[i][1]].f() * m / th};
    if (!within(vert[i].position) || !within(vert[i].tex_coord)) return;
    vert[i].tex_coord.x = std::clamp(vert[i].tex_coord.x, 0.0f, max_u);
    vert[i].tex_coord.y = std::clamp(vert[i].tex_coord.y, 0.0f, max_v);
  }
  SDL_SetRenderDrawBlendMode(v.renderer, render_blend_mode(f[TRI("blend")].i()));
  render_geometry_triangle(v.renderer, ref.texture, vert);
}
