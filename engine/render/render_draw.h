// The primitives of a render pass: solids, borders, lines, sprites, labels
// and triangles drawn from their stream records. Internal to the interpreter.
#pragma once
#include <SDL.h>

#include "engine/render/render_stream.h"

struct RenderContext;

// What a pass needs to place primitives.
struct RenderPassView {
  RenderContext* ctx;
  SDL_Renderer* renderer;
  float s;            // logical units to pixels
  float off_x, off_y; // letterbox offsets (0 on a named render target)
  float origin_x, origin_y;
  bool grid_set;
  bool on_screen;     // the current target is the screen
};

SDL_BlendMode render_blend_mode(int32_t code);
uint8_t render_clamp_channel(int32_t v);

void render_draw_solid(const RenderPassView& v, const RenderField* f, bool outline);
void render_draw_line(const RenderPassView& v, const RenderField* f);
void render_draw_sprite(const RenderPassView& v, const RenderField* f);
void render_draw_label(const RenderPassView& v, const RenderField* f);
void render_draw_triangle(const RenderPassView& v, const RenderField* f);
