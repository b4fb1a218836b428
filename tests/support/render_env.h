// A real render context for tests that need one: SDL's video subsystem on
// the driver the environment names (dummy in the test runs), PhysicsFS over
// the build directory so that the default font.ttf is found, and the context.
// Undone in reverse order by render_env_destroy.
#pragma once

struct RenderContext;

// Null (with SDL's error text) when the context cannot be made.
RenderContext* render_env_create(int dev_mode = 1);
void render_env_destroy(RenderContext* ctx);
