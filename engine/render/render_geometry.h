// Textured triangles handed to SDL in pieces its renderer can draw.
//
// SDL's software renderer rasterises a triangle in 32-bit integers of half
// pixels: twice its area, its edge functions over its bounding box, and the
// product of that area with the texel coordinates of its third vertex must
// all fit, or the texel it reads for a pixel lies outside the texture (an
// out-of-bounds read inside SDL). On that renderer a triangle is clipped to
// the target and split until every piece fits; other renderers get it as
// it is. Internal to the interpreter's primitives.
#pragma once
#include <SDL.h>

#include <cstdint>

// Draws one triangle: positions in the renderer's logical units, texture
// coordinates 0..1 (held to the texture's last texel centres).
void render_geometry_triangle(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Vertex v[3]);

// Clips a convex polygon of at most 4 vertices to the rectangle (x0, y0) ..
// (x1, y1) one edge at a time; texture coordinates and colours follow
// linearly. Returns the vertex count of the result (at most 8) in `out`, 0
// when fewer than 3 are left.
int render_clip_polygon(const SDL_Vertex* in, int count, SDL_Vertex out[8], float x0, float y0, float x1, float y1);

// Whether the software rasteriser's integers hold a triangle whose corners
// lie at the given output pixels (truncated as SDL truncates them) and read
// the given texels. Exposed for the tests.
bool render_geometry_fits(const int32_t px[3][2], const int32_t texel[3][2]);
