// The renderer's costs: stream records parsed without drawing, 64x64 alpha
// sprites per frame through the interpreter beside the same SDL calls made
// directly (the scene of bench/sprites/README: shared texture, full size,
// angle 0, alpha blending, a 1280x720 canvas cleared every frame), a sprite
// far wider than the canvas, a glyph
// cache hit (also after many glyphs without an atlas place), a 100-character
// label, a static label too large for the glyph atlas, and a 1280x720
// screenshot encode.
// Headless: SDL's dummy video driver and software renderer.
#include <benchmark/benchmark.h>
#include <physfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/vfs.h"
#include "engine/render/font.h"
#include "engine/render/image.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "engine/render/texcache.h"

namespace {

RenderContext* context() {
  static RenderContext* ctx = [] {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_Init(SDL_INIT_VIDEO);
    log_preinit();
    msgbuf_pool_init();
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(QBK_BINARY_DIR, nullptr, 0);
    PHYSFS_mount(QBK_SOURCE_DIR "/bench/sprites", nullptr, 0);
    RenderContext* c = render_context_create(0, 0);
    if (!c) std::abort();
    SDL_SetWindowSize(c->window, 1280, 720);
    SDL_PumpEvents();
    render_apply_scale(c);
    return c;
  }();
  return ctx;
}

struct Pos {
  float x, y;
};
// The scene's start positions (xorshift32 from 2463534242).
std::vector<Pos> positions(int n) {
  uint32_t s = 2463534242u;
  auto frand = [&] {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return static_cast<float>(s % 1000000u) / 1000000.0f;
  };
  std::vector<Pos> p(n);
  for (Pos& q : p) {
    q.x = static_cast<float>(static_cast<int>(frand() * (1280 - 64)));
    q.y = static_cast<float>(static_cast<int>(frand() * (720 - 64)));
    frand(), frand();
  }
  return p;
}

void write_sprite(MessageBuffer* b, const char* path, float x, float y, float w, float h, float angle = 0) {
  msgbuf_write_i32(b, RENDER_PRIM_SPRITE);
  msgbuf_write_string(b, path);
  const float head[] = {x, y, 0, w, h, 0, 0, angle};
  for (float v : head) msgbuf_write_f32(b, v);
  for (int v : {255, 255, 255, 255}) msgbuf_write_i32(b, v);
  for (float v : {0.0f, 0.0f, -1.0f, -1.0f, 0.0f, 0.0f, -1.0f, -1.0f}) msgbuf_write_f32(b, v);
  msgbuf_write_i32(b, 0), msgbuf_write_i32(b, 0);
  msgbuf_write_f32(b, 0.5f), msgbuf_write_f32(b, 0.5f);
  msgbuf_write_i32(b, 1), msgbuf_write_i32(b, 100);
  msgbuf_write_f32(b, 0), msgbuf_write_f32(b, 0);
  msgbuf_write_i32(b, 0);
}

// One frame's buffer: a bottom-left grid, one screen pass cleared to (24, 24, 32), n sprites.
MessageBuffer* sprite_frame(int n) {
  MessageBuffer* b = msgbuf_acquire();
  msgbuf_write_i32(b, 0), msgbuf_write_i32(b, 1);
  msgbuf_write_i32(b, RENDER_OP_SET_GRID), msgbuf_write_f32(b, 0), msgbuf_write_f32(b, 720), msgbuf_write_i32(b, -1);
  msgbuf_write_i32(b, RENDER_OP_RENDER_PASSES), msgbuf_write_i32(b, 1), msgbuf_write_i32(b, 0);
  for (int v : {24, 24, 32, 255}) msgbuf_write_i32(b, v);
  msgbuf_write_string(b, nullptr);
  for (int v : {1280, 720, 0, 1}) msgbuf_write_i32(b, v);
  // The scene's y counts from the top; the stream's from the bottom.
  for (const Pos& p : positions(n)) write_sprite(b, "sprite.png", p.x, 720 - p.y - 64, 64, 64);
  msgbuf_write_i32(b, RENDER_PRIM_END_PASS);
  return b;
}

void BM_ParseRecordsWithoutDrawing(benchmark::State& state) {
  RenderContext* ctx = context();
  const int n = 10000;
  MessageBuffer* b = sprite_frame(n);
  for (auto _ : state) {
    b->read_pos = 0;
    render_interpret(ctx, b, 1, 0);  // superseded: the screen pass is read, not drawn
  }
  state.SetItemsProcessed(state.iterations() * n);
  msgbuf_release(b);
}
BENCHMARK(BM_ParseRecordsWithoutDrawing);

void BM_SpriteFrameInterpreter(benchmark::State& state) {
  RenderContext* ctx = context();
  MessageBuffer* b = sprite_frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    b->read_pos = 0;
    render_interpret(ctx, b, 0, 0);
    SDL_RenderPresent(ctx->renderer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  msgbuf_release(b);
}
BENCHMARK(BM_SpriteFrameInterpreter)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same frame with SDL called directly, as the plain reference program does.
void BM_SpriteFramePlainSdl(benchmark::State& state) {
  RenderContext* ctx = context();
  SDL_Texture* t = texcache_get(ctx, "sprite.png").texture;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  std::vector<Pos> pos = positions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SDL_SetRenderDrawColor(ctx->renderer, 24, 24, 32, 255);
    SDL_RenderClear(ctx->renderer);
    for (const Pos& p : pos) {
      SDL_FRect d{p.x, p.y, 64, 64};
      SDL_RenderCopyExF(ctx->renderer, t, nullptr, &d, 0.0, nullptr, SDL_FLIP_NONE);
    }
    SDL_RenderPresent(ctx->renderer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpriteFramePlainSdl)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// A sprite of a 4x2048 image drawn 3600x720 from x = -850 (its visible
// texels make a copy wider than the canvas, so it goes in blocks), at the
// angle given in degrees.
void BM_WideSpriteOfTallTexture(benchmark::State& state) {
  RenderContext* ctx = context();
  std::vector<uint8_t> px(4 * 2048 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 | 3);
  MessageBuffer* b = msgbuf_acquire();
  msgbuf_write_i32(b, 0), msgbuf_write_i32(b, 1);
  msgbuf_write_i32(b, RENDER_OP_UPLOAD_PIXEL_ARRAY);
  msgbuf_write_string(b, "tall");
  msgbuf_write_i32(b, 4), msgbuf_write_i32(b, 2048);
  msgbuf_write_string_n(b, reinterpret_cast<const char*>(px.data()), static_cast<uint32_t>(px.size()));
  render_interpret(ctx, b, 0, 0);
  msgbuf_release(b);
  b = msgbuf_acquire();
  msgbuf_write_i32(b, 0), msgbuf_write_i32(b, 1);
  msgbuf_write_i32(b, RENDER_OP_SET_GRID), msgbuf_write_f32(b, 0), msgbuf_write_f32(b, 720), msgbuf_write_i32(b, -1);
  msgbuf_write_i32(b, RENDER_OP_RENDER_PASSES), msgbuf_write_i32(b, 1), msgbuf_write_i32(b, 0);
  for (int v : {24, 24, 32, 255}) msgbuf_write_i32(b, v);
  msgbuf_write_string(b, nullptr);
  for (int v : {1280, 720, 0, 1}) msgbuf_write_i32(b, v);
  write_sprite(b, "tall", -850, 0, 3600, 720, static_cast<float>(state.range(0)));
  msgbuf_write_i32(b, RENDER_PRIM_END_PASS);
  for (auto _ : state) {
    b->read_pos = 0;
    render_interpret(ctx, b, 0, 0);
    SDL_RenderPresent(ctx->renderer);
  }
  msgbuf_release(b);
}
BENCHMARK(BM_WideSpriteOfTallTexture)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_GlyphCacheHit(benchmark::State& state) {
  Font* font = context()->default_font;
  glyph_cache_get(font, 'g', 22.0f);
  for (auto _ : state) benchmark::DoNotOptimize(glyph_cache_get(font, 'g', 22.0f));
}
BENCHMARK(BM_GlyphCacheHit);

// One frame's buffer: a bottom-left grid, one screen pass cleared to black,
// one white label of the default font at the given pixel size (0: size_enum 0).
MessageBuffer* label_frame(const char* text, float size_px) {
  MessageBuffer* b = msgbuf_acquire();
  msgbuf_write_i32(b, 0), msgbuf_write_i32(b, 1);
  msgbuf_write_i32(b, RENDER_OP_SET_GRID), msgbuf_write_f32(b, 0), msgbuf_write_f32(b, 720), msgbuf_write_i32(b, -1);
  msgbuf_write_i32(b, RENDER_OP_RENDER_PASSES), msgbuf_write_i32(b, 1), msgbuf_write_i32(b, 0);
  for (int v : {0, 0, 0, 255}) msgbuf_write_i32(b, v);
  msgbuf_write_string(b, nullptr);
  for (int v : {1280, 720, 0, 1}) msgbuf_write_i32(b, v);
  msgbuf_write_i32(b, RENDER_PRIM_LABEL);
  msgbuf_write_f32(b, 10), msgbuf_write_f32(b, 400), msgbuf_write_f32(b, 0);
  msgbuf_write_string(b, text);
  msgbuf_write_string(b, nullptr);
  msgbuf_write_f32(b, 0);
  for (int v : {0, 255, 255, 255, 255, 0, 1}) msgbuf_write_i32(b, v);
  msgbuf_write_f32(b, size_px), msgbuf_write_i32(b, 0), msgbuf_write_f32(b, 0), msgbuf_write_i32(b, 0);
  msgbuf_write_f32(b, 0);
  msgbuf_write_i32(b, RENDER_PRIM_END_PASS);
  return b;
}

// A glyph cache hit after labels of spaces at 20,000 sizes: glyphs without an
// atlas place pile up in the cache's 32 chains unless they are bounded.
void BM_GlyphCacheHitAfterManySpaceSizes(benchmark::State& state) {
  RenderContext* ctx = context();
  Font* font = font_load(ctx->renderer, 1024, 1024, "font.ttf");
  if (!font) std::abort();
  glyph_cache_get(font, 'g', 22.0f);
  for (int i = 0; i < 20000; ++i) {
    glyph_cache_set_frame(font, static_cast<uint32_t>(i + 1));
    glyph_cache_get(font, ' ', 8.0f + static_cast<float>(i) * 0.01f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(glyph_cache_get(font, 'g', 22.0f));
  size_t entries = 0;
  for (const GlyphCacheEntry* head : font->glyph_cache->buckets)
    for (const GlyphCacheEntry* e = head; e; e = e->next) ++entries;
  state.counters["entries"] = static_cast<double>(entries);
  font_free(font);
}
BENCHMARK(BM_GlyphCacheHitAfterManySpaceSizes);

void BM_Label100Characters(benchmark::State& state) {
  RenderContext* ctx = context();
  std::string text;
  while (text.size() < 100) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(100);
  MessageBuffer* b = label_frame(text.c_str(), 0);
  b->read_pos = 0;
  render_interpret(ctx, b, 0, 0);  // glyphs cached before timing
  for (auto _ : state) {
    b->read_pos = 0;
    render_interpret(ctx, b, 0, 0);
  }
  msgbuf_release(b);
}
BENCHMARK(BM_Label100Characters)->Unit(benchmark::kMicrosecond);

void resize(RenderContext* ctx, int w, int h) {
  SDL_SetWindowSize(ctx->window, w, h);
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  render_apply_scale(ctx);
}

// A static label of 62 distinct glyphs at 700 pixels on a 1920x1080 window,
// drawn and presented every frame: measured at 700 and drawn at 1050, its
// glyphs need more atlas pages than a font keeps, yet once drawn they should
// stay cached. Counts the glyphs rasterised and the page drops per frame.
void BM_StaticLargeLabelFrame(benchmark::State& state) {
  RenderContext* ctx = context();
  resize(ctx, 1920, 1080);
  MessageBuffer* b = label_frame("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 700.0f);
  GlyphCache* cache = ctx->default_font->glyph_cache;
  for (int i = 0; i < 2; ++i) {  // the first frames rasterise
    b->read_pos = 0;
    render_interpret(ctx, b, 0, 0);
  }
  const uint32_t resets = cache->resets, rasterised = cache->rasterised;
  for (auto _ : state) {
    b->read_pos = 0;
    render_interpret(ctx, b, 0, 0);
    SDL_RenderPresent(ctx->renderer);
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["pages"] = cache->page_count;
  state.counters["drops_per_frame"] = benchmark::Counter(static_cast<double>(cache->resets - resets) / frames);
  state.counters["rasterised_per_frame"] =
      benchmark::Counter(static_cast<double>(cache->rasterised - rasterised) / frames);
  msgbuf_release(b);
  resize(ctx, 1280, 720);
}
BENCHMARK(BM_StaticLargeLabelFrame)->Unit(benchmark::kMillisecond);

void BM_ScreenshotEncode1280x720(benchmark::State& state) {
  std::vector<uint8_t> px(1280 * 720 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 4 % 1280) ^ (i / 5120) ^ (i & 3) * 60);
  for (auto _ : state) {
    size_t size = 0;
    uint8_t* png = image_encode_png(px.data(), 1280, 720, 0, 0, &size);
    benchmark::DoNotOptimize(png);
    image_free_png(png);
  }
}
BENCHMARK(BM_ScreenshotEncode1280x720)->Unit(benchmark::kMillisecond);

}  // namespace
