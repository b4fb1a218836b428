// A real render context for tests that need one: SDL's video subsystem on
// the driver the environment names (dummy in the test runs), PhysicsFS over
// the build directory so that the default font.ttf is found, and the context.
// Undone in reverse order by render_env_destroy.
#pragma once
#include <cstddef>
#include <vector>

struct RenderContext;

// Null (with SDL's error text) when the context cannot be made.
RenderContext* render_env_create(int dev_mode = 1);
void render_env_destroy(RenderContext* ctx);

// Resizes the window, lets the renderer see the change and applies the scale.
void render_env_resize(RenderContext* ctx, int w, int h);
// The pixel at (x, y) of the current render target as 0xRRGGBBAA.
unsigned render_env_pixel(RenderContext* ctx, int x, int y);
// Every pixel of the current target, rows from the top, 0xRRGGBBAA each.
struct RenderEnvImage {
  int w = 0, h = 0;
  std::vector<unsigned> px;
  unsigned at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};
RenderEnvImage render_env_read(RenderContext* ctx);
