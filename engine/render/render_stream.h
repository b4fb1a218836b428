// Reading the render command stream: a bounded cursor over a command buffer
// and a record reader driven by the layouts of render_ops.h. The stream comes
// from the game's thread and is treated as outside input: every read stays
// inside the written length, a string counts only when its NUL lies inside
// the buffer, and a record whose fields ran past the end is reported as
// failed so that it is never acted on.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/render/render_ops.h"

struct MessageBuffer;

// The most fields any record of render_ops.h has.
constexpr int RENDER_MAX_FIELDS = 32;

// One field as read: the raw word (i32 or f32 by the layout), or a string or
// blob (s null for none; n bytes followed by a NUL).
struct RenderField {
  uint32_t word;
  uint32_t n;
  const char* s;
  int32_t i() const { return static_cast<int32_t>(word); }
  float f() const {
    float v;
    std::memcpy(&v, &word, 4);
    return v;
  }
};

struct RenderCursor {
  const uint8_t* data;
  uint64_t pos;
  uint64_t length;
  bool error;
};

// A cursor at the buffer's read position (a null buffer is at its end with the error set).
RenderCursor render_cursor_open(const MessageBuffer* buf);
// Stores the cursor's position back and sets the buffer's sticky error flag after an overrun.
void render_cursor_close(const RenderCursor& cur, MessageBuffer* buf);

inline bool render_cursor_more(const RenderCursor& c) { return !c.error && c.pos < c.length; }

inline bool render_read_word(RenderCursor& c, uint32_t* out) {
  if (c.error || c.pos > c.length || c.length - c.pos < 4) {
    c.error = true;
    *out = 0;
    return false;
  }
  std::memcpy(out, c.data + c.pos, 4);
  c.pos += 4;
  return true;
}

// A counted string or blob; none gives s == null. False after an overrun or a
// missing NUL (the cursor's error is then set and the field reads as "").
bool render_read_str(RenderCursor& c, RenderField* out);

// Reads one record's fields by layout into `out` (at most RENDER_MAX_FIELDS).
// False when any field ran past the end: the record must not be acted on.
bool render_read_record(RenderCursor& c, const char* layout, RenderField* out);

// Float to int32 truncating toward zero, saturating at the int32 range; NaN is 0.
inline int32_t render_f2i(double f) {
  if (!(f == f)) return 0;
  if (f >= 2147483647.0) return INT32_MAX;
  if (f <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Compile-time look-up of a field's index by its name in a names string.
constexpr int render_field_index(std::string_view names, std::string_view name) {
  int index = 0;
  size_t i = 0;
  while (i < names.size()) {
    size_t end = names.find(' ', i);
    if (end == std::string_view::npos) end = names.size();
    if (names.substr(i, end - i) == name) return index;
    ++index;
    i = end + 1;
  }
  return -1;
}

constexpr const char* render_prim_layout_of(int32_t code) {
#define RENDER_X_CASE(name, c, layout, names) \
  if (code == c) return layout;
  RENDER_PRIM_LIST(RENDER_X_CASE)
#undef RENDER_X_CASE
  return nullptr;
}
constexpr const char* render_prim_names_of(int32_t code) {
#define RENDER_X_CASE(name, c, layout, names) \
  if (code == c) return names;
  RENDER_PRIM_LIST(RENDER_X_CASE)
#undef RENDER_X_CASE
  return nullptr;
}
constexpr const char* render_op_layout_of(int32_t code) {
#define RENDER_X_CASE(name, c, layout, names, replay) \
  if (code == c) return layout;
  RENDER_OP_LIST(RENDER_X_CASE)
#undef RENDER_X_CASE
  return nullptr;
}
constexpr const char* render_op_names_of(int32_t code) {
#define RENDER_X_CASE(name, c, layout, names, replay) \
  if (code == c) return names;
  RENDER_OP_LIST(RENDER_X_CASE)
#undef RENDER_X_CASE
  return nullptr;
}

// The index of a named field of a primitive or a top-level op, checked at compile time.
template <int N>
struct RenderFieldIndex {
  static_assert(N >= 0, "no field of that name in the layout");
  static constexpr int value = N;
};
#define RENDER_PRIM_FIELD(prim, field) \
  (RenderFieldIndex<render_field_index(render_prim_names_of(RENDER_PRIM_##prim), field)>::value)
#define RENDER_OP_FIELD(op, field) \
  (RenderFieldIndex<render_field_index(render_op_names_of(RENDER_OP_##op), field)>::value)
#define RENDER_PASS_FIELD(field) (RenderFieldIndex<render_field_index(RENDER_PASS_NAMES, field)>::value)
