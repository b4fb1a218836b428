// Sprite and triangle writers and their three readers (Hash keys, instance
// variables, attribute methods).
#include <mruby.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/render/drawcmd.h"
#include "engine/render/drawcmd_values.h"
#include "engine/render/render_context.h"
#include "engine/render/render_ops.h"

// The eight scale classes that choose_path compares the active class against. Index i of this
// table selects variants->path[i] and variants->hd_class[i], so the order must match how
// HdSpriteVariants fills its arrays.
const int32_t drawcmd_hd_classes[8] = {100, 125, 150, 175, 200, 250, 300, 400};

namespace {

// The sprite attributes in the argument order of drawcmd_sprite.
enum SpriteSlot {
  // Slot order equals the argument order of drawcmd_sprite, so sprite_from_slots can pass v[slot]
  // straight through. S_COUNT is 26 and sizes every sprite slot array. build_slots stores slot + 1
  // in a uint8_t, so the enum must stay below 255 entries.
  S_X, S_Y, S_W, S_H, S_PATH, S_ANGLE, S_A, S_R, S_G, S_B, S_TILE_X, S_TILE_Y, S_TILE_W, S_TILE_H,
  S_FLIP_H, S_FLIP_V, S_ANGLE_ANCHOR_X, S_ANGLE_ANCHOR_Y, S_SOURCE_X, S_SOURCE_Y, S_SOURCE_W, S_SOURCE_H,
  S_BLEND, S_ANCHOR_X, S_ANCHOR_Y, S_SCALE_QUALITY, S_COUNT
};

// The triangle attributes in the argument order of drawcmd_triangle.
enum TriangleSlot {
  // Also 26 slots. Unlike SpriteSlot, the colour comes in r, g, b, a order here, followed by the
  // second and third vertex colours.
  T_X, T_Y, T_X2, T_Y2, T_X3, T_Y3, T_R, T_G, T_B, T_A, T_PATH, T_SOURCE_X, T_SOURCE_Y, T_SOURCE_X2,
  T_SOURCE_Y2, T_SOURCE_X3, T_SOURCE_Y3, T_BLEND, T_R2, T_G2, T_B2, T_A2, T_R3, T_G3, T_B3, T_A3, T_COUNT
};

// The symbol table must list attributes in exactly SpriteSlot order. The flip slots read
// flip_horizontally and flip_vertically, and the blend slot reads blendmode_enum. The slot must
// lie in [0, S_COUNT).
mrb_sym sprite_sym(int slot) {
  const RuntimeSymbols& s = rt_symbols;
  const mrb_sym syms[S_COUNT] = {s.x, s.y, s.w, s.h, s.path, s.angle, s.a, s.r, s.g, s.b, s.tile_x, s.tile_y,
                                 s.tile_w, s.tile_h, s.flip_horizontally, s.flip_vertically, s.angle_anchor_x,
                                 s.angle_anchor_y, s.source_x, s.source_y, s.source_w, s.source_h,
                                 s.blendmode_enum, s.anchor_x, s.anchor_y, s.scale_quality_enum};
  return syms[slot];
}

// Maps a TriangleSlot to its attribute symbol. The Hash, instance-variable and attribute readers
// of triangles all go through this to fetch the 26 values.
mrb_sym triangle_sym(int slot) {
  const RuntimeSymbols& s = rt_symbols;
  const mrb_sym syms[T_COUNT] = {s.x, s.y, s.x2, s.y2, s.x3, s.y3, s.r, s.g, s.b, s.a, s.path, s.source_x,
                                 s.source_y, s.source_x2, s.source_y2, s.source_x3, s.source_y3,
                                 s.blendmode_enum, s.r2, s.g2, s.b2, s.a2, s.r3, s.g3, s.b3, s.a3};
  return syms[slot];
}

// Maps an attribute symbol to its instance-variable symbol (the iv_ member of the same name)
// through a chain of comparisons. It covers both sprite and triangle attributes and returns 0 for
// any other symbol.
mrb_sym ivar_of(mrb_sym attr) {
  const RuntimeSymbols& s = rt_symbols;
#define DRAWCMD_IV(name) \
  if (attr == s.name) return s.iv_##name;
  DRAWCMD_IV(x) DRAWCMD_IV(y) DRAWCMD_IV(w) DRAWCMD_IV(h) DRAWCMD_IV(path) DRAWCMD_IV(angle) DRAWCMD_IV(a)
  DRAWCMD_IV(r) DRAWCMD_IV(g) DRAWCMD_IV(b) DRAWCMD_IV(tile_x) DRAWCMD_IV(tile_y) DRAWCMD_IV(tile_w)
  DRAWCMD_IV(tile_h) DRAWCMD_IV(flip_horizontally) DRAWCMD_IV(flip_vertically) DRAWCMD_IV(angle_anchor_x)
  DRAWCMD_IV(angle_anchor_y) DRAWCMD_IV(source_x) DRAWCMD_IV(source_y) DRAWCMD_IV(source_w)
  DRAWCMD_IV(source_h) DRAWCMD_IV(blendmode_enum) DRAWCMD_IV(anchor_x) DRAWCMD_IV(anchor_y)
  DRAWCMD_IV(scale_quality_enum) DRAWCMD_IV(x2) DRAWCMD_IV(y2) DRAWCMD_IV(x3) DRAWCMD_IV(y3)
  DRAWCMD_IV(source_x2) DRAWCMD_IV(source_y2) DRAWCMD_IV(source_x3) DRAWCMD_IV(source_y3) DRAWCMD_IV(r2)
  DRAWCMD_IV(g2) DRAWCMD_IV(b2) DRAWCMD_IV(a2) DRAWCMD_IV(r3) DRAWCMD_IV(g3) DRAWCMD_IV(b3) DRAWCMD_IV(a3)
#undef DRAWCMD_IV
  return 0;
}

// Symbol id -> sprite slot + 1, built once per boot for the Hash reader.
uint8_t* key_slots = nullptr;
// One past the largest sprite key id. An id at or above it cannot be a sprite key. It is 0 when
// the allocation failed, which makes every lookup miss.
mrb_sym key_slots_len = 0;
// The same for instance-variable names ("@x" -> the slot of x).
uint8_t* ivar_slots = nullptr;
// Same bound for ivar_slots, measured over the "@" symbols.
mrb_sym ivar_slots_len = 0;

// Finds the largest of the 26 symbol ids, allocates a zeroed table of max + 1 bytes and writes
// slot + 1 at each id, so 0 means "not a sprite attribute". For example, if x had id 40, table[40]
// would hold 1 (S_X + 1). Only sprite slots are indexed, so sym_of must accept 0..S_COUNT-1.
void build_slots(uint8_t** table, mrb_sym* len, mrb_sym (*sym_of)(int)) {
  mrb_sym max = 0;
  for (int i = 0; i < S_COUNT; ++i)
    if (sym_of(i) > max) max = sym_of(i);
  // Releases the table from an earlier bind, so binding again replaces both tables rather than
  // keeping stale ids.
  SDL_free(*table);
  *table = static_cast<uint8_t*>(SDL_calloc(static_cast<size_t>(max) + 1, 1));
  *len = *table ? max + 1 : 0;
  // If the allocation failed, the length stays 0 and no entries are written.
  if (*table)
    for (int i = 0; i < S_COUNT; ++i) (*table)[sym_of(i)] = static_cast<uint8_t>(i + 1);
}

// Composes the two maps so build_slots keys its second table by the "@attr" symbol ids.
mrb_sym sprite_ivar_sym(int slot) { return ivar_of(sprite_sym(slot)); }

}  // namespace

// Must run after rt_symbols is filled and before any Hash or instance-variable sprite is read;
// until then both lengths are 0 and every key is ignored.
void drawcmd_bind_symbols(mrb_state* mrb) {
  build_slots(&key_slots, &key_slots_len, sprite_sym);
  build_slots(&ivar_slots, &ivar_slots_len, sprite_ivar_sym);
}

namespace {

// Reads the active context's atomic scale class. With no context it uses 100, the first entry of
// drawcmd_hd_classes.
int32_t current_scale_class() {
  RenderContext* ctx = render_context_active;
  return ctx ? ctx->texture_scale_enum.load() : 100;
}

// The path rule: the bytes to write and the class they carry.
struct PathChoice {
  // Not necessarily NUL-terminated at len. It points into the Ruby string, a symbol name, the
  // variants or a literal, and the writers copy it into the buffer at once.
  const char* bytes;
  uint32_t len;
  // Stays 100 unless a variant path was chosen, in which case it is that variant's class.
  int32_t hd_class;
};

// Path rule: for a String, the first variant whose class equals scale_class and whose path is set
// wins, carrying its own class. Otherwise the string's bytes up to the first NUL are used with
// class 100. A Symbol gives its name, and anything else gives "pixel". For example, scale_class
// 200 matches index 4 and uses variants->path[4] if it is set.
PathChoice choose_path(mrb_state* mrb, const HdSpriteVariants* variants, int32_t scale_class, mrb_value path) {
  if (mrb_string_p(path)) {
    if (variants) {
      for (int i = 0; i < 8; ++i) {
        if (drawcmd_hd_classes[i] == scale_class && variants->path[i])
          return {variants->path[i], static_cast<uint32_t>(std::strlen(variants->path[i])), variants->hd_class[i]};
      }
    }
    const char* p = RSTRING_PTR(path);
    size_t n = static_cast<size_t>(RSTRING_LEN(path));
    // Cuts at the first embedded NUL so the written length matches a C-string reading: "ab\0c" is
    // written with length 2.
    const void* nul = std::memchr(p, 0, n);
    if (nul) n = static_cast<size_t>(static_cast<const char*>(nul) - p);
    return {p, static_cast<uint32_t>(n), 100};
  }
  // Symbol paths skip the variant lookup and always carry class 100.
  if (mrb_symbol_p(path)) {
    mrb_int len = 0;
    const char* name = mrb_sym_name_len(mrb, mrb_symbol(path), &len);
    if (name) return {name, static_cast<uint32_t>(len), 100};
  }
  // Fallback for nil, numbers and other values, 5 bytes long.
  return {"pixel", 5, 100};
}

// The streaming form used by triangles. The chosen class comes back through hd_class because the
// triangle record writes it later, after the source words.
void write_path(MessageBuffer* buf, mrb_state* mrb, const HdSpriteVariants* variants, int32_t scale_class,
                mrb_value path, int32_t* hd_class) {
  PathChoice c = choose_path(mrb, variants, scale_class, path);
  *hd_class = c.hd_class;
  msgbuf_write_string_n(buf, c.bytes, c.len);
}

// Stores words into room already reserved.
struct RawWriter {
  // Cursor into room the caller has already reserved; there is no bounds check, so the reserve
  // must cover every word written. memcpy stores each word without any alignment requirement, in
  // host byte order.
  uint8_t* p;
  void i(int32_t v) {
    std::memcpy(p, &v, 4);
    p += 4;
  }
  void f(float v) {
    std::memcpy(p, &v, 4);
    p += 4;
  }
};

// Formats the pending mrb->exc into 512 bytes and logs it. The exception is left pending.
void log_pending(mrb_state* mrb) {
  char text[512];
  rt_exception_text(mrb, mrb_obj_value(mrb->exc), text, sizeof text);
  SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Ruby exception: %s\n", text);
}

// Looks up the HD variants for the path value, then writes into current_command_buffer at the
// active scale class. The callers pass the flips as truthiness-tested bools.
void sprite_from_slots(mrb_state* mrb, const mrb_value* v, bool flip_h, bool flip_v) {
  const HdSpriteVariants* variants = drawcmd_hd_sprite_variants(v[S_PATH]);
  drawcmd_sprite(current_command_buffer, variants, current_scale_class(), mrb, v[S_X], v[S_Y], v[S_W], v[S_H],
                 v[S_PATH], v[S_ANGLE], v[S_A], v[S_R], v[S_G], v[S_B], v[S_TILE_X], v[S_TILE_Y], v[S_TILE_W],
                 v[S_TILE_H], flip_h, flip_v, v[S_ANGLE_ANCHOR_X], v[S_ANGLE_ANCHOR_Y], v[S_SOURCE_X],
                 v[S_SOURCE_Y], v[S_SOURCE_W], v[S_SOURCE_H], v[S_BLEND], v[S_ANCHOR_X], v[S_ANCHOR_Y],
                 v[S_SCALE_QUALITY]);
}

// Triangle counterpart of sprite_from_slots, also writing to current_command_buffer.
void triangle_from_slots(mrb_state* mrb, const mrb_value* v) {
  const HdSpriteVariants* variants = drawcmd_hd_sprite_variants(v[T_PATH]);
  drawcmd_triangle(current_command_buffer, variants, current_scale_class(), mrb, v[T_X], v[T_Y], v[T_X2],
                   v[T_Y2], v[T_X3], v[T_Y3], v[T_R], v[T_G], v[T_B], v[T_A], v[T_PATH], v[T_SOURCE_X],
                   v[T_SOURCE_Y], v[T_SOURCE_X2], v[T_SOURCE_Y2], v[T_SOURCE_X3], v[T_SOURCE_Y3], v[T_BLEND],
                   v[T_R2], v[T_G2], v[T_B2], v[T_A2], v[T_R3], v[T_G3], v[T_B3], v[T_A3]);
}

// State shared by both foreach callbacks. slots receives the values (S_COUNT entries), source_x3
// is the key or instance-variable symbol that marks a triangle, and triangle records whether it
// was seen.
struct HashWalk {
  mrb_value* slots;
  mrb_sym source_x3;
  bool triangle;
};

// Only Symbol keys with non-nil values count; String keys are ignored. A non-zero return ends
// mrb_hash_foreach, so the walk stops at the triangle marker and the slots stay partly filled.
int collect_sprite_key(mrb_state*, mrb_value key, mrb_value val, void* data) {
  if (!mrb_symbol_p(key) || mrb_nil_p(val)) return 0;
  auto* walk = static_cast<HashWalk*>(data);
  mrb_sym sym = mrb_symbol(key);
  if (sym == walk->source_x3) {
    // A set source_x3 (false included) makes the Hash a triangle.
    walk->triangle = true;
    return 1;
  }
  // An id beyond the table cannot be one of the 26 sprite keys.
  if (sym >= key_slots_len) return 0;
  uint8_t slot = key_slots[sym];
  // For example, key :w finds S_W + 1 = 3 and stores into slots[2]. Keys that are not sprite
  // attributes find 0 and are skipped.
  if (slot) walk->slots[slot - 1] = val;
  return 0;
}

mrb_value symbol_key(mrb_sym sym) { return mrb_symbol_value(sym); }

// Differs from the Hash callback in two ways: nil values are not skipped, and a nil @source_x3
// clears the flag and continues. Only a non-nil @source_x3 ends the walk as a triangle.
int collect_sprite_ivar(mrb_state*, mrb_sym sym, mrb_value val, void* data) {
  auto* walk = static_cast<HashWalk*>(data);
  if (sym == walk->source_x3) {
    walk->triangle = !mrb_nil_p(val);
    if (walk->triangle) return 1;
    return 0;
  }
  if (sym >= ivar_slots_len) return 0;
  uint8_t slot = ivar_slots[sym];
  if (slot) walk->slots[slot - 1] = val;
  return 0;
}

}  // namespace

// Record layout: opcode, path length, path bytes NUL-padded to 4, then 29 fixed words. The whole
// record is reserved first, so it is either written entirely or not at all. A pending Ruby
// exception is only logged, and an alpha that fails drawcmd_alpha_draws writes nothing.
void drawcmd_sprite(MessageBuffer* buf, const HdSpriteVariants* variants, int32_t scale_class, mrb_state* mrb,
                    mrb_value x, mrb_value y, mrb_value w_, mrb_value h, mrb_value path, mrb_value angle,
                    mrb_value a, mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x, mrb_value tile_y,
                    mrb_value tile_w, mrb_value tile_h, bool flip_horizontally, bool flip_vertically,
                    mrb_value angle_anchor_x, mrb_value angle_anchor_y, mrb_value source_x, mrb_value source_y,
                    mrb_value source_w, mrb_value source_h, mrb_value blendmode_enum, mrb_value anchor_x,
                    mrb_value anchor_y, mrb_value scale_quality_enum) {
  if (mrb && mrb->exc) {
    log_pending(mrb);
    return;
  }
  if (!buf || buf->error || !drawcmd_alpha_draws(a)) return;
  PathChoice pc = choose_path(mrb, variants, scale_class, path);
  // Length plus one terminating NUL, rounded up to a multiple of 4. "pixel" (5) gives 8, 3 gives
  // 4, and 4 gives 8, so at least one zero byte always follows. The arithmetic is done in 64 bits
  // so a large len cannot wrap.
  uint64_t padded = (static_cast<uint64_t>(pc.len) + 1 + 3) & ~uint64_t{3};
  // For "pixel": 4 + 4 + 8 + 116 = 132 bytes.
  uint64_t total = 4 + 4 + padded + 29 * 4;  // opcode, count, bytes, 29 fixed words
  // On failure the length is untouched, so nothing of the record appears.
  if (!msgbuf_reserve(buf, total)) return;
  // Writes start at the current end; the length is advanced only after the last word.
  RawWriter w{buf->data + buf->length};
  w.i(RENDER_PRIM_SPRITE);
  w.i(static_cast<int32_t>(pc.len));
  std::memcpy(w.p, pc.bytes, pc.len);
  // The zero fill supplies both the terminator and the padding.
  std::memset(w.p + pc.len, 0, padded - pc.len);
  w.p += padded;
  w.f(drawcmd_f32(x, 0.0f));
  w.f(drawcmd_f32(y, 0.0f));
  // A constant 0 word follows x and y; the line and rect records put the same word in this place.
  w.i(0);
  w.f(drawcmd_f32(w_, 0.0f));
  w.f(drawcmd_f32(h, 0.0f));
  w.i(0);
  w.i(0);
  w.f(drawcmd_f32(angle, 0.0f));
  w.i(drawcmd_i32(r, 255));
  w.i(drawcmd_i32(g, 255));
  w.i(drawcmd_i32(b, 255));
  w.i(drawcmd_i32(a, 255));
  w.f(drawcmd_f32(tile_x, 0.0f));
  w.f(drawcmd_f32(tile_y, 0.0f));
  // Tile and source sizes default to -1 for non-numbers, while their positions default to 0.
  w.f(drawcmd_f32(tile_w, -1.0f));
  w.f(drawcmd_f32(tile_h, -1.0f));
  w.f(drawcmd_f32(source_x, 0.0f));
  w.f(drawcmd_f32(source_y, 0.0f));
  w.f(drawcmd_f32(source_w, -1.0f));
  w.f(drawcmd_f32(source_h, -1.0f));
  w.i(flip_horizontally ? 1 : 0);
  w.i(flip_vertically ? 1 : 0);
  w.f(drawcmd_f32(angle_anchor_x, 0.5f));
  w.f(drawcmd_f32(angle_anchor_y, 0.5f));
  // The default 1 matches the blend preset of the Hash reader.
  w.i(drawcmd_i32(blendmode_enum, 1));
  w.i(pc.hd_class);
  w.f(drawcmd_f32(anchor_x, 0.0f));
  w.f(drawcmd_f32(anchor_y, 0.0f));
  // When no number is given, the default comes from the game metadata as it stands at write time.
  w.i(drawcmd_i32(scale_quality_enum, cvar_load_i32(game_metadata.scale_quality)));
  // Commits exactly the reserved size: 8 + padded + 116 bytes.
  buf->length += total;
}

// Streams word by word with no up-front reserve. The layout is: opcode, three (x, y, 0) triples,
// rgba, path, six source floats, blend, class, then the second and third colours. Only the first
// alpha decides whether anything is drawn. Unlike the sprite writer, it does no pending-exception
// check.
void drawcmd_triangle(MessageBuffer* buf, const HdSpriteVariants* variants, int32_t scale_class, mrb_state* mrb,
                      mrb_value x, mrb_value y, mrb_value x2, mrb_value y2, mrb_value x3, mrb_value y3, mrb_value r,
                      mrb_value g, mrb_value b, mrb_value a, mrb_value path, mrb_value source_x, mrb_value source_y,
                      mrb_value source_x2, mrb_value source_y2, mrb_value source_x3, mrb_value source_y3,
                      mrb_value blendmode_enum, mrb_value r2, mrb_value g2, mrb_value b2, mrb_value a2,
                      mrb_value r3, mrb_value g3, mrb_value b3, mrb_value a3) {
  if (mrb_nil_p(r2)) r2 = r;
  if (mrb_nil_p(g2)) g2 = g;
  if (mrb_nil_p(b2)) b2 = b;
  if (mrb_nil_p(a2)) a2 = a;
  // Vertex 3 inherits from vertex 2 after vertex 2 has inherited from vertex 1. With r = 10 and
  // r2, r3 nil, all three are 10; with r2 = 20 and r3 nil, r3 is 20.
  if (mrb_nil_p(r3)) r3 = r2;
  if (mrb_nil_p(g3)) g3 = g2;
  if (mrb_nil_p(b3)) b3 = b2;
  if (mrb_nil_p(a3)) a3 = a2;
  if (!buf || buf->error || !drawcmd_alpha_draws(a)) return;
  msgbuf_write_i32(buf, RENDER_PRIM_TRIANGLE);
  const mrb_value points[6] = {x, y, x2, y2, x3, y3};
  for (int i = 0; i < 6; i += 2) {
    drawcmd_put_f32(buf, points[i], 0.0f);
    drawcmd_put_f32(buf, points[i + 1], 0.0f);
    msgbuf_write_i32(buf, 0);
  }
  drawcmd_put_i32(buf, r, 255);
  drawcmd_put_i32(buf, g, 255);
  drawcmd_put_i32(buf, b, 255);
  drawcmd_put_i32(buf, a, 255);
  // write_path always overwrites this with the chosen class; the class is written after the source
  // words.
  int32_t hd_class = 100;
  write_path(buf, mrb, variants, scale_class, path, &hd_class);
  const mrb_value sources[6] = {source_x, source_y, source_x2, source_y2, source_x3, source_y3};
  for (mrb_value s : sources) drawcmd_put_f32(buf, s, 0.0f);
  drawcmd_put_i32(buf, blendmode_enum, 1);
  msgbuf_write_i32(buf, hd_class);
  const mrb_value colours[8] = {r2, g2, b2, a2, r3, g3, b3, a3};
  for (mrb_value c : colours) drawcmd_put_i32(buf, c, 255);
}

// True when the Hash was written as a sprite without calling Ruby; false for
// a triangle Hash, which the caller reads through Ruby look-ups.
bool drawcmd_sprite_hash_plain(mrb_state* mrb, mrb_value hash) {
  // Slots start as nil so that absent keys fall to the writer's defaults.
  mrb_value slots[S_COUNT];
  for (mrb_value& s : slots) s = mrb_nil_value();
  // Preset to 1, the same as the writer's default; a non-nil :blendmode_enum in the Hash
  // overwrites it.
  slots[S_BLEND] = mrb_fixnum_value(1);
  HashWalk walk{slots, rt_symbols.source_x3, false};
  mrb_hash_foreach(mrb, mrb_hash_ptr(hash), collect_sprite_key, &walk);
  // For a triangle nothing is written and the partly filled slots are dropped; the caller reads
  // the Hash again through mrb_hash_get.
  if (walk.triangle) return false;
  // Flips follow Ruby truthiness: nil and false give 0, and any other value gives 1.
  sprite_from_slots(mrb, slots, mrb_test(slots[S_FLIP_H]), mrb_test(slots[S_FLIP_V]));
  return true;
}

void drawcmd_sprite_from_hash(mrb_state* mrb, mrb_value hash) {
  // Raises before any word is written.
  if (!mrb_hash_p(hash)) mrb_raise(mrb, E_TYPE_ERROR, "a sprite Hash was expected");
  if (drawcmd_sprite_hash_plain(mrb, hash)) return;
  mrb_value v[T_COUNT];
  // mrb_hash_get applies the Hash's default to missing keys, unlike the foreach read used for
  // sprites.
  for (int i = 0; i < T_COUNT; ++i) v[i] = mrb_hash_get(mrb, hash, symbol_key(triangle_sym(i)));
  triangle_from_slots(mrb, v);
}

void drawcmd_sprite_from_ivars(mrb_state* mrb, mrb_value obj) {
  // Immediate values have no instance variables and are ignored without writing anything.
  if (mrb_immediate_p(obj)) return;
  // One pass over the object's own instance variables; unset ones stay nil.
  mrb_value v[S_COUNT];
  for (mrb_value& x : v) x = mrb_nil_value();
  HashWalk walk{v, rt_symbols.iv_source_x3, false};
  mrb_iv_foreach(mrb, obj, collect_sprite_ivar, &walk);
  if (walk.triangle) {
    mrb_value t[T_COUNT];
    // The triangle attributes are read again by direct instance-variable lookup; unset ones come
    // back as nil.
    for (int i = 0; i < T_COUNT; ++i) t[i] = mrb_iv_get(mrb, obj, ivar_of(triangle_sym(i)));
    triangle_from_slots(mrb, t);
    return;
  }
  sprite_from_slots(mrb, v, mrb_test(v[S_FLIP_H]), mrb_test(v[S_FLIP_V]));
}

void drawcmd_sprite_from_object(mrb_state* mrb, mrb_value obj) {
  // An object that answers the draw override draws itself with the FFI draw object, and none of
  // its attributes are read.
  if (mrb_respond_to(mrb, obj, rt_symbols.draw_override)) {
    mrb_funcall_argv(mrb, obj, rt_symbols.draw_override, 1, &rt_bridge.ffi_draw);
    return;
  }
  auto call = [&](mrb_sym mid) { return drawcmd_attr(mrb, obj, mid); };
  // These five attributes are read first because both shapes need x, y and path, and w and h pick
  // the shape. Only both being nil makes a triangle; a nil w alone still draws a sprite with width
  // 0.
  mrb_value w = call(rt_symbols.w);
  mrb_value h = call(rt_symbols.h);
  mrb_value path = call(rt_symbols.path);
  mrb_value x = call(rt_symbols.x);
  mrb_value y = call(rt_symbols.y);
  if (mrb_nil_p(w) && mrb_nil_p(h)) {
    mrb_value v[T_COUNT];
    v[T_X] = x;
    v[T_Y] = y;
    v[T_PATH] = path;
    for (int i = 0; i < T_COUNT; ++i)
      if (i != T_X && i != T_Y && i != T_PATH) v[i] = call(triangle_sym(i));
    triangle_from_slots(mrb, v);
    return;
  }
  mrb_value v[S_COUNT];
  v[S_X] = x;
  v[S_Y] = y;
  v[S_W] = w;
  v[S_H] = h;
  v[S_PATH] = path;
  // Starts at S_ANGLE because slots 0 to 4 are filled above. This relies on x, y, w, h and path
  // staying first in SpriteSlot.
  for (int i = S_ANGLE; i < S_COUNT; ++i) v[i] = call(sprite_sym(i));
  sprite_from_slots(mrb, v, mrb_test(v[S_FLIP_H]), mrb_test(v[S_FLIP_V]));
}
