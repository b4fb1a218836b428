// Texture and cursor caches: every texture the renderer draws is found by a
// string (an image path, a render-target or pixel-array name, or "pixel" /
// "solid" for plain white); images load on first use and stay until unloaded,
// and a file that cannot be loaded draws as the placeholder. Cursors made from
// images and SDL's system cursors are cached the same way.
// The texture table is shared with the measuring natives on the simulation
// thread through ctx->texture_lock; the cursor table is main-thread only.
#pragma once
#include <SDL.h>

#include <cstdint>

struct RenderContext;

struct TextureCacheEntry {
  char* path;
  SDL_Texture* texture;
  int32_t is_target;
  int32_t width, height;
  int32_t warned;
  TextureCacheEntry* next;
  float creation_scale;
};

struct TextureRef {
  int32_t is_target;
  SDL_Texture* texture;
  TextureCacheEntry* entry;  // null for the white and placeholder textures
  int32_t width, height;
  float creation_scale;
};

struct CursorCacheEntry {
  char* key;
  SDL_Cursor* cursor;
  CursorCacheEntry* next;
  int warned;  // the image's failure was logged (once per path)
};

constexpr int TEXCACHE_BUCKETS = 256;
constexpr int CURSORCACHE_BUCKETS = 16;

// The bucket byte of a key (5381, h * 33 XOR signed byte, 8 bits).
uint8_t texcache_hash(const char* key);

// The entry for path, inserting an empty one; null for a null path or no memory.
TextureCacheEntry* texcache_find_or_insert(RenderContext* ctx, const char* path);
// The texture to draw for path (main thread), loading an image on first use.
TextureRef texcache_get(RenderContext* ctx, const char* path);
// Stores a texture and its size in an entry (under the table lock).
void texcache_set(RenderContext* ctx, TextureCacheEntry* entry, SDL_Texture* texture, int32_t w, int32_t h);
// Size of the path's entry as the measuring natives see it: false without an
// entry; otherwise has_texture and the entry's size.
bool texcache_entry_size(RenderContext* ctx, const char* path, bool* has_texture, int32_t* w, int32_t* h);
void texcache_destroy(TextureCacheEntry** table);

// The rename the dev-mode warning suggests: white space to '-', upper case to lower.
void texcache_suggest_name(const char* path, char* out, size_t out_size);

CursorCacheEntry* cursorcache_find_or_insert(RenderContext* ctx, const char* key);
SDL_Cursor* cursorcache_image_cursor(RenderContext* ctx, const char* path, int hot_x, int hot_y);
SDL_Cursor* cursorcache_system_cursor(RenderContext* ctx, int id);
void cursorcache_destroy(CursorCacheEntry** table);
