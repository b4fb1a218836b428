// Texture and cursor caches.
#include "engine/render/texcache.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <physfs.h>

#include "engine/core/log.h"
#include "engine/render/image.h"
#include "engine/render/render_context.h"

namespace {

template <typename Entry>
Entry** make_table(int buckets) {
  // SDL_calloc zero-fills the table, so every bucket starts as an empty chain. On failure it
  // returns null, the context's table pointer stays null, and the next lookup tries again.
  return static_cast<Entry**>(SDL_calloc(static_cast<size_t>(buckets), sizeof(Entry*)));
}

bool path_needs_rename(const char* path) {
  // The byte is widened as unsigned char before isspace/isupper, because a negative char value
  // would be outside their allowed range.
  for (const char* p = path; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isspace(c) || std::isupper(c)) return true;
  }
  return false;
}

// The texture takes the renderer's own pixel format: the software renderer
// blends a texture in the window's format about twice as fast as one it has
// to convert on every copy.
SDL_Texture* upload_rgba(SDL_Renderer* renderer, const uint8_t* pixels, int w, int h) {
  // The surface only wraps `pixels` with a pitch of w * 4. SDL_CreateTextureFromSurface copies
  // them into the texture, so both the surface and, in the caller, the pixels can be freed right
  // after.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(pixels), w, h, 32, w * 4,
                                                            SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer, surface);
  SDL_FreeSurface(surface);
  if (!t) return nullptr;
  // Blend mode is set so the image's alpha channel takes effect when it is drawn.
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  return t;
}

}  // namespace

uint8_t texcache_hash(const char* key) {
  // 5381 & 0xFF is 5, and the result is always 0 to 255, one of TEXCACHE_BUCKETS. For the key "a":
  // (5 * 33) & 0xFF is 165, and 165 ^ 97 gives bucket 196.
  uint8_t h = 5381 & 0xFF;
  for (const char* p = key; *p; ++p) h = static_cast<uint8_t>(h * 33) ^ static_cast<uint8_t>(static_cast<signed char>(*p));
  return h;
}

void texcache_suggest_name(const char* path, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t i = 0;
  // At most out_size - 1 bytes are copied and the result is always NUL-ended, so a longer path is
  // cut short. "My File.PNG" becomes "my-file.png".
  for (; path[i] && i + 1 < out_size; ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isspace(c)) c = '-';
    else if (std::isupper(c)) c = static_cast<unsigned char>(std::tolower(c));
    out[i] = static_cast<char>(c);
  }
  out[i] = '\0';
}

TextureCacheEntry* texcache_find_or_insert(RenderContext* ctx, const char* path) {
  if (!ctx || !path) return nullptr;
  // Locking happens only when the context has a texture_lock. The lazy table creation below also
  // runs under it.
  if (ctx->texture_lock) SDL_LockMutex(ctx->texture_lock);
  TextureCacheEntry* found = nullptr;
  if (!ctx->texture_table) ctx->texture_table = make_table<TextureCacheEntry>(TEXCACHE_BUCKETS);
  if (ctx->texture_table) {
    uint8_t b = texcache_hash(path);
    for (TextureCacheEntry* e = ctx->texture_table[b]; e; e = e->next) {
      if (std::strcmp(e->path, path) == 0) {
        found = e;
        break;
      }
    }
    // A new entry goes at the head of its bucket. It is zero-filled, so it has no texture and a
    // size of 0 x 0. If either allocation fails, nothing is inserted and null is returned;
    // SDL_free takes the null entry too.
    if (!found) {
      auto* e = static_cast<TextureCacheEntry*>(SDL_calloc(1, sizeof(TextureCacheEntry)));
      char* copy = e ? SDL_strdup(path) : nullptr;
      if (copy) {
        e->path = copy;
        e->next = ctx->texture_table[b];
        ctx->texture_table[b] = e;
        found = e;
      } else {
        SDL_free(e);
      }
    }
  }
  if (ctx->texture_lock) SDL_UnlockMutex(ctx->texture_lock);
  return found;
}

void texcache_set(RenderContext* ctx, TextureCacheEntry* entry, SDL_Texture* texture, int32_t w, int32_t h) {
  if (ctx->texture_lock) SDL_LockMutex(ctx->texture_lock);
  entry->texture = texture;
  if (texture) {
    entry->width = w;
    entry->height = h;
  }
  if (ctx->texture_lock) SDL_UnlockMutex(ctx->texture_lock);
}

bool texcache_entry_size(RenderContext* ctx, const char* path, bool* has_texture, int32_t* w, int32_t* h) {
  // An unknown path gets an empty entry here. It therefore reports true with has_texture false and
  // a 0 x 0 size instead of false.
  TextureCacheEntry* e = texcache_find_or_insert(ctx, path);
  if (!e) return false;
  if (ctx->texture_lock) SDL_LockMutex(ctx->texture_lock);
  *has_texture = e->texture != nullptr;
  *w = e->width;
  *h = e->height;
  if (ctx->texture_lock) SDL_UnlockMutex(ctx->texture_lock);
  return true;
}

TextureRef texcache_get(RenderContext* ctx, const char* path) {
  if (std::strcmp(path, "pixel") == 0 || std::strcmp(path, "solid") == 0)
    return TextureRef{0, ctx->white_texture, nullptr, 1280, 1280, 0.0f};
  const TextureRef placeholder{0, ctx->placeholder_texture, nullptr, 256, 256, 0.0f};
  TextureCacheEntry* e = texcache_find_or_insert(ctx, path);
  if (!e) return placeholder;
  // A load that failed leaves texture null, so each later call reads the file again and repeats
  // the dev-mode rename warning.
  if (e->texture) return TextureRef{e->is_target, e->texture, e, e->width, e->height, e->creation_scale};

  if (ctx->dev_mode && path_needs_rename(path)) {
    char suggestion[1024];
    texcache_suggest_name(path, suggestion, sizeof suggestion);
    log_warnf("Engine",
              "* WARNING: File path contains problematic characters.\n"
              "  To ensure cross-platform support, it is STRONGLY recommended\n"
              "  that file names be all lowercase with no spaces.\n\n"
              "  Consider renaming:\n    =%s=\n  to\n    =%s=",
              path, suggestion);
  }
  // The file is decoded and uploaded without holding the lock; only the entry's fields are stored
  // under it.
  int w = 0, h = 0;
  SDL_Texture* texture = nullptr;
  if (uint8_t* pixels = image_load_rgba(path, &w, &h)) {
    if (ctx->dev_mode && (w > 4000 || h > 4000)) {
      log_warnf("Engine",
                "* WARNING: Texture size exceeds what Android can handle.\n"
                "  The texture with path =%s= has dimensions that are larger than 1600x1600  and WILL NOT "
                "render on Android devices in HD Mode.",
                path);
    }
    texture = upload_rgba(ctx->renderer, pixels, w, h);
    image_free_pixels(pixels);
  }
  if (ctx->texture_lock) SDL_LockMutex(ctx->texture_lock);
  e->texture = texture;
  e->is_target = 0;
  e->creation_scale = 0.0f;
  e->warned = 0;
  // The size is stored only on success, so a failed load keeps whatever size the entry held. That
  // case is drawn as the 256 x 256 placeholder.
  if (texture) {
    e->width = w;
    e->height = h;
  }
  if (ctx->texture_lock) SDL_UnlockMutex(ctx->texture_lock);
  if (!texture) return placeholder;
  return TextureRef{0, texture, e, w, h, 0.0f};
}

void texcache_destroy(TextureCacheEntry** table) {
  if (!table) return;
  for (int b = 0; b < TEXCACHE_BUCKETS; ++b) {
    TextureCacheEntry* e = table[b];
    while (e) {
      TextureCacheEntry* next = e->next;
      // The texture is destroyed only when render_can_release_sdl_objects allows it, but the path
      // and the entry are always freed. The caller must drop its table pointer afterwards.
      if (e->texture && render_can_release_sdl_objects()) SDL_DestroyTexture(e->texture);
      SDL_free(e->path);
      SDL_free(e);
      e = next;
    }
  }
  SDL_free(table);
}

// This takes no lock, unlike the texture table, because the cursor table is used only on the main
// thread.
CursorCacheEntry* cursorcache_find_or_insert(RenderContext* ctx, const char* key) {
  if (!ctx || !key) return nullptr;
  if (!ctx->cursor_table) ctx->cursor_table = make_table<CursorCacheEntry>(CURSORCACHE_BUCKETS);
  if (!ctx->cursor_table) return nullptr;
  // The mask keeps the bucket within 0 to 15. For example, "a" hashes to 196, and 196 & 15 gives
  // 4.
  uint8_t b = texcache_hash(key) & (CURSORCACHE_BUCKETS - 1);
  for (CursorCacheEntry* e = ctx->cursor_table[b]; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e;
  auto* e = static_cast<CursorCacheEntry*>(SDL_calloc(1, sizeof(CursorCacheEntry)));
  if (!e) return nullptr;
  // If the key copy fails, the entry is freed before it is linked, so the table is left unchanged.
  e->key = SDL_strdup(key);
  if (!e->key) {
    SDL_free(e);
    return nullptr;
  }
  e->next = ctx->cursor_table[b];
  ctx->cursor_table[b] = e;
  return e;
}

SDL_Cursor* cursorcache_image_cursor(RenderContext* ctx, const char* path, int hot_x, int hot_y) {
  CursorCacheEntry* e = cursorcache_find_or_insert(ctx, path);
  if (!e) return SDL_GetDefaultCursor();
  if (e->cursor) return e->cursor;
  int w = 0, h = 0;
  uint8_t* pixels = image_load_rgba(path, &w, &h);
  if (!pixels) {
    // Tried again at the next call (the file may appear), logged once.
    if (!e->warned)
      log_warnf("Render", PHYSFS_exists(path) ? "Cursor image %s could not be read as an image: the default cursor is shown"
                                              : "Cursor image %s not found: the default cursor is shown",
                path);
    e->warned = 1;
    return SDL_GetDefaultCursor();
  }
  // The surface only wraps the loaded pixels. SDL_CreateColorCursor keeps its own copy, which is
  // why the pixels are freed below.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
  SDL_Cursor* c = s ? SDL_CreateColorCursor(s, hot_x, hot_y) : nullptr;
  if (!c && !e->warned)
    log_warnf("Render", "Cursor image %s (%dx%d, hot spot %d,%d) could not be made a cursor: %s", path, w, h, hot_x,
              hot_y, SDL_GetError());
  if (!c) e->warned = 1;
  if (s) SDL_FreeSurface(s);
  image_free_pixels(pixels);
  // A failed cursor is stored as null, so the next call loads the image and tries again. Meanwhile
  // warned keeps the log to one line per path.
  e->cursor = c;
  return c ? c : SDL_GetDefaultCursor();
}

SDL_Cursor* cursorcache_system_cursor(RenderContext* ctx, int id) {
  char key[32];
  // The id is spelled into a key such as "$QBKIT$3", so system cursors share the table with image
  // cursors.
  std::snprintf(key, sizeof key, "$QBKIT$%d", id);
  CursorCacheEntry* e = cursorcache_find_or_insert(ctx, key);
  if (!e) return SDL_GetDefaultCursor();
  // The system cursor is created once and then reused. If creation fails, it is retried on the
  // next call, and the default cursor stands in until then.
  if (!e->cursor) e->cursor = SDL_CreateSystemCursor(static_cast<SDL_SystemCursor>(id));
  return e->cursor ? e->cursor : SDL_GetDefaultCursor();
}

void cursorcache_destroy(CursorCacheEntry** table) {
  if (!table) return;
  for (int b = 0; b < CURSORCACHE_BUCKETS; ++b) {
    CursorCacheEntry* e = table[b];
    while (e) {
      CursorCacheEntry* next = e->next;
      // As with textures, the cursor is freed only when render_can_release_sdl_objects allows it.
      // The key and the entry are always freed.
      if (e->cursor && render_can_release_sdl_objects()) SDL_FreeCursor(e->cursor);
      SDL_free(e->key);
      SDL_free(e);
      e = next;
    }
  }
  SDL_free(table);
}
