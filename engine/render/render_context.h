// The render context: the renderer's single state record. It owns the SDL
// window and renderer, the two message queues between the threads (command
// buffers from the simulation to the main thread, input event batches the
// other way), the kept command buffer, the texture, cursor and font caches
// with the default textures and font, and the orientation, size and scale
// state that maps the logical canvas onto the window.
// Reads: renderer.fullscreen, renderer.borderless, renderer.vsync,
// renderer.start_headless and game_metadata (hd, highdpi, gametitle, icon,
// scale_quality, hd_max_scale, orientation_*).
#pragma once
#include <SDL.h>

#include <atomic>
#include <cstdint>

#include "engine/core/util.h"

struct MessageBuffer;
struct MessageQueue;
struct Font;
struct FontTable;
struct TextureCacheEntry;
struct CursorCacheEntry;
struct TouchPoint;

// The fields the simulation thread reads or writes are atomics; the rest
// belong to the main thread.
struct RenderContext {
  MessageQueue* render_queue;   // command buffers, simulation -> main
  MessageQueue* event_queue;    // EventBatch buffers, main -> simulation
  MessageBuffer* kept_buffer;   // the last command buffer drawn; main thread only
  SDL_Window* window;
  SDL_Renderer* renderer;
  SDL_Texture* placeholder_texture;  // 256x256, drawn for images that cannot be loaded
  SDL_Texture* white_texture;        // opaque white: "pixel" and "solid" (reported as 1280x1280)
  SDL_Texture* capture_texture;      // screenshot target, made at the first capture
  int32_t capture_w, capture_h;      // the capture texture's size
  CursorCacheEntry** cursor_table;   // 16 buckets, made at first use
  TextureCacheEntry** texture_table; // 256 buckets, made at first use
  SDL_mutex* texture_lock;           // the texture table, shared with the measuring natives
  Font* default_font;
  FontTable* font_table;
  uint32_t draw_serial;              // counts the buffers drawn: glyph atlases keep the pages in use
  uint32_t window_id;
  std::atomic<float> scale;
  std::atomic<int32_t> offset_x, offset_y;
  std::atomic<int32_t> allscreen_offset_x_px, allscreen_offset_y_px;
  std::atomic<int32_t> logical_w, logical_h;
  std::atomic<int32_t> render_w, render_h;
  std::atomic<int32_t> window_width, window_height;
  std::atomic<float> texture_scale;
  std::atomic<int32_t> texture_scale_enum;
  int32_t created_w, created_h;
  std::atomic<int32_t> orientation_w, orientation_h;  // 1280x720 in landscape, 720x1280 in portrait
  std::atomic<int32_t> allscreen_width_px, allscreen_height_px;
  int32_t max_texture_w, max_texture_h;  // 2048 where the renderer reports 0
  int32_t glyph_page_w, glyph_page_h;    // the renderer's own limit (0: none) capped at 1024
  std::atomic<int32_t> keyboard_focus, mouse_focus;
  int32_t screen_uncleared;
  std::atomic<int32_t> landscape;
  uint8_t clear_r, clear_g, clear_b;
  int32_t grid_x, grid_y;
  int32_t origin_x, origin_y;
  std::atomic<int32_t> grid_set;
  std::atomic<int32_t> grid_centred;
  // A boot of the Ruby host makes the renderer forget the grid, but only from
  // the first command buffer written after it: the buffers still queued were
  // written with the old grid and draw (and take their screenshots) with it.
  std::atomic<uint64_t> buffers_pushed;    // command buffers handed over; simulation thread
  uint64_t buffers_popped;                 // command buffers taken; main thread only
  std::atomic<uint64_t> grid_reset_after;  // the grid is forgotten after this buffer (RENDER_NO_GRID_RESET: none)
  FpsCounter fps_counter;      // main thread
  SDL_atomic_t render_fps;     // written by the frame, read by the tick
  SDL_atomic_t size_changed;   // set after the reported values are stored
  std::atomic<int32_t> tick_count;         // -1 at creation; written by the tick
  std::atomic<int32_t> global_tick_count;  // -1 at creation; written by the tick
  int32_t dev_mode;
  int32_t a11y_enabled;
  TouchPoint* touch_head;  // active touches, newest first; simulation thread
  int32_t touch_counter;   // the last finger number handed out
};

constexpr uint64_t RENDER_NO_GRID_RESET = UINT64_MAX;

// The white texture's real side; it is always drawn whole.
constexpr int RENDER_WHITE_TEXTURE_SIDE = 8;

// What render_compute_scale finds.
struct RenderScaleInfo {
  int32_t window_w, window_h;
  int32_t base_w, base_h;
  int32_t output_w, output_h;
  float fit_x, fit_y;
  float density;
  float uncapped_scale;
  float fit;
  int32_t hd_class;
  float base_w_f, base_h_f;
  int32_t uncapped_offset_x, uncapped_offset_y;
  float capped_scale;
  int32_t capped_offset_x, capped_offset_y;
};

// The process's render context (set by start-up, cleared by shutdown).
extern RenderContext* render_context_active;

// A new context with its window and renderer, or null (SDL's error text says why).
RenderContext* render_context_create(int dev_mode, int a11y_enabled);
// Frees everything the context owns; accepts null.
void render_context_destroy(RenderContext* ctx);

// False once the X display is lost: destroying an SDL texture, cursor,
// renderer or window would then ask SDL for X work. The teardown frees the
// engine's own records and leaves those objects to SDL, which still holds
// them, for the process exit to reclaim.
bool render_can_release_sdl_objects();
// Sets SDL's render driver hint to the named driver when SDL offers it and
// nothing chose one before.
void render_prefer_driver(const char* name);
// Applies game_metadata.orientation_current to the orientation fields.
void render_apply_orientation(RenderContext* ctx);
// Flips game_metadata.orientation_current and applies it.
void render_toggle_orientation(RenderContext* ctx);

// The scale for a base canvas shown in a window of window_w x window_h points
// whose output is output_w x output_h pixels, with an HD cap class (0: none).
void render_compute_scale_for(RenderScaleInfo* out, int32_t base_w, int32_t base_h, int32_t window_w,
                              int32_t window_h, int32_t output_w, int32_t output_h, int32_t hd_max_scale);
// The same for the context's window and renderer; false when either has no size.
bool render_compute_scale(RenderScaleInfo* out, RenderContext* ctx);
// Stores the scale state for the current window; a window or output without
// a size leaves everything as it was.
void render_apply_scale(RenderContext* ctx);

// The four letterbox bars (left, bottom, right, top) in output pixels, built
// from the canvas edges; bars without area are left out. Returns the count.
int render_letterbox_bars(const RenderContext* ctx, SDL_Rect out[4]);

// Hands a finished command buffer to the main thread (simulation thread, or
// start-up before the simulation thread runs).
void render_queue_push(RenderContext* ctx, MessageBuffer* buf);
// Takes the oldest command buffer (main thread); the grid is forgotten first
// when it is the first buffer written after a boot.
MessageBuffer* render_queue_pop(RenderContext* ctx);
// A boot of the Ruby host: the buffers written from now on start without a
// grid until they set one (simulation thread, or start-up).
void render_note_boot(RenderContext* ctx);
// True once the grid has been set since the last boot, as far as the buffers
// the main thread has taken show.
bool render_grid_set_since_boot(const RenderContext* ctx);
