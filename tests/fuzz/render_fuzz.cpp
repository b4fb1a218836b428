// libFuzzer target: the render command interpreter on SDL's software renderer.
// The first input byte chooses skip_draw (bit 0), replay (bit 1), HD (bit 2)
// and the letterbox (bit 3); the rest follows the stream header.
#include <SDL.h>
#include <physfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/vfs.h"
#include "engine/render/font.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"

namespace {

constexpr int kFuzzOutputW = 160, kFuzzOutputH = 90;
constexpr int32_t kFuzzGlyphPageSide = 256;

int no_url(const char*) { return 0; }

// SDL allocates what an input asks to draw into (render targets, temporary
// surfaces) at the sizes the input gives, and clears each: once the context
// stands (its window surface is the canvas's size), SDL's allocations above
// a 512-square texture (1 MB) are refused, so every input stays cheap and the
// interpreter's handling of failed textures is exercised too.
constexpr size_t kFuzzMaxAllocation = size_t{1} * 1024 * 1024 + 65536;
size_t allocation_cap = SIZE_MAX;
void* capped_malloc(size_t n) { return n > allocation_cap ? nullptr : std::malloc(n); }
void* capped_calloc(size_t n, size_t size) {
  return size != 0 && n > allocation_cap / size ? nullptr : std::calloc(n, size);
}
void* capped_realloc(void* p, size_t n) { return n > allocation_cap ? nullptr : std::realloc(p, n); }

RenderContext* context() {
  static RenderContext* ctx = [] {
    SDL_SetMemoryFunctions(capped_malloc, capped_calloc, capped_realloc, std::free);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_Init(SDL_INIT_VIDEO);
    log_preinit();
    msgbuf_pool_init();
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(QBK_FUZZ_DATA_DIR, nullptr, 0);
    engine_cvars.start_headless = 1;
    RenderContext* c = render_context_create(1, 0);
    if (!c) {
      std::fprintf(stderr, "no render context: %s\n", SDL_GetError());
      std::abort();
    }
    // A small output keeps each input's clears and copies cheap (the canvas is
    // scaled down onto it); what an input may draw is bounded by the output.
    SDL_SetWindowSize(c->window, kFuzzOutputW, kFuzzOutputH);
    SDL_PumpEvents();
    render_apply_scale(c);
    // Glyph pages of a quarter side: labels of random sizes fill a font's pages
    // within a few inputs, and each new 1024-square page is 4 MB to clear.
    c->glyph_page_w = c->glyph_page_h = kFuzzGlyphPageSide;
    c->default_font->glyph_cache->page_w = c->default_font->glyph_cache->page_h = kFuzzGlyphPageSide;
    render_open_url = no_url;
    allocation_cap = kFuzzMaxAllocation;
    return c;
  }();
  return ctx;
}

// An input may resize the window, make it fullscreen or maximise it; the next
// input starts again on the small output (a full-size window surface is
// refused by the cap, and nothing would draw for the rest of the run).
void restore_output(RenderContext* c) {
  const uint32_t flags = SDL_GetWindowFlags(c->window);
  if (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) SDL_SetWindowFullscreen(c->window, 0);
  if (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED)) SDL_RestoreWindow(c->window);
  int w = 0, h = 0;
  SDL_GetWindowSize(c->window, &w, &h);
  if (w != kFuzzOutputW || h != kFuzzOutputH) SDL_SetWindowSize(c->window, kFuzzOutputW, kFuzzOutputH);
  SDL_PumpEvents();
  render_apply_scale(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RenderContext* ctx = context();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  game_metadata.hd = (flags >> 2) & 1;
  game_metadata.hd_letterbox = (flags >> 3) & 1;
  MessageBuffer* buf = msgbuf_acquire();
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);
  if (size > 1 && msgbuf_reserve(buf, size - 1)) {
    std::memcpy(buf->data + buf->length, data + 1, size - 1);
    buf->length += size - 1;
  }
  render_interpret(ctx, buf, flags & 1, (flags >> 1) & 1);
  msgbuf_release(buf);
  log_free_entries(log_take_pending());
  restore_output(ctx);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  return 0;
}
