// libFuzzer target: the render command interpreter on SDL's software renderer.
// The first input byte chooses skip_draw (bit 0), replay (bit 1), HD (bit 2)
// and the letterbox (bit 3); the rest follows the stream header.
//
// Inputs share one render context (its caches, render targets and capture
// texture carry over from input to input), made again every
// kInputsPerContext inputs. With QBK_RENDER_FUZZ_HISTORY=path every input
// since the context was made is kept in that file (each as a 32-bit length
// and its bytes, written before it runs), and QBK_RENDER_FUZZ_REPLAY=path
// runs such a file in order on a fresh context and exits: a finding that
// needs the inputs before it is reproduced from the history.
#include <SDL.h>
#include <physfs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// SDL is not built with the address sanitizer: a read past one of its
// buffers goes unseen, or faults only when the heap happens to end there.
// Its large buffers (surface pixels) therefore get a mapping of their own
// with inaccessible space on both sides, as large as the buffer, so that
// such a read faults at once whatever ran before. Every block carries a
// header with its size and kind.
constexpr size_t kGuardFrom = 16384;
constexpr uint64_t kBlockMagic = 0x51424b534446ULL;
struct BlockHeader {
  uint64_t magic;
  uint32_t size;  // the caller's size (blocks are below the cap)
  uint32_t guarded;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps blocks 16-byte aligned");
size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
size_t round_to_page(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

void* guarded_alloc(size_t n) {
  // [guard][header page + block][guard], the block ending on the trailing guard.
  const size_t body = round_to_page(((n + 15) & ~size_t{15}) + sizeof(BlockHeader));
  const size_t guard = round_to_page(n);
  auto* base = static_cast<uint8_t*>(mmap(nullptr, guard + body + guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(base + guard, body, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, guard + body + guard);
    return nullptr;
  }
  uint8_t* user = base + guard + body - ((n + 15) & ~size_t{15});
  auto* h = reinterpret_cast<BlockHeader*>(user) - 1;
  *h = BlockHeader{kBlockMagic, static_cast<uint32_t>(n), 1};
  return user;
}

BlockHeader* header_of(void* p) {
  auto* h = static_cast<BlockHeader*>(p) - 1;
  if (h->magic != kBlockMagic) std::abort();  // not a block of this allocator
  return h;
}

void* block_alloc(size_t n, bool zero) {
  if (n > allocation_cap || n > UINT32_MAX) return nullptr;
  if (n >= kGuardFrom) return guarded_alloc(n);  // fresh pages are zero
  auto* h = static_cast<BlockHeader*>(zero ? std::calloc(1, sizeof(BlockHeader) + n)
                                           : std::malloc(sizeof(BlockHeader) + n));
  if (!h) return nullptr;
  *h = BlockHeader{kBlockMagic, static_cast<uint32_t>(n), 0};
  return h + 1;
}

void block_free(void* p) {
  if (!p) return;
  BlockHeader* h = header_of(p);
  h->magic = 0;
  if (!h->guarded) {
    std::free(h);
    return;
  }
  const size_t n = h->size;
  const size_t body = round_to_page(((n + 15) & ~size_t{15}) + sizeof(BlockHeader));
  const size_t guard = round_to_page(n);
  uint8_t* base = static_cast<uint8_t*>(p) + ((n + 15) & ~size_t{15}) - body - guard;
  munmap(base, guard + body + guard);
}

void* capped_malloc(size_t n) { return block_alloc(n, false); }
void* capped_calloc(size_t n, size_t size) {
  if (size != 0 && n > allocation_cap / size) return nullptr;
  return block_alloc(n * size, true);
}
void* capped_realloc(void* p, size_t n) {
  if (!p) return block_alloc(n, false);
  const size_t old = header_of(p)->size;
  void* q = block_alloc(n, false);
  if (!q) return nullptr;
  std::memcpy(q, p, old < n ? old : n);
  block_free(p);
  return q;
}

// Inputs that share one render context before it is made again: enough for
// state to build up across inputs, few enough that the history stays small.
constexpr int kInputsPerContext = 1000;
RenderContext* current_context = nullptr;
int inputs_on_context = 0;
FILE* history = nullptr;

void start_sdl() {
  SDL_SetMemoryFunctions(capped_malloc, capped_calloc, capped_realloc, block_free);
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_Init(SDL_INIT_VIDEO);
  log_preinit();
  msgbuf_pool_init();
  PHYSFS_setAllocator(&vfs_physfs_allocator);
  PHYSFS_init(nullptr);
  PHYSFS_mount(QBK_FUZZ_DATA_DIR, nullptr, 0);
  engine_cvars.start_headless = 1;
  render_open_url = no_url;
  const char* path = std::getenv("QBK_RENDER_FUZZ_HISTORY");
  if (path && *path) {
    history = std::fopen(path, "wb");
    if (!history) std::fprintf(stderr, "cannot write the history to %s\n", path);
  }
}

RenderContext* make_context() {
  allocation_cap = SIZE_MAX;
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
  allocation_cap = kFuzzMaxAllocation;
  return c;
}

// The shared context, made again after kInputsPerContext inputs; the history
// then starts again too.
RenderContext* context() {
  static const bool started = (start_sdl(), true);
  (void)started;
  if (current_context && inputs_on_context >= kInputsPerContext) {
    allocation_cap = SIZE_MAX;
    render_context_destroy(current_context);
    current_context = nullptr;
    log_free_entries(log_take_pending());
  }
  if (!current_context) {
    current_context = make_context();
    inputs_on_context = 0;
    if (history) history = std::freopen(nullptr, "wb", history);
  }
  ++inputs_on_context;
  return current_context;
}

void record(const uint8_t* data, size_t size) {
  if (!history) return;
  const uint32_t n = static_cast<uint32_t>(size);
  std::fwrite(&n, sizeof n, 1, history);
  std::fwrite(data, 1, size, history);
  std::fflush(history);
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

int run_input(const uint8_t* data, size_t size) {
  RenderContext* ctx = context();
  record(data, size);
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
  // What the input queued is drawn now, within this input, not in the next
  // one's first flush.
  if (ctx->renderer) SDL_RenderFlush(ctx->renderer);
  msgbuf_release(buf);
  log_free_entries(log_take_pending());
  restore_output(ctx);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  return 0;
}

// Runs every input of a history file in order, then exits.
void replay_history(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "cannot read the history %s\n", path);
    std::exit(1);
  }
  uint32_t n = 0;
  size_t count = 0;
  while (std::fread(&n, sizeof n, 1, f) == 1) {
    auto* data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!data || std::fread(data, 1, n, f) != n) {
      std::fprintf(stderr, "the history %s ends inside input %zu\n", path, count);
      std::free(data);
      break;
    }
    run_input(data, n);
    std::free(data);
    ++count;
  }
  std::fclose(f);
  std::fprintf(stderr, "replayed %zu inputs from %s\n", count, path);
  std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* path = std::getenv("QBK_RENDER_FUZZ_REPLAY")) replay_history(path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return run_input(data, size); }
