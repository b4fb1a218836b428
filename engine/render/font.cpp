// Font table, fonts over stb_truetype, glyph cache and skyline atlas, measuring.
#include "engine/render/font.h"

#include <cmath>
#include <cstring>

#include "engine/core/util.h"
#include "engine/core/vfs.h"
#include "engine/render/render_context.h"
#include "engine/render/texcache.h"

namespace {

// Big-endian reads, as font files store their integers.
uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

struct TableSpan {
  uint32_t offset, length;
};

// The table directory must lie inside the file and so must every table.
bool find_table(const uint8_t* data, size_t size, const char* tag, TableSpan* out) {
  uint32_t n = be16(data + 4);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = data + 12 + 16 * i;
    if (std::memcmp(rec, tag, 4) == 0) {
      out->offset = be32(rec + 8);
      out->length = be32(rec + 12);
      return true;
    }
  }
  return false;
}

bool font_file_sound(const uint8_t* data, size_t size) {
  if (size < 12) return false;
  uint32_t version = be32(data);
  if (version != 0x00010000u && version != 0x74727565u /* true */ && version != 0x4F54544Fu /* OTTO */)
    return false;
  // The directory is a 12-byte header plus 16 bytes per table; 10 tables need 172 bytes.
  uint64_t n = be16(data + 4);
  if (12 + 16 * n > size) return false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* rec = data + 12 + 16 * i;
    // The sum is taken in 64 bits, so an offset near 4 GiB plus a length cannot wrap below size.
    if (uint64_t{be32(rec + 8)} + be32(rec + 12) > size) return false;
  }
  TableSpan head{}, hhea{}, hmtx{}, maxp{}, cmap{};
  // The minimum lengths cover the fixed-offset fields read below: offset 50 in head, offset 34 in
  // hhea and offset 4 in maxp.
  if (!find_table(data, size, "head", &head) || head.length < 54) return false;
  if (!find_table(data, size, "hhea", &hhea) || hhea.length < 36) return false;
  if (!find_table(data, size, "maxp", &maxp) || maxp.length < 6) return false;
  if (!find_table(data, size, "hmtx", &hmtx) || !find_table(data, size, "cmap", &cmap)) return false;
  uint64_t glyphs = be16(data + maxp.offset + 4);
  uint64_t long_metrics = be16(data + hhea.offset + 34);
  // The long-metric count must lie between 1 and the glyph count. hmtx then needs 4 bytes per long
  // metric and 2 per remaining glyph: 100 glyphs with 80 long metrics need 360 bytes.
  if (long_metrics == 0 || long_metrics > glyphs) return false;
  if (long_metrics * 4 + (glyphs - long_metrics) * 2 > hmtx.length) return false;
  TableSpan loca{}, glyf{};
  // Only fonts with a glyf table need loca. Each of its glyphs + 1 entries must point inside glyf,
  // and short entries are stored halved.
  if (find_table(data, size, "glyf", &glyf)) {
    if (!find_table(data, size, "loca", &loca)) return false;
    bool long_offsets = be16(data + head.offset + 50) != 0;
    uint64_t entry = long_offsets ? 4 : 2;
    if ((glyphs + 1) * entry > loca.length) return false;
    for (uint64_t g = 0; g <= glyphs; ++g) {
      const uint8_t* p = data + loca.offset + g * entry;
      uint64_t off = long_offsets ? be32(p) : uint64_t{be16(p)} * 2;
      if (off > glyf.length) return false;
    }
  }
  return true;
}

// The glyph index of a code point; 0 for anything outside Unicode.
int find_glyph(const Font* font, uint32_t cp) {
  // stbtt returns 0 for a glyph the font lacks, and callers treat 0 as no glyph.
  if (cp > 0x10FFFFu) return 0;
  return stbtt_FindGlyphIndex(&font->info, static_cast<int>(cp));
}

uint8_t path_bucket(const char* path) { return texcache_hash(path); }

// A hit stamps the glyph's page with the current frame, which keeps that page from
// glyph_atlas_drop_unused.
CachedGlyph* lookup(GlyphCache* cache, uint64_t key) {
  for (GlyphCacheEntry* e = cache->buckets[glyph_bucket(key)]; e; e = e->next) {
    if (e->key != key) continue;
    if (e->glyph->page) e->glyph->page->last_frame = cache->frame;
    return e->glyph;
  }
  return nullptr;
}

// Frees every cached glyph that `drop` chooses.
template <typename Drop>
void drop_glyphs(GlyphCache* cache, Drop drop) {
  // Walks each bucket by pointer to link, so an entry is removed without tracking the previous
  // node; the placeless count drops with each removed glyph that had no page.
  for (GlyphCacheEntry*& head : cache->buckets) {
    for (GlyphCacheEntry** link = &head; *link;) {
      GlyphCacheEntry* e = *link;
      if (!drop(e->glyph)) {
        link = &e->next;
        continue;
      }
      *link = e->next;
      if (!e->glyph->page) --cache->placeless;
      SDL_free(e->glyph);
      SDL_free(e);
    }
  }
}

// New entries go at the head of their bucket. Returns false, caching nothing, when either
// allocation fails.
bool insert_glyph(GlyphCache* cache, uint64_t key, const CachedGlyph& g) {
  // Glyphs without a place cost no atlas room, so no restart ever frees them:
  // they are bounded here (labels of spaces at ever new sizes).
  if (!g.page && cache->placeless >= GLYPH_MAX_PLACELESS)
    drop_glyphs(cache, [](const CachedGlyph* glyph) { return glyph->page == nullptr; });
  auto* glyph = static_cast<CachedGlyph*>(SDL_malloc(sizeof(CachedGlyph)));
  auto* entry = static_cast<GlyphCacheEntry*>(SDL_malloc(sizeof(GlyphCacheEntry)));
  if (!glyph || !entry) {
    SDL_free(glyph);
    SDL_free(entry);
    return false;
  }
  *glyph = g;
  uint32_t b = glyph_bucket(key);
  entry->key = key;
  entry->glyph = glyph;
  entry->next = cache->buckets[b];
  cache->buckets[b] = entry;
  if (!g.page) ++cache->placeless;
  return true;
}

void free_skyline(SkylineNode* n) {
  while (n) {
    SkylineNode* next = n->next;
    SDL_free(n);
    n = next;
  }
}

struct SkylineSpot {
  SkylineNode* prev;   // node before the start (null: the start is the head)
  SkylineNode* start;
  uint32_t x, y, top;
};

// A bottom-left skyline search. Each node is tried as the left edge, the glyph rests on the
// highest node it spans, and the spot with the lowest top wins, with ties going to the narrower
// starting node. E.g. with nodes at x 0 (width 10, height 5) and x 10 (width 10, height 8), a
// glyph 15 wide placed at x 0 rests at y 8.
bool find_spot(const GlyphAtlasPage* page, uint32_t gw, uint32_t gh, uint32_t page_w, uint32_t page_h,
               SkylineSpot* best) {
  bool found = false;
  SkylineNode* prev = nullptr;
  for (SkylineNode* n = page->skyline; n; prev = n, n = n->next) {
    uint64_t x = n->x;
    if (x + gw > page_w) continue;
    uint64_t y = 0, covered = 0;
    for (SkylineNode* m = n; m && covered < gw; m = m->next) {
      if (m->y > y) y = m->y;
      covered += m->width;
    }
    if (covered < gw) continue;
    uint64_t top = y + gh;
    if (top > page_h) continue;
    if (!found || top < best->top || (top == best->top && n->width < best->start->width)) {
      *best = SkylineSpot{prev, n, static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(top)};
      found = true;
    }
  }
  return found;
}

// Inserts a node at the spot's x, with height top and width gw, ahead of the start node.
bool place(GlyphAtlasPage* page, const SkylineSpot& s, uint32_t gw) {
  auto* node = static_cast<SkylineNode*>(SDL_malloc(sizeof(SkylineNode)));
  if (!node) return false;
  *node = SkylineNode{s.x, s.top, gw, s.start};
  if (s.prev) s.prev->next = node;
  else page->skyline = node;
  // Drop the nodes the new one covers and shorten the one it covers in part.
  uint32_t remaining = gw;
  SkylineNode* n = node->next;
  // E.g. a glyph 15 wide over two nodes 10 wide frees the first node and leaves the second shifted
  // by 5 with width 5.
  while (n && remaining > 0) {
    if (n->width <= remaining) {
      remaining -= n->width;
      node->next = n->next;
      SDL_free(n);
      n = node->next;
    } else {
      n->x += remaining;
      n->width -= remaining;
      remaining = 0;
    }
  }
  // Neighbours of equal height are merged, which keeps the list short and each gap whole.
  for (SkylineNode* m = page->skyline; m && m->next;) {
    if (m->y == m->next->y) {
      SkylineNode* gone = m->next;
      m->width += gone->width;
      m->next = gone->next;
      SDL_free(gone);
    } else {
      m = m->next;
    }
  }
  return true;
}

// A new page's skyline is one node spanning the full width at height 0. Without a renderer the
// page has no texture, but glyphs are still placed on it and measured. New pages go at the head of
// the list, so they are searched first.
GlyphAtlasPage* new_page(GlyphCache* cache) {
  auto* page = static_cast<GlyphAtlasPage*>(SDL_calloc(1, sizeof(GlyphAtlasPage)));
  auto* node = static_cast<SkylineNode*>(SDL_malloc(sizeof(SkylineNode)));
  if (!page || !node) {
    SDL_free(page);
    SDL_free(node);
    return nullptr;
  }
  *node = SkylineNode{0, 0, static_cast<uint32_t>(cache->page_w), nullptr};
  page->skyline = node;
  page->last_frame = cache->frame;
  if (cache->renderer) {
    page->texture = SDL_CreateTexture(cache->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                                      cache->page_w, cache->page_h);
    if (page->texture) SDL_SetTextureBlendMode(page->texture, SDL_BLENDMODE_BLEND);
  }
  page->next = cache->pages;
  cache->pages = page;
  ++cache->page_count;
  return page;
}

}  // namespace

// Returns null when the allocation or the mutex creation fails.
FontTable* font_table_create() {
  auto* t = static_cast<FontTable*>(SDL_calloc(1, sizeof(FontTable)));
  if (!t) return nullptr;
  t->lock = SDL_CreateMutex();
  if (!t->lock) {
    SDL_free(t);
    return nullptr;
  }
  return t;
}

// Frees every loaded font and path, then the mutex; entries left by failed loads hold a null font,
// which font_free ignores.
void font_table_destroy(FontTable* table) {
  if (!table) return;
  for (FontTableEntry*& head : table->buckets) {
    FontTableEntry* e = head;
    while (e) {
      FontTableEntry* next = e->next;
      font_free(e->font);
      SDL_free(e->path);
      SDL_free(e);
      e = next;
    }
    head = nullptr;
  }
  SDL_DestroyMutex(table->lock);
  SDL_free(table);
}

Font* font_table_get(RenderContext* ctx, const char* path) {
  // A null path, or a context without a table, gives the default font without taking the lock.
  if (!path || !ctx->font_table) return ctx->default_font;
  FontTable* t = ctx->font_table;
  SDL_LockMutex(t->lock);
  Font* result = ctx->default_font;
  uint8_t b = path_bucket(path);
  FontTableEntry* found = nullptr;
  for (FontTableEntry* e = t->buckets[b]; e; e = e->next) {
    if (std::strcmp(e->path, path) == 0) {
      found = e;
      break;
    }
  }
  if (found) {
    if (found->font) result = found->font;
  } else {
    auto* e = static_cast<FontTableEntry*>(SDL_calloc(1, sizeof(FontTableEntry)));
    char* copy = e ? SDL_strdup(path) : nullptr;
    if (copy) {
      e->path = copy;
      e->font = font_load(ctx->renderer, ctx->glyph_page_w, ctx->glyph_page_h, path);
      e->next = t->buckets[b];
      t->buckets[b] = e;
      if (e->font) result = e->font;
    } else {
      SDL_free(e);
    }
  }
  SDL_UnlockMutex(t->lock);
  return result;
}

// The page side is the renderer's maximum, capped at GLYPH_PAGE_MAX_SIDE; a value of 0 or below
// also gives the cap.
int32_t font_page_side(int32_t renderer_max) {
  if (renderer_max <= 0 || renderer_max > GLYPH_PAGE_MAX_SIDE) return GLYPH_PAGE_MAX_SIDE;
  return renderer_max;
}

Font* font_load(SDL_Renderer* renderer, int32_t page_w, int32_t page_h, const char* path) {
  size_t size = 0;
  char* data = vfs_read_file(path, &size);
  if (!data) {
    SDL_SetError("Couldn't load '%s': %s", path, PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
    return nullptr;
  }
  return font_load_bytes(renderer, page_w, page_h, path, reinterpret_cast<uint8_t*>(data), size);
}

// Takes ownership of data: it is freed on every failure path here, and later by font_free.
Font* font_load_bytes(SDL_Renderer* renderer, int32_t page_w, int32_t page_h, const char* path, uint8_t* data,
                      size_t size) {
  auto* font = static_cast<Font*>(SDL_calloc(1, sizeof(Font)));
  auto* cache = static_cast<GlyphCache*>(SDL_calloc(1, sizeof(GlyphCache)));
  if (!font || !cache) {
    SDL_free(font);
    SDL_free(cache);
    SDL_free(data);
    SDL_OutOfMemory();
    return nullptr;
  }
  font->data = data;
  font->size = size;
  bool ok = font_file_sound(data, size) && stbtt_InitFont(&font->info, data, 0) != 0;
  if (ok) {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font->info, &ascent, &descent, &gap);
    // Requiring ascent above descent keeps the divisor in font_scale positive.
    ok = ascent > descent;
    font->ascent = static_cast<float>(ascent);
    font->descent = static_cast<float>(descent);
    font->line_gap = static_cast<float>(gap);
  }
  if (!ok) {
    SDL_free(data);
    SDL_free(font);
    SDL_free(cache);
    SDL_SetError("Font '%s' is bogus or corrupt", path);
    return nullptr;
  }
  cache->renderer = renderer;
  cache->page_w = font_page_side(page_w);
  cache->page_h = font_page_side(page_h);
  font->glyph_cache = cache;
  return font;
}

void glyph_atlas_reset(GlyphCache* c) {
  // Destroying a page's texture first draws what the renderer has queued from it.
  for (GlyphAtlasPage* p = c->pages; p;) {
    GlyphAtlasPage* next = p->next;
    // A page's texture is destroyed only when render_can_release_sdl_objects allows it.
    if (p->texture && render_can_release_sdl_objects()) SDL_DestroyTexture(p->texture);
    free_skyline(p->skyline);
    SDL_free(p);
    p = next;
  }
  c->pages = nullptr;
  c->page_count = 0;
  c->placeless = 0;
  // Every entry is freed as well, since glyphs point into the pages just freed; resets counts each
  // reset.
  for (GlyphCacheEntry*& head : c->buckets) {
    for (GlyphCacheEntry* e = head; e;) {
      GlyphCacheEntry* next = e->next;
      SDL_free(e->glyph);
      SDL_free(e);
      e = next;
    }
    head = nullptr;
  }
  ++c->resets;
}

void font_free(Font* font) {
  if (!font) return;
  if (GlyphCache* c = font->glyph_cache) {
    glyph_atlas_reset(c);
    SDL_free(c);
  }
  SDL_free(font->data);
  SDL_free(font);
}

// The code point fills the high 32 bits and the size in ten-thousandths of a pixel fills the low
// bits: 'A' (65) at 24 px gives (65 << 32) | 240000. A size that is not positive, or too large for
// 32 bits, keys as 0.
uint64_t glyph_key(uint32_t cp, float size) {
  float k = size * 10000.0f;
  uint64_t size_key = (k > 0.0f && k < 4294967296.0f) ? static_cast<uint64_t>(k) : 0;
  return (uint64_t{cp} << 32) | size_key;
}

// Joins the low 16 bits of the code point with the low 16 bits of the size key, mixes them, and
// keeps 5 bits, which selects one of 32 buckets.
uint32_t glyph_bucket(uint64_t key) {
  uint32_t cp = static_cast<uint32_t>(key >> 32);
  uint32_t k = ((cp & 0xFFFFu) << 16) | static_cast<uint32_t>(key & 0xFFFFu);
  uint32_t a = (k ^ 61u) ^ (k >> 16);
  a = a * 9u;
  a = a ^ (a >> 4);
  a = a * 668265261u;
  a = a ^ (a >> 15);
  return a & 31u;
}

// The scale makes size span ascent to descent: ascent 800, descent -200 and size 20 give 0.02 per
// font unit.
float font_scale(const Font* font, float size) { return size / (font->ascent - font->descent); }

float font_kerning(const Font* font, uint32_t a, uint32_t b, float scale) {
  // Returns 0 when either code point is 0, as at the end of text, or when the font has neither
  // kern nor GPOS data.
  if (a == 0 || b == 0 || (!font->info.kern && !font->info.gpos)) return 0.0f;
  int ga = find_glyph(font, a);
  int gb = find_glyph(font, b);
  return static_cast<float>(stbtt_GetGlyphKernAdvance(&font->info, ga, gb)) * scale;
}

// On a miss, the single code point is added and looked up again; the result stays null if
// glyph_cache_add skipped it.
CachedGlyph* glyph_cache_get(Font* font, uint32_t cp, float size) {
  if (!font || cp == 0) return nullptr;
  uint64_t key = glyph_key(cp, size);
  if (CachedGlyph* g = lookup(font->glyph_cache, key)) return g;
  glyph_cache_add(font, size, &cp, 1);
  return lookup(font->glyph_cache, key);
}

void glyph_cache_add(Font* font, float size, const uint32_t* cps, int count) {
  // The !(size > 0.0f) form also turns away NaN; sizes above FONT_MAX_PIXEL_SIZE are refused.
  if (!font || count <= 0 || !(size > 0.0f) || size > FONT_MAX_PIXEL_SIZE) return;
  GlyphCache* cache = font->glyph_cache;
  const float scale = font_scale(font, size);
  RasterGlyph* list = static_cast<RasterGlyph*>(SDL_calloc(static_cast<size_t>(count), sizeof(RasterGlyph)));
  if (!list) return;
  int made = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t cp = cps[i];
    if (cp == 0) continue;
    uint64_t key = glyph_key(cp, size);
    // Code points already cached, repeated earlier in this batch, or missing from the font are
    // skipped.
    if (lookup(cache, key)) continue;
    bool repeated = false;
    for (int j = 0; j < made; ++j) repeated = repeated || list[j].key == key;
    if (repeated) continue;
    int index = find_glyph(font, cp);
    if (index == 0) continue;
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&font->info, index, &advance, &lsb);
    RasterGlyph& g = list[made];
    g.key = key;
    g.advance = static_cast<float>(advance) * scale;
    g.left_side_bearing = static_cast<float>(lsb) * scale;
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    if (stbtt_GetGlyphBox(&font->info, index, &bx0, &by0, &bx1, &by1)) {
      g.x0 = std::floor(static_cast<float>(bx0) * scale);
      // y is negated because font units point up while bitmap rows run down; floor and ceil round
      // the box outward.
      g.y0 = std::floor(static_cast<float>(-by1) * scale);
      g.x1 = std::ceil(static_cast<float>(bx1) * scale);
      g.y1 = std::ceil(static_cast<float>(-by0) * scale);
    }
    int64_t w = static_cast<int64_t>(g.x1 - g.x0), h = static_cast<int64_t>(g.y1 - g.y0);
    // A glyph without a box, such as a space, keeps w and h at 0 and is still counted, so its
    // advance gets cached.
    if (w < 0 || h < 0) w = h = 0;
    g.w = static_cast<int32_t>(w);
    g.h = static_cast<int32_t>(h);
    ++made;
    // Only a glyph that can take a place on a page is rasterised.
    if (w == 0 || h == 0 || w + 2 > cache->page_w || h + 2 > cache->page_h) continue;
    uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    auto* coverage = static_cast<unsigned char*>(SDL_calloc(n, 1));
    // Coverage becomes white ARGB, with the coverage value as alpha.
    g.pixels = static_cast<uint32_t*>(SDL_malloc(n * 4));
    if (!coverage || !g.pixels) {
      SDL_free(coverage);
      SDL_free(g.pixels);
      g.pixels = nullptr;
      // On an allocation failure, the glyph is removed from the batch entirely.
      --made;
      continue;
    }
    stbtt_MakeGlyphBitmap(&font->info, coverage, g.w, g.h, g.w, scale, scale, index);
    ++cache->rasterised;
    for (uint64_t p = 0; p < n; ++p) g.pixels[p] = 0xFFFFFFu | (uint32_t{coverage[p]} << 24);
    SDL_free(coverage);
  }
  if (made > 1) {
    // Tallest first, then widest.
    for (int i = 1; i < made; ++i) {
      RasterGlyph v = list[i];
      int j = i - 1;
      while (j >= 0 && (list[j].h < v.h || (list[j].h == v.h && list[j].w < v.w))) {
        list[j + 1] = list[j];
        --j;
      }
      list[j + 1] = v;
    }
  }
  for (int i = 0; i < made; ++i)
    if (!glyph_atlas_pack(cache, &list[i])) break;
  for (int i = 0; i < made; ++i) SDL_free(list[i].pixels);
  SDL_free(list);
}

int glyph_atlas_pack(GlyphCache* cache, RasterGlyph* g) {
  // Leaves one empty pixel of border on each side: a 10x12 glyph takes 12x14 of the page, and its
  // pixels start at the spot plus 1.
  const int64_t gw = int64_t{g->w} + 2, gh = int64_t{g->h} + 2;
  CachedGlyph cg{nullptr, 0, 0, g->w, g->h, g->advance, g->left_side_bearing, g->x0, g->y0, g->x1, g->y1, nullptr};
  // Too big for a page, nothing to draw, or no page may be added: measured but not drawn.
  if (gw > cache->page_w || gh > cache->page_h || !g->pixels) return insert_glyph(cache, g->key, cg) ? 1 : 0;
  // Round 0 tries the existing pages, then may drop unused pages and adds one; round 1 tries again
  // and then gives up.
  for (int round = 0; round < 2; ++round) {
    for (GlyphAtlasPage* page = cache->pages; page; page = page->next) {
      SkylineSpot spot{};
      if (!find_spot(page, static_cast<uint32_t>(gw), static_cast<uint32_t>(gh), cache->page_w, cache->page_h,
                     &spot))
        continue;
      // Returns 0 when the skyline node cannot be allocated.
      if (!place(page, spot, static_cast<uint32_t>(gw))) return 0;
      if (page->texture) {
        SDL_Rect r{static_cast<int>(spot.x) + 1, static_cast<int>(spot.y) + 1, g->w, g->h};
        SDL_UpdateTexture(page->texture, &r, g->pixels, g->w * 4);
      }
      cg.texture = page->texture;
      cg.page = page;
      page->last_frame = cache->frame;
      cg.x = static_cast<int32_t>(spot.x) + 1;
      cg.y = static_cast<int32_t>(spot.y) + 1;
      return insert_glyph(cache, g->key, cg) ? 1 : 0;
    }
    if (round == 1) break;
    // Every page is full: drop the pages the last two frames took nothing from.
    // Glyphs still in use come back one by one as text asks for them, so text
    // always draws, and a font holds no more than its pages or what one
    // frame's text needs (labels whose size changes every tick would otherwise
    // fill any number of them). Pages in use stay: dropping them would make
    // text too large for the pages rasterise its glyphs again in every frame.
    if (cache->page_count >= GLYPH_MAX_PAGES) glyph_atlas_drop_unused(cache);
    if (!new_page(cache)) return 0;
  }
  return 0;
}

void glyph_cache_set_frame(Font* font, uint32_t frame) {
  if (font) font->glyph_cache->frame = frame;
}

int glyph_atlas_drop_unused(GlyphCache* c) {
  // The previous frame's pages count as in use: text drawn later in this
  // frame than the text asking for a new glyph has not yet touched its pages.
  const auto unused = [c](const GlyphAtlasPage* p) { return c->frame - p->last_frame > 1; };
  int dropped = 0;
  // The frame difference is unsigned: at frame 10, pages last used in frame 9 or 10 stay and a
  // page from frame 8 goes. Glyphs are dropped before pages because each one points at its page.
  for (GlyphAtlasPage* p = c->pages; p; p = p->next) dropped += unused(p);
  if (dropped == 0) return 0;
  drop_glyphs(c, [&unused](const CachedGlyph* glyph) { return glyph->page && unused(glyph->page); });
  // Destroying a page's texture first draws what the renderer has queued from it.
  for (GlyphAtlasPage** link = &c->pages; *link;) {
    GlyphAtlasPage* p = *link;
    if (!unused(p)) {
      link = &p->next;
      continue;
    }
    *link = p->next;
    if (p->texture) SDL_DestroyTexture(p->texture);
    free_skyline(p->skyline);
    SDL_free(p);
    --c->page_count;
  }
  // Dropping pages counts as a reset, like a full reset does.
  ++c->resets;
  return dropped;
}

void font_measure_text(Font* font, const char* text, float size, float* out_w, float* out_h) {
  const float scale = font_scale(font, size);
  // The height is one line, gap included, times the scale.
  if (out_h) *out_h = (font->ascent - font->descent + font->line_gap) * scale;
  if (!out_w) return;
  const bool kerning = font->info.kern || font->info.gpos;
  float width = 0.0f;
  const char* cursor = text ? text : "";
  uint32_t cp = util_utf8_next(&cursor);
  while (cp != 0) {
    uint32_t next = util_utf8_next(&cursor);
    float advance = 0.0f;
    // Uses the cached advance when this size has one, and otherwise reads it from hmtx. Each
    // advance is truncated to whole pixels but kerning is not: two advances of 7.6 sum to 14.
    if (CachedGlyph* g = lookup(font->glyph_cache, glyph_key(cp, size))) {
      advance = g->advance;
    } else {
      int index = find_glyph(font, cp);
      if (index != 0) {
        int adv = 0, lsb = 0;
        stbtt_GetGlyphHMetrics(&font->info, index, &adv, &lsb);
        advance = static_cast<float>(adv) * scale;
      }
    }
    width += std::trunc(advance);
    if (kerning && next != 0) width += font_kerning(font, cp, next, scale);
    cp = next;
  }
  *out_w = width;
}

// Never reads or fills the glyph cache, so it measures without rasterising. Each advance is
// truncated to hundredths of a pixel: 12.3456 adds 1234 hundredths, and 1234 alone gives a width
// of 12.34.
void font_measure_text_quantized(const Font* font, const char* text, float size, float* out_w, float* out_h) {
  const float scale = font_scale(font, size);
  if (out_h) *out_h = (font->ascent - font->descent + font->line_gap) * scale * 100.0f / 100.0f;
  if (!out_w) return;
  const bool kerning = font->info.kern || font->info.gpos;
  float hundredths = 0.0f;
  const char* cursor = text ? text : "";
  uint32_t cp = util_utf8_next(&cursor);
  while (cp != 0) {
    uint32_t next = util_utf8_next(&cursor);
    int index = find_glyph(font, cp);
    if (index != 0) {
      int adv = 0, lsb = 0;
      stbtt_GetGlyphHMetrics(&font->info, index, &adv, &lsb);
      hundredths += std::trunc(static_cast<float>(adv) * scale * 100.0f);
    }
    if (kerning && next != 0) hundredths += font_kerning(font, cp, next, scale) * 100.0f;
    cp = next;
  }
  *out_w = hundredths / 100.0f;
}
