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
#include "tests/support/render_env.h"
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
// atlas again and still gets a place, so text never stops drawing.
TEST(Font, PagesPerFontAreCappedAndAFullAtlasStartsAgain) {
  Font* font = load_bytes(font_bytes(), 64);
  const int count = 2 * GLYPH_MAX_PAGES + 3;
  std::vector<std::vector<uint32_t>> storage(count);
  for (int i = 0; i < count; ++i) {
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
    CachedGlyph* g = glyph_cache_get(font, 'W', 20.0f + static_cast<float>(i) * 0.05f);
    ASSERT_NE(g, nullptr) << i;
    EXPECT_GT(g->x, 0) << i;
    EXPECT_LE(font->glyph_cache->page_count, GLYPH_MAX_PAGES);
  }
  font_free(font);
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

}  // namespace
