// The HD sprite map: sprite path -> the image file to use at each scale
// class. Filled at every boot from the framework's texture atlas (only with
// game_metadata.hd on); the map owns copies of every key and path, so nothing
// in it depends on Ruby objects living on. Keys are compared as bytes with
// their length, so a path need not be NUL-terminated.
#include <mruby.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/render/drawcmd.h"

namespace {

struct HdEntry {
  char* key;  // null: empty slot
  size_t key_len;
  HdSpriteVariants variants;  // paths owned
};

HdEntry* table = nullptr;
size_t table_cap = 0;  // power of two
size_t table_used = 0;
// The entry found last: sprites of one path tend to come in runs.
HdEntry* last_hit = nullptr;

uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
  return h;
}

char* copy_bytes(const char* p, size_t n) {
  char* out = static_cast<char*>(SDL_malloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

void free_entry(HdEntry* e) {
  SDL_free(e->key);
  for (const char* p : e->variants.path) SDL_free(const_cast<char*>(p));
  std::memset(e, 0, sizeof *e);
}

HdEntry* find_slot(HdEntry* slots, size_t cap, const char* key, size_t len) {
  size_t i = hash_bytes(key, len) & (cap - 1);
  while (slots[i].key) {
    if (slots[i].key_len == len && std::memcmp(slots[i].key, key, len) == 0) return &slots[i];
    i = (i + 1) & (cap - 1);
  }
  return &slots[i];
}

bool grow() {
  size_t cap = table_cap ? table_cap * 2 : 64;
  auto* slots = static_cast<HdEntry*>(SDL_calloc(cap, sizeof(HdEntry)));
  if (!slots) return false;
  for (size_t i = 0; i < table_cap; ++i)
    if (table[i].key) *find_slot(slots, cap, table[i].key, table[i].key_len) = table[i];
  SDL_free(table);
  last_hit = nullptr;
  table = slots;
  table_cap = cap;
  return true;
}

const char* const kTextureKeys[8] = {"texture_100", "texture_125", "texture_150", "texture_175",
                                     "texture_200", "texture_250", "texture_300", "texture_400"};
const char* const kClassKeys[8] = {"texture_100_scale_enum", "texture_125_scale_enum", "texture_150_scale_enum",
                                   "texture_175_scale_enum", "texture_200_scale_enum", "texture_250_scale_enum",
                                   "texture_300_scale_enum", "texture_400_scale_enum"};

struct FillState {
  mrb_sym texture_keys[8];
  mrb_sym class_keys[8];
  int32_t added;
};

// One atlas entry: a String key and a Hash of eight paths and classes. Reads
// only the Hash's own keys (no default procs run), so nothing here calls Ruby.
int add_atlas_entry(mrb_state* mrb, mrb_value key, mrb_value val, void* data) {
  auto* f = static_cast<FillState*>(data);
  if (!mrb_string_p(key) || !mrb_hash_p(val)) return 0;
  HdSpriteVariants v{};
  for (int i = 0; i < 8; ++i) {
    mrb_value p = mrb_hash_fetch(mrb, val, mrb_symbol_value(f->texture_keys[i]), mrb_nil_value());
    mrb_value c = mrb_hash_fetch(mrb, val, mrb_symbol_value(f->class_keys[i]), mrb_nil_value());
    if (!mrb_string_p(p)) return 0;
    v.path[i] = RSTRING_PTR(p);
    // Lengths are bounded below; the copy in drawcmd_hd_add stops at the String's end.
    v.hd_class[i] = mrb_integer_p(c) ? static_cast<int32_t>(mrb_integer(c)) : 100;
  }
  // Copy each path by its own length (Strings need not end in NUL).
  HdSpriteVariants owned{};
  for (int i = 0; i < 8; ++i) {
    mrb_value p = mrb_hash_fetch(mrb, val, mrb_symbol_value(f->texture_keys[i]), mrb_nil_value());
    owned.path[i] = copy_bytes(RSTRING_PTR(p), static_cast<size_t>(RSTRING_LEN(p)));
    owned.hd_class[i] = v.hd_class[i];
  }
  bool ok = true;
  for (const char* p : owned.path) ok = ok && p;
  if (ok) ok = drawcmd_hd_add(RSTRING_PTR(key), static_cast<size_t>(RSTRING_LEN(key)), &owned);
  for (const char* p : owned.path) SDL_free(const_cast<char*>(p));
  if (ok) ++f->added;
  return 0;
}

}  // namespace

void drawcmd_hd_clear() {
  for (size_t i = 0; i < table_cap; ++i)
    if (table[i].key) free_entry(&table[i]);
  SDL_free(table);
  last_hit = nullptr;
  table = nullptr;
  table_cap = 0;
  table_used = 0;
}

bool drawcmd_hd_add(const char* key, size_t key_len, const HdSpriteVariants* variants) {
  if ((table_used + 1) * 4 > table_cap * 3 && !grow()) return false;
  HdEntry e{};
  e.key = copy_bytes(key, key_len);
  e.key_len = key_len;
  bool ok = e.key != nullptr;
  for (int i = 0; i < 8 && ok; ++i) {
    const char* p = variants->path[i] ? variants->path[i] : "";
    e.variants.path[i] = copy_bytes(p, std::strlen(p));
    e.variants.hd_class[i] = variants->hd_class[i];
    ok = e.variants.path[i] != nullptr;
  }
  if (!ok) {
    free_entry(&e);
    return false;
  }
  HdEntry* slot = find_slot(table, table_cap, key, key_len);
  if (slot->key) {
    if (slot == last_hit) last_hit = nullptr;
    free_entry(slot);
  } else {
    ++table_used;
  }
  *slot = e;
  return true;
}

const HdSpriteVariants* drawcmd_hd_lookup(const char* path, size_t len) {
  if (!table_used || !path) return nullptr;
  if (last_hit && last_hit->key_len == len && std::memcmp(last_hit->key, path, len) == 0) return &last_hit->variants;
  HdEntry* slot = find_slot(table, table_cap, path, len);
  if (!slot->key) return nullptr;
  last_hit = slot;
  return &slot->variants;
}

const HdSpriteVariants* drawcmd_hd_sprite_variants(mrb_value path) {
  if (!table_used || !mrb_string_p(path)) return nullptr;
  return drawcmd_hd_lookup(RSTRING_PTR(path), static_cast<size_t>(RSTRING_LEN(path)));
}

namespace {

mrb_value atlas_body(mrb_state* mrb, void*) {
  const char* dir = game_metadata.sprites_directory ? game_metadata.sprites_directory : "sprites";
  mrb_value arg = mrb_str_new_cstr(mrb, dir);
  return mrb_funcall_argv(mrb, rt_bridge.runtime, mrb_intern_lit(mrb, "get_texture_atlas"), 1, &arg);
}

}  // namespace

void drawcmd_hd_boot(mrb_state* mrb) {
  drawcmd_hd_clear();
  if (mrb) drawcmd_bind_symbols(mrb);
  if (!game_metadata.hd || !mrb || mrb_nil_p(rt_bridge.runtime)) return;
  int ai = mrb_gc_arena_save(mrb);
  bool ok = false;
  mrb_value atlas = rt_protect(mrb, "the texture atlas", atlas_body, nullptr, &ok);
  if (ok && mrb_hash_p(atlas)) {
    FillState f{};
    for (int i = 0; i < 8; ++i) {
      f.texture_keys[i] = mrb_intern_cstr(mrb, kTextureKeys[i]);
      f.class_keys[i] = mrb_intern_cstr(mrb, kClassKeys[i]);
    }
    mrb_hash_foreach(mrb, mrb_hash_ptr(atlas), add_atlas_entry, &f);
    log_infof("Render", "HD sprite map: %d sprites with variants", static_cast<int>(f.added));
  }
  mrb_gc_arena_restore(mrb, ai);
}
