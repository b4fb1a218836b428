// Fonts: loading and validation, glyph keys, the skyline packer, and text measuring.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/render/font.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"
#include "tests/support/temp_vfs.h"

namespace {

std::string font_bytes() {
  std::ifstream in(std::string(QBK_BINARY_DIR) + "/font.ttf", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A font over the given bytes with pages of the given side and no renderer.
Font* load_bytes(const std::string& bytes, int32_t page = 1024) {
  auto* copy = static_cast<uint8_t*>(SDL_malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return font_load_bytes(nullptr, page, page, "test.ttf", copy, bytes.size());
}

std::vector<uint32_t> skyline(const GlyphAtlasPage* page) {
  std::vector<uint32_t> out;
  for (SkylineNode* n = page->skyline; n; n = n->next) out.insert(out.end(), {n->x, n->y, n->width});
  return out;
}

RasterGlyph raster(uint32_t cp, int32_t w, int32_t h, std::vector<uint32_t>& storage) {
  storage.assign(static_cast<size_t>(w) * h, 0xFFFFFFFFu);
  RasterGlyph g{};
  g.w = w, g.h = h, g.key = glyph_key(cp, 10.0f), g.pixels = storage.data(), g.advance = static_cast<float>(w);
  return g;
}

TEST(Font, ValidationRefusesBrokenFiles) {
  const std::string good = font_bytes();
  ASSERT_GT(good.size(), 1000u);
  Font* ok = load_bytes(good);
  ASSERT_NE(ok, nullptr);
  EXPECT_GT(ok->ascent, ok->descent);
  font_free(ok);
  std::string flat_metrics = good;
  // hhea ascent (offset 4 in the table) set to the descent's value.
  uint32_t n = (uint8_t(good[4]) << 8) | uint8_t(good[5]);
  for (uint32_t i = 0; i < n; ++i) {
    const char* rec = good.data() + 12 + 16 * i;
    if (std::string(rec, 4) == "hhea") {
      uint32_t off = (uint8_t(rec[8]) << 24) | (uint8_t(rec[9]) << 16) | (uint8_t(rec[10]) << 8) | uint8_t(rec[11]);
      flat_metrics[off + 4] = good[off + 6];
      flat_metrics[off + 5] = good[off + 7];
    }
  }
  const std::string cases[] = {"", "not a font at all, just text", good.substr(0, 2000), good.substr(0, good.size() / 2),
                               flat_metrics};
  for (const std::string& bad : cases) {
    EXPECT_EQ(load_bytes(bad), nullptr) << bad.size();
    EXPECT_STREQ(SDL_GetError(), "Font 'test.ttf' is bogus or corrupt");
  }
}

TEST(Font, PageSidesAndGlyphKeys) {
  EXPECT_EQ(font_page_side(0), 1024);  // no reported limit
  EXPECT_EQ(font_page_side(512), 512);
  EXPECT_EQ(font_page_side(16384), 1024);
  EXPECT_EQ(glyph_key('a', 22.0f), glyph_key('a', 22.00004f));
  EXPECT_EQ(glyph_key('a', 22.0f), (uint64_t{'a'} << 32) | 220000u);
  EXPECT_NE(glyph_key('a', 22.0f), glyph_key('a', 22.001f));
}

TEST(Font, SkylinePlacesTallestFirstAndMergesLevels) {
  Font* font = load_bytes(font_bytes());
  ASSERT_NE(font, nullptr);
  // Real glyphs of three heights, given shortest first.
  const uint32_t cps[] = {'.', 'l', 'x'};
  glyph_cache_add(font, 40.0f, cps, 3);
  CachedGlyph* l = glyph_cache_get(font, 'l', 40.0f);
  CachedGlyph* x = glyph_cache_get(font, 'x', 40.0f);
  CachedGlyph* dot = glyph_cache_get(font, '.', 40.0f);
  ASSERT_TRUE(l && x && dot);
  EXPECT_EQ(font->glyph_cache->page_count, 1);
  EXPECT_EQ(l->x, 1);
  EXPECT_EQ(l->y, 1);
  EXPECT_EQ(x->x, l->w + 3);
  EXPECT_EQ(dot->x, l->w + x->w + 5);
  EXPECT_GT(l->h, x->h);
  EXPECT_GT(x->h, dot->h);
  font_free(font);

  // Two equal glyphs side by side leave one level; a third of another height starts a new one.
  font = load_bytes(font_bytes(), 64);
  std::vector<uint32_t> s1, s2, s3;
  RasterGlyph a = raster('a', 10, 10, s1), b = raster('b', 10, 10, s2), c = raster('c', 60, 5, s3);
  ASSERT_EQ(glyph_atlas_pack(font->glyph_cache, &a), 1);
  EXPECT_EQ(skyline(font->glyph_cache->pages), (std::vector<uint32_t>{0, 12, 12, 12, 0, 52}));
  ASSERT_EQ(glyph_atlas_pack(font->glyph_cache, &b), 1);
  EXPECT_EQ(skyline(font->glyph_cache->pages), (std::vector<uint32_t>{0, 12, 24, 24, 0, 40}));
  ASSERT_EQ(glyph_atlas_pack(font->glyph_cache, &c), 1);
  EXPECT_EQ(skyline(font->glyph_cache->pages), (std::vector<uint32_t>{0, 19, 62, 62, 0, 2}));
  EXPECT_EQ(glyph_cache_get(font, 'c', 10.0f)->y, 13);
  font_free(font);
}

TEST(Font, AGlyphTooBigForAPageIsMeasuredButHasNoPlace) {
  Font* font = load_bytes(font_bytes(), 512);
  ASSERT_EQ(font->glyph_cache->page_w, 512);
  std::vector<uint32_t> s1, s2;
  RasterGlyph tall = raster('t', 10, 511, s1), fits = raster('f', 10, 510, s2);
  EXPECT_EQ(glyph_atlas_pack(font->glyph_cache, &tall), 1);
  EXPECT_EQ(glyph_atlas_pack(font->glyph_cache, &fits), 1);
  CachedGlyph* t = glyph_cache_get(font, 't', 10.0f);
  CachedGlyph* f = glyph_cache_get(font, 'f', 10.0f);
  EXPECT_EQ(t->x, 0);
  EXPECT_EQ(t->advance, 10.0f);
  EXPECT_EQ(f->x, 1);
  EXPECT_EQ(font->glyph_cache->page_count, 1);
  // A huge size is measured, never rasterised onto a page.
  CachedGlyph* big = glyph_cache_get(font, 'W', 1500.0f);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->texture, nullptr);
  EXPECT_GT(big->advance, 500.0f);
  EXPECT_EQ(font->glyph_cache->page_count, 1);
  font_free(font);
}

// Pages per font are capped; a glyph that finds them all full starts the
// atlas again and still gets a place, so text never stops drawing. Each glyph
// here is drawn in a frame of its own, with a frame without text between.
TEST(Font, PagesPerFontAreCappedAndAFullAtlasStartsAgain) {
  Font* font = load_bytes(font_bytes(), 64);
  const int count = 2 * GLYPH_MAX_PAGES + 3;
  std::vector<std::vector<uint32_t>> storage(count);
  for (int i = 0; i < count; ++i) {
    glyph_cache_set_frame(font, static_cast<uint32_t>(2 * (i + 1)));
    RasterGlyph g = raster(0x100 + i, 60, 60, storage[i]);
    ASSERT_EQ(glyph_atlas_pack(font->glyph_cache, &g), 1);
    EXPECT_LE(font->glyph_cache->page_count, GLYPH_MAX_PAGES) << i;
  }
  EXPECT_EQ(font->glyph_cache->resets, 2u);
  EXPECT_EQ(font->glyph_cache->page_count, 3);
  CachedGlyph* last = glyph_cache_get(font, 0x100 + count - 1, 10.0f);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->x, 1);  // placed on the newest page
  EXPECT_EQ(last->y, 1);
  // Real glyphs at ever new sizes (a label growing every tick) always get a place.
  for (int i = 0; i < 400; ++i) {
    glyph_cache_set_frame(font, static_cast<uint32_t>(2 * (count + i + 1)));
    CachedGlyph* g = glyph_cache_get(font, 'W', 20.0f + static_cast<float>(i) * 0.05f);
    ASSERT_NE(g, nullptr) << i;
    EXPECT_GT(g->x, 0) << i;
    EXPECT_LE(font->glyph_cache->page_count, GLYPH_MAX_PAGES);
  }
  font_free(font);
}

// A full atlas drops only the pages the last two frames took no glyph from:
// glyphs drawn every frame stay cached however many pages they need, also
// when other text asks for a new glyph before them, while the pages of
// glyphs no longer drawn make room.
TEST(Font, AFullAtlasKeepsThePagesInUse) {
  Font* font = load_bytes(font_bytes(), 64);  // one 60x60 glyph a page
  const int still = GLYPH_MAX_PAGES + 4;
  std::vector<std::vector<uint32_t>> storage(still + 1);
  int packed_still = 0;
  for (uint32_t frame = 1; frame <= 8; ++frame) {
    glyph_cache_set_frame(font, frame);
    // One new glyph, then the same glyphs every frame (private code points
    // the font lacks: a miss leaves the packing to the test).
    for (int i = 0; i <= still; ++i) {
      const uint32_t cp = i == 0 ? 0xE800 + frame : 0xE100 + i;
      if (glyph_cache_get(font, cp, 10.0f)) continue;  // a hit: nothing packed
      packed_still += i > 0;
      RasterGlyph g = raster(cp, 60, 60, storage[i]);
      ASSERT_EQ(glyph_atlas_pack(font->glyph_cache, &g), 1);
    }
    EXPECT_EQ(packed_still, still) << frame;
    // The still glyphs, this frame's new one and the last frame's.
    EXPECT_EQ(font->glyph_cache->page_count, still + (frame > 1 ? 2 : 1)) << frame;
    EXPECT_EQ(font->glyph_cache->resets, frame > 2 ? frame - 2 : 0) << frame;
    if (frame > 2) {
      EXPECT_EQ(glyph_cache_get(font, 0xE800 + frame - 2, 10.0f), nullptr) << "dropped in " << frame;
    }
  }
  for (int i = 1; i <= still; ++i) EXPECT_GT(glyph_cache_get(font, 0xE100 + i, 10.0f)->x, 0) << i;
  font_free(font);
}

size_t cached_entries(const GlyphCache* cache, bool placeless_only = false) {
  size_t n = 0;
  for (const GlyphCacheEntry* head : cache->buckets)
    for (const GlyphCacheEntry* e = head; e; e = e->next) n += !placeless_only || !e->glyph->page;
  return n;
}

// Glyphs that never get an atlas place (a space has no pixels, a glyph
// larger than a page is only measured) stay bounded in number however many
// sizes ask for them, and dropping them keeps the glyphs on the pages. The
// cache's count of them stays the number it holds, so a drop happens only
// once the bound is reached again, not at every new size after the first.
TEST(Font, GlyphsWithoutAPlaceAreBounded) {
  struct Case {
    uint32_t cp;
    float first, step;
  } cases[] = {{' ', 8.0f, 0.01f}, {'W', 1500.0f, 0.1f}};
  for (const Case& c : cases) {
    Font* font = load_bytes(font_bytes());
    CachedGlyph* w = glyph_cache_get(font, 'W', 40.0f);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->page, nullptr);
    const uint32_t rasterised = font->glyph_cache->rasterised;
    float advance = 0.0f;
    for (int i = 0; i < 5000; ++i) {
      glyph_cache_set_frame(font, static_cast<uint32_t>(i + 1));
      const float size = c.first + c.step * static_cast<float>(i);
      CachedGlyph* g = glyph_cache_get(font, c.cp, size);
      ASSERT_NE(g, nullptr) << c.cp << " at " << size;
      EXPECT_EQ(g->page, nullptr);
      EXPECT_EQ(g->texture, nullptr);
      EXPECT_GE(g->advance, advance);  // measured as before
      advance = g->advance;
      ASSERT_LE(cached_entries(font->glyph_cache), GLYPH_MAX_PLACELESS + 1) << c.cp << " at " << size;
      ASSERT_EQ(font->glyph_cache->placeless, cached_entries(font->glyph_cache, true)) << c.cp << " at " << size;
      // The first drop comes at the bound; from then on the cache holds
      // between one and the bound of them.
      ASSERT_EQ(cached_entries(font->glyph_cache, true),
                i < static_cast<int>(GLYPH_MAX_PLACELESS) ? static_cast<size_t>(i + 1)
                                                          : (i - GLYPH_MAX_PLACELESS) % GLYPH_MAX_PLACELESS + 1)
          << c.cp << " at " << size;
    }
    EXPECT_EQ(glyph_cache_get(font, 'W', 40.0f), w);
    EXPECT_EQ(font->glyph_cache->rasterised, rasterised);
    EXPECT_EQ(font->glyph_cache->resets, 0u);
    font_free(font);
  }
}

TEST(Font, MeasuringStopsAtNulAndCountsKerning) {
  Font* font = load_bytes(font_bytes());
  float w = -1, h = -1;
  font_measure_text(font, "", 22.0f, &w, &h);
  EXPECT_EQ(w, 0.0f);
  EXPECT_FLOAT_EQ(h, (font->ascent - font->descent + font->line_gap) * font_scale(font, 22.0f));
  float av = 0, a = 0, v = 0;
  for (auto measure : {font_measure_text, +[](Font* f, const char* t, float s, float* ow, float* oh) {
                         font_measure_text_quantized(f, t, s, ow, oh);
                       }}) {
    measure(font, "AV", 40.0f, &av, nullptr);
    measure(font, "A", 40.0f, &a, nullptr);
    measure(font, "V", 40.0f, &v, nullptr);
    EXPECT_LT(av, a + v - 1.0f);
  }
  EXPECT_EQ(glyph_cache_get(font, 0, 22.0f), nullptr);
  EXPECT_EQ(glyph_cache_get(font, 0xE000, 22.0f), nullptr);  // not in the font: nothing cached
  EXPECT_EQ(font->glyph_cache->page_count, 0);
  // The quantized measure does not depend on what was cached.
  float before = 0, after = 0;
  font_measure_text_quantized(font, "Hello", 24.0f, &before, nullptr);
  glyph_cache_get(font, 'H', 24.0f);
  font_measure_text_quantized(font, "Hello", 24.0f, &after, nullptr);
  EXPECT_EQ(before, after);
  font_free(font);
}

TEST(Font, TheTableRemembersFontsThatCouldNotBeLoaded) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  ASSERT_TRUE(log_preinit());
  ASSERT_TRUE(msgbuf_pool_init());
  RenderContext* ctx = render_env_create();
  ASSERT_NE(ctx, nullptr) << SDL_GetError();
  EXPECT_EQ(font_table_get(ctx, nullptr), ctx->default_font);
  EXPECT_EQ(font_table_get(ctx, "fonts/late.ttf"), ctx->default_font);
  vfs.dir.write("fonts/late.ttf", font_bytes());
  vfs.dir.write("fonts/now.ttf", font_bytes());
  EXPECT_EQ(font_table_get(ctx, "fonts/late.ttf"), ctx->default_font);  // not tried again
  Font* now = font_table_get(ctx, "fonts/now.ttf");
  EXPECT_NE(now, ctx->default_font);
  EXPECT_EQ(font_table_get(ctx, "fonts/now.ttf"), now);
  render_env_destroy(ctx);
  msgbuf_pool_destroy();
  log_shutdown();
}

// One static label of 62 glyphs at 700 pixels on a 1920x1080 window: measured
// at 700 and drawn at 1050, its glyphs need more atlas pages than a font
// keeps. Drawn frame after frame, they are rasterised in the first frame only.
TEST(Font, AStaticLabelLargerThanTheAtlasIsRasterisedOnce) {
  ASSERT_TRUE(log_preinit());
  ASSERT_TRUE(msgbuf_pool_init());
  RenderContext* ctx = render_env_create();
  ASSERT_NE(ctx, nullptr) << SDL_GetError();
  render_env_resize(ctx, 1920, 1080);
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1);
  w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}, {"clear", 1}});
  w.prim(RENDER_PRIM_LABEL,
         {{"x", 10.0}, {"y", 400.0}, {"text", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")},
          {"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}, {"blend", 1}, {"size_px", 700.0}});
  w.end_pass();
  GlyphCache* cache = ctx->default_font->glyph_cache;
  uint32_t rasterised = 0, resets = 0;
  for (int frame = 0; frame < 6; ++frame) {
    w.buf->read_pos = 0;
    render_interpret(ctx, w.buf, 0, 0);
    if (frame == 0) {
      ASSERT_GT(cache->rasterised, 62u) << "the label should need more than one size";
      rasterised = cache->rasterised, resets = cache->resets;
      continue;
    }
    EXPECT_EQ(cache->rasterised, rasterised) << "frame " << frame;
    EXPECT_EQ(cache->resets, resets) << "frame " << frame;
  }
  render_env_destroy(ctx);
  msgbuf_pool_destroy();
  log_shutdown();
}

}  // namespace
