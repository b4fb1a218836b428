// Textured triangles handed to SDL in pieces its renderer can draw: on the
// software renderer, clipped to the target and split until the rasteriser's
// 32-bit arithmetic holds them.
#include "engine/render/render_geometry.h"

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"

namespace {

// Each split halves a piece's area; within the largest targets and textures
// the engine makes, 13 halvings are enough.
constexpr int kMaxSplitDepth = 16;
constexpr int64_t kIntMax = INT32_MAX;

// The rasteriser's edge function, in 64 bits.
int64_t edge(const int64_t a[2], const int64_t b[2], int64_t cx, int64_t cy) {
  return (b[0] - a[0]) * (cy - a[1]) - (b[1] - a[1]) * (cx - a[0]);
}

SDL_Vertex lerp(const SDL_Vertex& p, const SDL_Vertex& q, float t) {
  const auto mix = [t](float a, float b) { return a + (b - a) * t; };
  const auto mix8 = [t](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(std::lround(static_cast<float>(a) + (static_cast<float>(b) - a) * t));
  };
  SDL_Vertex r;
  r.position = SDL_FPoint{mix(p.position.x, q.position.x), mix(p.position.y, q.position.y)};
  r.tex_coord = SDL_FPoint{mix(p.tex_coord.x, q.tex_coord.x), mix(p.tex_coord.y, q.tex_coord.y)};
  r.color = SDL_Color{mix8(p.color.r, q.color.r), mix8(p.color.g, q.color.g), mix8(p.color.b, q.color.b),
                      mix8(p.color.a, q.color.a)};
  return r;
}

struct Target {
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  int tw, th;    // the texture's real size (1 without a texture)
  float sx, sy;  // the renderer's scale from logical units to pixels
};

// Draws a piece that fits, or splits it at the middle of its longest side.
void draw_piece(const Target& t, const SDL_Vertex v[3], int depth) {
  int32_t px[3][2], texel[3][2];
  for (int i = 0; i < 3; ++i) {
    // As SDL converts them: positions truncated to whole pixels, texture
    // coordinates to texels, each product in float.
    px[i][0] = static_cast<int32_t>(v[i].position.x * t.sx);
    px[i][1] = static_cast<int32_t>(v[i].position.y * t.sy);
    texel[i][0] = static_cast<int32_t>(v[i].tex_coord.x * static_cast<float>(t.tw));
    texel[i][1] = static_cast<int32_t>(v[i].tex_coord.y * static_cast<float>(t.th));
  }
  if (render_geometry_fits(px, texel)) {
    SDL_RenderGeometry(t.renderer, t.texture, v, 3, nullptr, 0);
    return;
  }
  if (depth >= kMaxSplitDepth) {
    static int too_large = 0;
    log_limitedf(&too_large, "Render", LOG_WARN, "A triangle too large for the software renderer is not drawn");
    return;
  }
  int longest = 0;
  float best = -1.0f;
  for (int i = 0; i < 3; ++i) {
    const SDL_Vertex& p = v[i];
    const SDL_Vertex& q = v[(i + 1) % 3];
    const float dx = (q.position.x - p.position.x) * t.sx, dy = (q.position.y - p.position.y) * t.sy;
    if (dx * dx + dy * dy > best) best = dx * dx + dy * dy, longest = i;
  }
  const SDL_Vertex& a = v[longest];
  const SDL_Vertex& b = v[(longest + 1) % 3];
  const SDL_Vertex& c = v[(longest + 2) % 3];
  const SDL_Vertex m = lerp(a, b, 0.5f);
  const SDL_Vertex first[3] = {a, m, c}, second[3] = {m, b, c};
  draw_piece(t, first, depth + 1);
  draw_piece(t, second, depth + 1);
}

}  // namespace

bool render_geometry_fits(const int32_t px[3][2], const int32_t texel[3][2]) {
  // Half pixels, as the rasteriser counts.
  int64_t d[3][2];
  for (int i = 0; i < 3; ++i) d[i][0] = int64_t{px[i][0]} * 2, d[i][1] = int64_t{px[i][1]} * 2;
  const int64_t area = edge(d[0], d[1], d[2][0], d[2][1]);
  if (area == 0) return true;  // drawn as nothing
  const int64_t abs_area = area < 0 ? -area : area;
  if (abs_area > kIntMax) return false;
  // The third vertex's texel times the area is one 32-bit product.
  for (int k = 0; k < 2; ++k) {
    const int64_t s = texel[2][k] < 0 ? -int64_t{texel[2][k]} : texel[2][k];
    if (s != 0 && abs_area > kIntMax / s) return false;
  }
  // The edge functions run over the bounding box (pixel centres, one step
  // beyond it at most); being linear, they are largest at its corners.
  int64_t lo[2], hi[2];
  for (int k = 0; k < 2; ++k) {
    lo[k] = std::min({d[0][k], d[1][k], d[2][k]}) - 2;
    hi[k] = std::max({d[0][k], d[1][k], d[2][k]}) + 2;
  }
  for (int i = 0; i < 3; ++i) {
    const int64_t* p = d[(i + 1) % 3];
    const int64_t* q = d[(i + 2) % 3];
    for (int64_t cx : {lo[0], hi[0]})
      for (int64_t cy : {lo[1], hi[1]}) {
        const int64_t w = edge(p, q, cx, cy);
        if (w > kIntMax || w < -kIntMax) return false;
      }
  }
  return true;
}

void render_geometry_triangle(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Vertex v[3]) {
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(renderer, &info) != 0 || !(info.flags & SDL_RENDERER_SOFTWARE)) {
    SDL_RenderGeometry(renderer, texture, v, 3, nullptr, 0);
    return;
  }
  Target t{renderer, texture, 1, 1, 1.0f, 1.0f};
  if (texture && (SDL_QueryTexture(texture, nullptr, nullptr, &t.tw, &t.th) != 0 || t.tw <= 0 || t.th <= 0)) return;
  SDL_RenderGetScale(renderer, &t.sx, &t.sy);
  if (!(t.sx > 0.0f) || !(t.sy > 0.0f)) return;
  SDL_Vertex tri[3];
  const float max_u = (static_cast<float>(t.tw) - 0.5f) / static_cast<float>(t.tw);
  const float max_v = (static_cast<float>(t.th) - 0.5f) / static_cast<float>(t.th);
  for (int i = 0; i < 3; ++i) {
    tri[i] = v[i];
    if (!std::isfinite(tri[i].position.x) || !std::isfinite(tri[i].position.y)) return;
    // Texel coordinates stay on the texture; NaN becomes 0.
    tri[i].tex_coord.x = std::clamp(tri[i].tex_coord.x == tri[i].tex_coord.x ? tri[i].tex_coord.x : 0.0f, 0.0f, max_u);
    tri[i].tex_coord.y = std::clamp(tri[i].tex_coord.y == tri[i].tex_coord.y ? tri[i].tex_coord.y : 0.0f, 0.0f, max_v);
  }
  // Only what lies on the target (and a unit around it) goes to the rasteriser.
  SDL_Rect view{0, 0, 0, 0};
  SDL_RenderGetViewport(renderer, &view);
  SDL_Vertex poly[8];
  const int n = render_clip_polygon(tri, 3, poly, -1.0f, -1.0f, static_cast<float>(view.w) + 1.0f,
                                    static_cast<float>(view.h) + 1.0f);
  for (int k = 1; k + 1 < n; ++k) {
    const SDL_Vertex piece[3] = {poly[0], poly[k], poly[k + 1]};
    draw_piece(t, piece, 0);
  }
}

int render_clip_polygon(const SDL_Vertex* in, int count, SDL_Vertex out[8], float x0, float y0, float x1, float y1) {
  SDL_Vertex a[8], b[8];
  const int n_in = std::clamp(count, 0, 4);
  std::copy(in, in + n_in, a);
  int n = n_in;
  const struct {
    bool y;
    float bound, sign;
  } edges[4] = {{false, x0, -1.0f}, {false, x1, 1.0f}, {true, y0, -1.0f}, {true, y1, 1.0f}};
  SDL_Vertex* src = a;
  SDL_Vertex* dst = b;
  for (const auto& e : edges) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const SDL_Vertex& p = src[i];
      const SDL_Vertex& q = src[(i + 1) % n];
      const float dp = e.sign * ((e.y ? p.position.y : p.position.x) - e.bound);
      const float dq = e.sign * ((e.y ? q.position.y : q.position.x) - e.bound);
      if (dp <= 0 && m < 8) dst[m++] = p;
      if ((dp <= 0) != (dq <= 0) && m < 8) dst[m++] = lerp(p, q, dp / (dp - dq));
    }
    n = m;
    std::swap(src, dst);
    if (n < 3) return 0;
  }
  std::copy(src, src + n, out);
  return n;
}
