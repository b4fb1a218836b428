// Fonts and the glyph atlas: the font table (font files by path, loaded once
// through the virtual file system), the Font record over stb_truetype, the
// per-font glyph cache keyed by code point and pixel size, the skyline packer
// that places glyph bitmaps on atlas pages, and text measuring.
// The font table is shared with the simulation thread's text measuring and
// has its own mutex; glyph caches, pages and every SDL call are main-thread.
#pragma once
#include <SDL.h>
#include <stb_truetype.h>

#include <cstddef>
#include <cstdint>

// At most this many atlas pages per font; when they are full, the pages that
// no glyph of the buffer being drawn or the one before came from are dropped
// and the glyphs in use come back as they are drawn. Pages in use are kept:
// text that needs more pages than this gets them, and is not rasterised again
// in every frame.
constexpr int GLYPH_MAX_PAGES = 16;
// At most this many cached glyphs without an atlas place per font (glyphs
// without pixels, larger than a page); beyond it they are dropped and come
// back, measured again, when asked for.
constexpr uint32_t GLYPH_MAX_PLACELESS = 512;
// Page sides never exceed this.
constexpr int32_t GLYPH_PAGE_MAX_SIDE = 1024;
// Glyphs are rasterised only for pixel sizes in (0, FONT_MAX_PIXEL_SIZE].
constexpr float FONT_MAX_PIXEL_SIZE = 2048.0f;

struct SkylineNode {
  uint32_t x, y, width;
  SkylineNode* next;
};

struct GlyphAtlasPage {
  SDL_Texture* texture;
  SkylineNode* skyline;
  GlyphAtlasPage* next;
  uint32_t last_frame;  // the last buffer (glyph_cache_set_frame) that took a glyph from it
};

struct CachedGlyph {
  SDL_Texture* texture;
  int32_t x, y, w, h;
  float advance;
  float left_side_bearing;
  float x0, y0, x1, y1;
  GlyphAtlasPage* page;  // the page it has a place on (even one without texture); null: no place
};

struct GlyphCacheEntry {
  uint64_t key;
  CachedGlyph* glyph;
  GlyphCacheEntry* next;
};

struct GlyphCache {
  SDL_Renderer* renderer;
  int32_t page_w, page_h;
  GlyphAtlasPage* pages;  // newest first
  int32_t page_count;
  uint32_t resets;  // times full pages were dropped to make room
  uint32_t frame;   // the drawn buffer the cache is serving (glyph_cache_set_frame)
  uint32_t placeless;   // cached glyphs without an atlas place
  uint32_t rasterised;  // glyph bitmaps made, for tests and benchmarks
  GlyphCacheEntry* buckets[32];
};

struct Font {
  stbtt_fontinfo info;
  uint8_t* data;  // the file's bytes, owned
  size_t size;
  GlyphCache* glyph_cache;
  float ascent, descent, line_gap;  // hhea, font units
};

struct RasterGlyph {
  int32_t w, h;
  uint64_t key;
  uint32_t* pixels;
  float advance, left_side_bearing, x0, y0, x1, y1;
};

struct FontTableEntry {
  char* path;
  Font* font;
  FontTableEntry* next;
};

struct FontTable {
  FontTableEntry* buckets[256];
  SDL_mutex* lock;
};

struct RenderContext;

FontTable* font_table_create();
void font_table_destroy(FontTable* table);
// The font of path, loading it on first use; a null path, or a file that could
// not be loaded (remembered), gives the context's default font.
Font* font_table_get(RenderContext* ctx, const char* path);

// The page side for a renderer's reported maximum (0 means no limit).
int32_t font_page_side(int32_t renderer_max);
// Loads and checks a font file; null with SDL's error set on failure. The
// renderer is used later, on the main thread, for atlas pages.
Font* font_load(SDL_Renderer* renderer, int32_t page_w, int32_t page_h, const char* path);
// The same over bytes already read (takes ownership of data, SDL's allocator).
Font* font_load_bytes(SDL_Renderer* renderer, int32_t page_w, int32_t page_h, const char* path, uint8_t* data,
                      size_t size);
void font_free(Font* font);

uint64_t glyph_key(uint32_t cp, float size);
uint32_t glyph_bucket(uint64_t key);
CachedGlyph* glyph_cache_get(Font* font, uint32_t cp, float size);
void glyph_cache_add(Font* font, float size, const uint32_t* cps, int count);
int glyph_atlas_pack(GlyphCache* cache, RasterGlyph* g);
// Tells the font's cache which drawn buffer asks for glyphs (any number that
// changes from one buffer to the next).
void glyph_cache_set_frame(Font* font, uint32_t frame);
// Drops every page and cached glyph of a cache (glyph pointers die with them).
void glyph_atlas_reset(GlyphCache* cache);
// Drops the pages no glyph of the current or the previous frame came from,
// with their glyphs; the number of pages dropped.
int glyph_atlas_drop_unused(GlyphCache* cache);

float font_scale(const Font* font, float size);
// Kerning of a pair in pixels at the given scale; 0 when the font has no kerning data.
float font_kerning(const Font* font, uint32_t a, uint32_t b, float scale);
void font_measure_text(Font* font, const char* text, float size, float* out_w, float* out_h);
void font_measure_text_quantized(const Font* font, const char* text, float size, float* out_w, float* out_h);
