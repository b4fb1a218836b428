// The render command stream's vocabulary: every top-level opcode and every
// primitive code with its field layout, in one list each. The command
// interpreter, the serializers, the FFI::Draw natives and the tests' stream
// decoder all expand these lists, so a new command is one line here.
//
// A layout is a string with one letter per field, in stream order:
//   i  i32            f  f32
//   s  str (u32 count or -1 for none, bytes, NUL, fill to a word boundary)
//   b  blob (same form as str, raw bytes)
//   z  zero word (written as 0, skipped by the reader; a label's z word
//      carries its z as f32)
// The names string gives one space-separated name per field ("_" for zero
// words). RENDER_PASSES and DRAW_A11YS are followed by repeated records whose
// layouts are RENDER_PASS_LAYOUT and RENDER_A11Y_NODE_LAYOUT.
#pragma once
#include <cstddef>
#include <cstdint>

// X(NAME, code, layout, names, replay)
#define RENDER_OP_LIST(X)                                                                   \
  X(NOP, 0, "", "", 0)                                                                      \
  X(DRAW_SCREENSHOT, 6, "sffffiiiii", "path x y w h tolerance r g b a", 0)                   \
  X(SET_GRID, 7, "ffi", "origin_x origin_y y_direction", 1)                                 \
  X(RENDER_PASSES, 8, "ii", "pass_count capture", 1)                                        \
  X(UNLOAD_SPRITE, 10, "s", "path", 0)                                                      \
  X(TOGGLE_CURSOR, 11, "i", "show", 0)                                                      \
  X(TOGGLE_FULLSCREEN, 12, "i", "on", 0)                                                    \
  X(SET_WINDOW_SCALE, 13, "fii", "scale aspect_w aspect_h", 0)                              \
  X(UPLOAD_PIXEL_ARRAY, 14, "siib", "name w h pixels", 0)                                   \
  X(OPENURL, 15, "s", "url", 0)                                                             \
  X(SET_CURSOR, 16, "sii", "path hot_x hot_y", 0)                                           \
  X(SET_SYSTEM_CURSOR, 17, "s", "name", 0)                                                  \
  X(SET_MOUSE_GRAB, 19, "i", "mode", 0)                                                     \
  X(SET_WINDOW_TITLE, 20, "s", "title", 1)                                                  \
  X(DRAW_A11YS, 21, "i", "n", 1)                                                            \
  X(MOVE_WINDOW_TO_NEXT_DISPLAY, 22, "", "", 0)                                             \
  X(MAXIMIZE_WINDOW, 23, "", "", 0)                                                         \
  X(TOGGLE_ORIENTATION, 24, "", "", 0)                                                      \
  X(SET_SCALE_QUALITY, 25, "i", "quality", 0)                                               \
  X(SET_HD_MAX_SCALE, 26, "i", "class", 0)                                                  \
  X(TOGGLE_HD_LETTERBOX, 27, "", "", 0)                                                     \
  X(TOGGLE_ORIENTATION_NO_RESIZE, 28, "", "", 0)

// X(NAME, code, layout, names)
#define RENDER_PRIM_LIST(X)                                                                 \
  X(SOLID, 1, "ffzffiiiiiff", "x y _ w h r g b a blend anchor_x anchor_y")                  \
  X(SPRITE, 2, "sffzffzzfiiiiffffffffiiffiiffi",                                            \
    "path x y _ w h _ _ angle r g b a tile_x tile_y tile_w tile_h source_x source_y "       \
    "source_w source_h flip_horizontally flip_vertically angle_anchor_x angle_anchor_y "    \
    "blend hd_class anchor_x anchor_y scale_quality")                                       \
  X(LABEL, 3, "ffzssfiiiiiiififif",                                                           \
    "x y z text font size_enum alignment_enum r g b a vertical_alignment_enum blend "       \
    "size_px has_anchor_x anchor_x has_anchor_y anchor_y")                                  \
  X(LINE, 4, "ffzffiiiii", "x y _ x2 y2 r g b a blend")                                     \
  X(BORDER, 5, "ffzffiiiiiff", "x y _ w h r g b a blend anchor_x anchor_y")                 \
  X(END_PASS, 9, "", "")                                                                    \
  X(TRIANGLE, 18, "ffzffzffziiiisffffffiiiiiiiiii",                                         \
    "x y _ x2 y2 _ x3 y3 _ r g b a path source_x source_y source_x2 source_y2 source_x3 "   \
    "source_y3 blend hd_class r2 g2 b2 a2 r3 g3 b3 a3")

// One RenderPass record inside RENDER_OP_RENDER_PASSES, before its primitives.
#define RENDER_PASS_LAYOUT "iiiisiiii"
#define RENDER_PASS_NAMES "clear_r clear_g clear_b clear_a target width height transient clear"
// One accessibility node inside RENDER_OP_DRAW_A11YS.
#define RENDER_A11Y_NODE_LAYOUT "ssssffff"
#define RENDER_A11Y_NODE_NAMES "a11y_id a11y_text a11y_trait a11y_notification_target x y w h"

enum RenderOp : int32_t {
#define RENDER_X_ENUM(name, code, layout, names, replay) RENDER_OP_##name = code,
  RENDER_OP_LIST(RENDER_X_ENUM)
#undef RENDER_X_ENUM
};

enum RenderPrim : int32_t {
#define RENDER_X_ENUM(name, code, layout, names) RENDER_PRIM_##name = code,
  RENDER_PRIM_LIST(RENDER_X_ENUM)
#undef RENDER_X_ENUM
};

// The highest top-level opcode; anything above it (or negative) ends a buffer.
constexpr int32_t RENDER_OP_MAX = 28;
// The second word of every buffer's header.
constexpr int32_t RENDER_STREAM_HEADER_MARK = 1;
// The string count that means "no string".
constexpr uint32_t RENDER_STR_NONE = 0xFFFFFFFFu;

struct RenderCodeInfo {
  int32_t code;
  const char* name;    // "SET_GRID", "SPRITE", ...
  const char* layout;  // see above
  const char* names;   // space-separated field names
  int32_t replay;      // top-level only: also acts when a drawn buffer is replayed
};

// The row for a top-level opcode or a primitive code, or null when the code is
// not one of that family.
const RenderCodeInfo* render_op_info(int32_t code);
const RenderCodeInfo* render_prim_info(int32_t code);

// Number of 4-byte words a layout takes when it holds no strings or blobs.
constexpr size_t render_layout_fixed_words(const char* layout) {
  size_t n = 0;
  for (const char* p = layout; *p; ++p) n += 1;
  return n;
}

static_assert(render_layout_fixed_words("ffzffiiiiiff") == 12, "solid is 12 words");
static_assert(render_layout_fixed_words("ffzffiiiii") == 10, "line is 10 words");
