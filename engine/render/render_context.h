// The render context: the renderer's single state record. It owns the two
// message queues between the threads (command buffers from the simulation to
// the main thread, input event batches the other way), the kept command
// buffer, and the orientation, size and scale state that the tick reports to
// Ruby. Window, renderer, caches and fonts join it with the renderer proper.
// Reads: game_metadata.orientation_current.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "engine/core/util.h"

struct MessageBuffer;
struct MessageQueue;
struct TouchPoint;

struct RenderContext {
  MessageQueue* render_queue;   // command buffers, simulation -> main
  MessageQueue* event_queue;    // EventBatch buffers, main -> simulation
  MessageBuffer* kept_buffer;   // the last command buffer drawn; main thread only
  SDL_Window* window;
  SDL_Renderer* renderer;
  uint32_t window_id;
  float scale;
  int32_t offset_x, offset_y;
  int32_t allscreen_offset_x_px, allscreen_offset_y_px;
  int32_t logical_w, logical_h;
  int32_t render_w, render_h;
  int32_t window_width, window_height;
  float texture_scale;
  int32_t texture_scale_enum;
  int32_t created_w, created_h;
  int32_t orientation_w, orientation_h;  // 1280x720 in landscape, 720x1280 in portrait
  int32_t allscreen_width_px, allscreen_height_px;
  int32_t max_texture_w, max_texture_h;
  int32_t keyboard_focus, mouse_focus;
  int32_t screen_uncleared;
  int32_t landscape;
  uint8_t clear_r, clear_g, clear_b;
  int32_t grid_x, grid_y;
  int32_t origin_x, origin_y;
  int32_t grid_set;
  int32_t grid_centred;
  FpsCounter fps_counter;      // main thread
  SDL_atomic_t render_fps;     // written by the frame, read by the tick
  SDL_atomic_t size_changed;   // set after the reported values are stored
  int32_t tick_count;          // -1 at creation; written by the tick
  int32_t global_tick_count;   // -1 at creation; written by the tick
  int32_t dev_mode;
  int32_t a11y_enabled;
  TouchPoint* touch_head;  // active touches, newest first; simulation thread
  int32_t touch_counter;   // the last finger number handed out
};

// The process's render context (set by start-up, cleared by shutdown).
extern RenderContext* render_context_active;

// A new context, or null (SDL's error text says why).
RenderContext* render_context_create(int dev_mode, int a11y_enabled);
// Frees the context, returning the kept buffer to the pool and releasing the
// queues; accepts null.
void render_context_destroy(RenderContext* ctx);
// Applies game_metadata.orientation_current to the orientation fields.
void render_apply_orientation(RenderContext* ctx);
