// FFI::Draw: the natives through which Ruby writes render commands directly.
// Primitive natives write only while the output walk has a pass open;
// window, cursor, grid, screenshot and upload natives only outside one. A
// native called at the wrong moment writes nothing and logs (rate-limited).
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/shot_order.h"
#include "engine/core/util.h"
#include "engine/render/drawcmd.h"
#include "engine/render/drawcmd_values.h"
#include "engine/render/render_context.h"
#include "engine/render/render_ops.h"
#include "engine/services/ffi_register.h"
#include "engine/services/ffi_support.h"

namespace {

// Returns the current command buffer only when the pass state matches the kind of native:
// primitives need an open pass, all others need none. A missing buffer, or one already in error,
// gives null without a log. A call at the wrong moment logs, if drawcmd_log_allowed permits, and
// also gives null, so every caller has to test the result before writing.
MessageBuffer* buffer_for(const char* name, bool primitive) {
  MessageBuffer* buf = current_command_buffer;
  if (!buf || buf->error) return nullptr;
  bool open = drawcmd_state.pass_open != 0;
  // E.g. a primitive with a pass open, or a window native with none open, gets the buffer; the two
  // other combinations fall through to the warning.
  if (open == primitive) return buf;
  if (drawcmd_log_allowed()) {
    // Opcode names ("SET_GRID") are shown as the method names games call.
    char method[48];
    size_t i = 0;
    // Lower-cases ASCII capitals and stops after 47 characters, so the copy always ends with a
    // NUL: "SET_GRID" becomes "set_grid", and a name that is already lower-case, such as
    // "draw_solid", passes unchanged.
    for (; name[i] && i + 1 < sizeof method; ++i)
      method[i] = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    method[i] = '\0';
    log_messagef("Render", LOG_WARN, primitive ? "FFI::Draw#%s called outside a render pass: nothing drawn"
                                               : "FFI::Draw#%s called while a render pass is written: ignored",
                 method);
  }
  return nullptr;
}

// Exactly n arguments of any kind.
const mrb_value* args_o(mrb_state* mrb, mrb_int n) {
  const mrb_value* argv = nullptr;
  mrb_int argc = 0;
  mrb_get_args(mrb, "*", &argv, &argc);
  if (argc != n) mrb_raisef(mrb, E_ARGUMENT_ERROR, "wrong number of arguments (given %i, expected %i)", argc, n);
  return argv;
}

// The texture scale class of the active render context, read atomically; 100 when no context is
// active.
int32_t scale_class() {
  RenderContext* ctx = render_context_active;
  return ctx ? ctx->texture_scale_enum.load() : 100;
}

mrb_value nil() { return mrb_nil_value(); }

// Solids and borders: x y w h r g b a [blend [anchor_x anchor_y]].
template <int32_t Op, int N>
mrb_value draw_rect(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, N);
  MessageBuffer* buf = buffer_for(Op == RENDER_PRIM_SOLID ? "draw_solid" : "draw_border", true);
  mrb_value blend = N >= 9 ? a[8] : nil();
  mrb_value ax = N >= 11 ? a[9] : nil();
  mrb_value ay = N >= 11 ? a[10] : nil();
  drawcmd_rect_to(buf, Op, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], blend, ax, ay);
  return nil();
}

template <int N>
mrb_value draw_line_n(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, N);
  MessageBuffer* buf = buffer_for("draw_line", true);
  // The endpoints a[0] and a[1] go first, then two nil slots, then a[2] to a[7]; the 9-argument
  // variant supplies the last value from a[8], and the 8-argument one passes nil.
  drawcmd_line(buf, mrb, a[0], a[1], nil(), nil(), a[2], a[3], a[4], a[5], a[6], a[7], N >= 9 ? a[8] : nil());
  return nil();
}

// x y text size_enum alignment_enum r g b a font [valign [blend [size_px [anchor_x anchor_y]]]]
template <int N>
mrb_value draw_label_n(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, N);
  // The text is type-checked before the pass state, so a non-String raises TypeError even when
  // nothing would be drawn.
  if (!mrb_string_p(a[2]))
    mrb_raisef(mrb, E_TYPE_ERROR, "%s cannot be converted to String", mrb_obj_classname(mrb, a[2]));
  MessageBuffer* buf = buffer_for("draw_label", true);
  if (!buf) return nil();
  // The arguments are reordered for drawcmd_label: the font a[9] goes ahead of the size a[3]. Each
  // optional value is passed only when N reaches the variant that carries it, and 15 is the only
  // variant with both anchors.
  drawcmd_label(buf, mrb, a[0], a[1], nil(), a[2], a[9], a[3], a[4], a[5], a[6], a[7], a[8],
                N >= 11 ? a[10] : nil(), N >= 12 ? a[11] : nil(), N >= 13 ? a[12] : nil(),
                N >= 15 ? a[13] : nil(), N >= 15 ? a[14] : nil());
  return nil();
}

// x y w h path [angle a [r g b tile.. flips angle_anchors source.. [blend [anchors [scale_quality]]]]]
template <int N>
mrb_value draw_sprite_n(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, N);
  if (!mrb_string_p(a[4]))
    mrb_raisef(mrb, E_TYPE_ERROR, "%s cannot be converted to String", mrb_obj_classname(mrb, a[4]));
  MessageBuffer* buf = buffer_for("draw_sprite", true);
  if (!buf) return nil();
  // Pads the arguments to 26 slots with nil, so every variant from 5 to 26 arguments reaches the
  // same drawcmd_sprite call; a 5-argument call sets only x, y, w, h and path.
  mrb_value v[26];
  for (int i = 0; i < 26; ++i) v[i] = i < N ? a[i] : nil();
  // Flips exist only from 22 arguments on; mrb_test counts any value other than nil or false as a
  // flip.
  bool flip_h = N >= 22 && mrb_test(v[14]);
  bool flip_v = N >= 22 && mrb_test(v[15]);
  drawcmd_sprite(buf, drawcmd_hd_sprite_variants(v[4]), scale_class(), mrb, v[0], v[1], v[2], v[3], v[4], v[5],
                 v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], flip_h, flip_v, v[16], v[17], v[18], v[19],
                 v[20], v[21], v[22], v[23], v[24], v[25]);
  return nil();
}

mrb_value draw_sprite_hash(mrb_state* mrb, mrb_value) {
  mrb_value hash;
  mrb_get_args(mrb, "o", &hash);
  if (!mrb_hash_p(hash))
    mrb_raisef(mrb, E_TYPE_ERROR, "draw_sprite_hash takes a Hash, not %s", mrb_obj_classname(mrb, hash));
  // Only the pass state is checked here; the hash itself is read by drawcmd_sprite_from_hash.
  if (!buffer_for("draw_sprite_hash", true)) return nil();
  drawcmd_sprite_from_hash(mrb, hash);
  return nil();
}

// x y x2 y2 x3 y3 r g b a path sx sy sx2 sy2 sx3 sy3 blend [r2 g2 b2 a2 r3 g3 b3 a3]
template <int N>
mrb_value draw_triangle_n(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, N);
  MessageBuffer* buf = buffer_for("draw_triangle", true);
  // Nothing is written outside a pass, or when drawcmd_alpha_draws rejects the alpha a[9].
  if (!buf || !drawcmd_alpha_draws(a[9])) return nil();
  bool has_path = mrb_string_p(a[10]);
  // Colour channels that are left unset default to 255 on a textured triangle and to 0 on an
  // untextured one; alpha defaults to 255 either way.
  int32_t colour_default = has_path ? 255 : 0;
  msgbuf_write_i32(buf, RENDER_PRIM_TRIANGLE);
  // Each of the three vertices is written as x, y and a zero i32.
  for (int i = 0; i < 6; i += 2) {
    drawcmd_put_f32(buf, a[i], 0.0f);
    drawcmd_put_f32(buf, a[i + 1], 0.0f);
    msgbuf_write_i32(buf, 0);
  }
  auto colour = [&](const mrb_value* c) {
    for (int k = 0; k < 3; ++k) drawcmd_put_i32(buf, c[k], colour_default);
    drawcmd_put_i32(buf, c[3], 255);
  };
  colour(a + 6);
  // Without a path, the triangle samples the "pixel" texture.
  if (has_path)
    msgbuf_write_string_n(buf, RSTRING_PTR(a[10]), static_cast<uint32_t>(RSTRING_LEN(a[10])));
  else
    msgbuf_write_string(buf, "pixel");
  // The six source coordinates a[11] to a[16] follow, with default 0, then blend with default 1,
  // then a fixed 100.
  for (int i = 11; i < 17; ++i) drawcmd_put_f32(buf, a[i], 0.0f);
  drawcmd_put_i32(buf, a[17], 1);
  msgbuf_write_i32(buf, 100);
  // The 18-argument form repeats the first vertex colour for the other two vertices; the
  // 26-argument form takes them from a[18] to a[21] and from a[22] to a[25].
  colour(N >= 26 ? a + 18 : a + 6);
  colour(N >= 26 ? a + 22 : a + 6);
  return nil();
}

// path x y w h angle a r g b (12 more, unused): the angle is the tolerance.
mrb_value draw_screenshot(mrb_state* mrb, mrb_value) {
  // The record order differs from the argument order: path, x y w h, the tolerance a[5], then r g
  // b from a[7] to a[9], and only after them the alpha a[6]. Arguments a[10] to a[21] are never
  // read.
  const mrb_value* a = args_o(mrb, 22);
  if (!mrb_string_p(a[0]))
    mrb_raisef(mrb, E_TYPE_ERROR, "%s cannot be converted to String", mrb_obj_classname(mrb, a[0]));
  MessageBuffer* buf = buffer_for("draw_screenshot", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_DRAW_SCREENSHOT);
  msgbuf_write_string_n(buf, RSTRING_PTR(a[0]), static_cast<uint32_t>(RSTRING_LEN(a[0])));
  for (int i = 1; i < 5; ++i) drawcmd_put_f32(buf, a[i], 0.0f);
  drawcmd_put_i32(buf, a[5], 0);
  drawcmd_put_i32(buf, a[7], 0);
  drawcmd_put_i32(buf, a[8], 0);
  drawcmd_put_i32(buf, a[9], 0);
  drawcmd_put_i32(buf, a[6], 0);
  // From now on the game's changes of the file come after this screenshot.
  if (!buf->error) shot_order_ask(ffi_registry.game_dir, RSTRING_PTR(a[0]), static_cast<size_t>(RSTRING_LEN(a[0])));
  return nil();
}

mrb_value draw_a11ys(mrb_state* mrb, mrb_value) {
  const mrb_value* a = args_o(mrb, 1);
  mrb_value nodes = a[0];
  MessageBuffer* buf = buffer_for("draw_a11ys", false);
  if (!buf) return nil();
  drawcmd_a11y(buf, mrb, nodes);
  return nil();
}

// Float x and y and an integer direction, converted through drawcmd_f32 and drawcmd_i32 with a
// default of 0.
mrb_value set_grid(mrb_state* mrb, mrb_value) {
  mrb_float x, y;
  mrb_int dir;
  mrb_get_args(mrb, "ffi", &x, &y, &dir);
  MessageBuffer* buf = buffer_for("set_grid", false);
  if (!buf) return nil();
  float fx = drawcmd_f32(mrb_float_value(mrb, x), 0.0f);
  float fy = drawcmd_f32(mrb_float_value(mrb, y), 0.0f);
  RenderContext* ctx = render_context_active;
  // The grid is noted with the current global tick, or with -1 when no context is active, before
  // its record is written.
  drawcmd_note_set_grid(fx, fy, ctx ? ctx->global_tick_count.load() : -1);
  msgbuf_write_i32(buf, RENDER_OP_SET_GRID);
  msgbuf_write_f32(buf, fx);
  msgbuf_write_f32(buf, fy);
  msgbuf_write_i32(buf, drawcmd_i32(mrb_int_value(mrb, dir), 0));
  return nil();
}

// One String argument (no NUL bytes) written as the record's only field.
template <int32_t Op>
mrb_value one_string(mrb_state* mrb, mrb_value) {
  const char* text = nullptr;
  mrb_get_args(mrb, "z", &text);
  // The logged name comes from the opcode table, and is "?" when render_op_info has no entry for
  // Op.
  const RenderCodeInfo* info = render_op_info(Op);
  MessageBuffer* buf = buffer_for(info ? info->name : "?", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, Op);
  msgbuf_write_string(buf, text);
  return nil();
}

// Takes no arguments and writes a record made of the opcode alone.
template <int32_t Op>
mrb_value no_fields(mrb_state* mrb, mrb_value) {
  mrb_get_args(mrb, "");
  const RenderCodeInfo* info = render_op_info(Op);
  MessageBuffer* buf = buffer_for(info ? info->name : "?", false);
  if (buf) msgbuf_write_i32(buf, Op);
  return nil();
}

// Takes one boolean argument and writes it as 1 or 0 after the opcode.
template <int32_t Op>
mrb_value one_flag(mrb_state* mrb, mrb_value) {
  mrb_bool on = FALSE;
  // The "b" specifier applies Ruby truthiness: any value other than nil or false turns the flag
  // on.
  mrb_get_args(mrb, "b", &on);
  const RenderCodeInfo* info = render_op_info(Op);
  MessageBuffer* buf = buffer_for(info ? info->name : "?", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, Op);
  msgbuf_write_i32(buf, on ? 1 : 0);
  return nil();
}

// The title as the window gets it: Xlib loses memory on every title that is
// not valid UTF-8, so each ill-formed part becomes U+FFFD here, once, and
// the command carries only well-formed text.
mrb_value set_window_title(mrb_state* mrb, mrb_value) {
  const char* text = nullptr;
  mrb_get_args(mrb, "z", &text);
  MessageBuffer* buf = buffer_for("set_window_title", false);
  if (!buf) return nil();
  // A valid title is written as given. Only an invalid one is copied by util_utf8_repair, and that
  // copy is freed right after the write; SDL_free accepts the null left by a valid title.
  const bool valid = util_utf8_valid(text);
  char* repaired = valid ? nullptr : util_utf8_repair(text);
  if (!valid && !repaired) return nil();  // out of memory: no title rather than a bad one
  msgbuf_write_i32(buf, RENDER_OP_SET_WINDOW_TITLE);
  msgbuf_write_string(buf, repaired ? repaired : text);
  SDL_free(repaired);
  return nil();
}

// Clamps a 64-bit Ruby integer into int32: 3000000000 becomes INT32_MAX and -3000000000 becomes
// INT32_MIN.
int32_t saturate(mrb_int v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

mrb_value set_cursor(mrb_state* mrb, mrb_value) {
  const char* path = nullptr;
  mrb_int hx = 0, hy = 0;
  // The "z!" specifier accepts nil for the path and leaves it null. The hotspot offsets are
  // saturated instead of wrapped.
  mrb_get_args(mrb, "z!ii", &path, &hx, &hy);
  MessageBuffer* buf = buffer_for("set_cursor", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_SET_CURSOR);
  msgbuf_write_string(buf, path);
  msgbuf_write_i32(buf, saturate(hx));
  msgbuf_write_i32(buf, saturate(hy));
  return nil();
}

mrb_value set_mouse_grab(mrb_state* mrb, mrb_value) {
  mrb_int mode = 0;
  mrb_get_args(mrb, "i", &mode);
  MessageBuffer* buf = buffer_for("set_mouse_grab", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_SET_MOUSE_GRAB);
  // Out-of-range values stay out of range (the reader refuses them) instead
  // of wrapping into a valid mode.
  msgbuf_write_i32(buf, saturate(mode));
  return nil();
}

// An aspect value truncated toward zero; 0 (and every non-number) takes the default.
int32_t aspect(mrb_value v, int32_t def) {
  // Integers are saturated first, so a huge value keeps its sign instead of wrapping. E.g.
  // aspect(0, 16) gives 16, aspect(21, 9) gives 21, and 0.5 truncates to 0 and takes the default.
  int32_t x = drawcmd_i32(mrb_integer_p(v) ? mrb_fixnum_value(saturate(mrb_integer(v))) : v, 0);
  return x == 0 ? def : x;
}

mrb_value set_window_scale(mrb_state* mrb, mrb_value) {
  // The aspect pair is optional; omitted parts stay nil and become 16 and 9.
  mrb_value scale, aw = mrb_nil_value(), ah = mrb_nil_value();
  mrb_get_args(mrb, "o|oo", &scale, &aw, &ah);
  MessageBuffer* buf = buffer_for("set_window_scale", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_SET_WINDOW_SCALE);
  drawcmd_put_f32(buf, scale, 1.0f);
  msgbuf_write_i32(buf, aspect(aw, 16));
  msgbuf_write_i32(buf, aspect(ah, 9));
  return nil();
}

mrb_value set_scale_quality(mrb_state* mrb, mrb_value) {
  mrb_value q;
  mrb_get_args(mrb, "o", &q);
  int64_t value = 0;
  bool bad = false;
  // An Integer is taken as it is; a Float must convert through drawcmd_float_i32 or it counts as
  // bad. The range 0 to 2 is checked before the pass state, so a bad value raises even when the
  // call would be ignored.
  if (mrb_integer_p(q)) {
    value = mrb_integer(q);
  } else if (mrb_float_p(q)) {
    int32_t t = 0;
    bad = !drawcmd_float_i32(mrb_float(q), &t);
    value = t;
  }
  if (bad || value < 0 || value > 2) mrb_raise(mrb, E_ARGUMENT_ERROR, "Invalid scale quality. Must be 0, 1, or 2.");
  MessageBuffer* buf = buffer_for("set_scale_quality", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_SET_SCALE_QUALITY);
  msgbuf_write_i32(buf, static_cast<int32_t>(value));
  return nil();
}

mrb_value set_hd_max_scale(mrb_state* mrb, mrb_value) {
  mrb_value v;
  mrb_get_args(mrb, "o", &v);
  // The value -1 marks input that is not accepted; nil means 0, which is no cap.
  int64_t value = -1;
  if (mrb_integer_p(v)) {
    value = mrb_integer(v);
  } else if (mrb_nil_p(v)) {
    value = 0;
  } else if (mrb_float_p(v)) {
    // A whole Float (150.0) as the other window natives take it; 150.5 is no class.
    const mrb_float d = mrb_float(v);
    // The range check comes before the cast to int64, so the cast is always defined: 150.0 becomes
    // 150, while 150.5 or 1e20 stay at -1 and raise.
    if (d >= -1.0 && d <= 1000.0 && d == static_cast<mrb_float>(static_cast<int64_t>(d))) value = static_cast<int64_t>(d);
  }
  bool ok = value == 0;
  // The accepted values are 0 and each member of drawcmd_hd_classes.
  for (int32_t c : drawcmd_hd_classes) ok = ok || value == c;
  if (!ok)
    mrb_raise(mrb, E_ARGUMENT_ERROR,
              "Invalid HD max scale. Must be 0 (no cap), 100, 125, 150, 175, 200, 250, 300 or 400.");
  MessageBuffer* buf = buffer_for("set_hd_max_scale", false);
  if (!buf) return nil();
  msgbuf_write_i32(buf, RENDER_OP_SET_HD_MAX_SCALE);
  msgbuf_write_i32(buf, static_cast<int32_t>(value));
  return nil();
}

mrb_value upload_pixel_array(mrb_state* mrb, mrb_value) {
  const char* name = nullptr;
  mrb_int w = 0, h = 0;
  mrb_value pixels;
  mrb_get_args(mrb, "ziiA", &name, &w, &h, &pixels);
  // Checked on the full 64-bit values before anything narrows them.
  const uint64_t limit = MSGBUF_MAX_CAPACITY / 4;
  // Each pixel takes 4 bytes, so a count above a quarter of MSGBUF_MAX_CAPACITY could never fit.
  // Bounding w and h on their own first keeps their 64-bit product from overflowing.
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) > limit || static_cast<uint64_t>(h) > limit ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > limit)
    mrb_raisef(mrb, E_ARGUMENT_ERROR, "pixel array size %ix%i is not usable", w, h);
  // The bounds above keep w * h from overflowing. Array entries beyond w * h are ignored; an array
  // with too few entries raises.
  mrb_int count = w * h;
  if (count > RARRAY_LEN(pixels))
    mrb_raisef(mrb, E_ARGUMENT_ERROR, "pixel array of %ix%i needs %i pixels, got %i", w, h, count,
               static_cast<mrb_int>(RARRAY_LEN(pixels)));
  MessageBuffer* buf = buffer_for("upload_pixel_array", false);
  if (!buf) return nil();
  size_t name_len = std::strlen(name);
  // A bound on the record's size: opcode, name, width and height, byte count, pixel bytes, and the
  // trailing zero and alignment bytes.
  uint64_t need = 4 + (4 + name_len + 4) + 8 + (4 + static_cast<uint64_t>(count) * 4 + 4);
  // A record the buffer could never hold would fail the whole tick's buffer.
  if (need > MSGBUF_MAX_CAPACITY - buf->length)
    mrb_raisef(mrb, E_ARGUMENT_ERROR, "pixel array of %ix%i is larger than a command buffer can hold", w, h);
  // Once the reserve succeeds, the pixel bytes are written straight into buf->data without a
  // capacity check on each write; a failed reserve writes nothing.
  if (!msgbuf_reserve(buf, need)) return nil();
  uint64_t bytes = static_cast<uint64_t>(count) * 4;
  msgbuf_write_i32(buf, RENDER_OP_UPLOAD_PIXEL_ARRAY);
  msgbuf_write_string(buf, name);
  msgbuf_write_i32(buf, static_cast<int32_t>(w));
  msgbuf_write_i32(buf, static_cast<int32_t>(h));
  msgbuf_write_i32(buf, static_cast<int32_t>(bytes));
  uint8_t* out = buf->data + buf->length;
  for (mrb_int i = 0; i < count; ++i) {
    // Each entry is converted by drawcmd_i32, which gives 0 for what it cannot convert, and copied
    // in host byte order.
    int32_t px = drawcmd_i32(mrb_ary_entry(pixels, i), 0);
    std::memcpy(out + i * 4, &px, 4);
  }
  // A zero byte follows the pixels, and the length is then rounded up to a multiple of 4. With a
  // length of 100 and a 2x1 array, 100 + 8 + 1 rounds up to 112.
  out[bytes] = 0;
  buf->length = (buf->length + bytes + 1 + 3) & ~uint64_t{3};
  return nil();
}

template <uint32_t Type>
mrb_value push_reset_event(mrb_state* mrb, mrb_value) {
  // Pushes an SDL event that has only its type set. It writes no command, so it works both inside
  // and outside a pass.
  mrb_get_args(mrb, "");
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.type = Type;
  SDL_PushEvent(&event);
  return nil();
}

// Each row binds a Ruby method name to its native and its declared arity; the numbered variants of
// one primitive differ only in how many arguments they take.
constexpr FfiNativeRow kDrawRows[] = {
    {"draw_solid", draw_rect<RENDER_PRIM_SOLID, 8>, MRB_ARGS_REQ(8)},
    {"draw_solid_2", draw_rect<RENDER_PRIM_SOLID, 9>, MRB_ARGS_REQ(9)},
    {"draw_solid_3", draw_rect<RENDER_PRIM_SOLID, 11>, MRB_ARGS_REQ(11)},
    {"draw_border", draw_rect<RENDER_PRIM_BORDER, 8>, MRB_ARGS_REQ(8)},
    {"draw_border_2", draw_rect<RENDER_PRIM_BORDER, 9>, MRB_ARGS_REQ(9)},
    {"draw_border_3", draw_rect<RENDER_PRIM_BORDER, 11>, MRB_ARGS_REQ(11)},
    {"draw_line", draw_line_n<8>, MRB_ARGS_REQ(8)},
    {"draw_line_2", draw_line_n<9>, MRB_ARGS_REQ(9)},
    {"draw_label", draw_label_n<10>, MRB_ARGS_REQ(10)},
    {"draw_label_2", draw_label_n<11>, MRB_ARGS_REQ(11)},
    {"draw_label_3", draw_label_n<12>, MRB_ARGS_REQ(12)},
    {"draw_label_4", draw_label_n<13>, MRB_ARGS_REQ(13)},
    {"draw_label_5", draw_label_n<15>, MRB_ARGS_REQ(15)},
    {"draw_sprite", draw_sprite_n<5>, MRB_ARGS_REQ(5)},
    {"draw_sprite_2", draw_sprite_n<7>, MRB_ARGS_REQ(7)},
    {"draw_sprite_3", draw_sprite_n<22>, MRB_ARGS_REQ(22)},
    {"draw_sprite_4", draw_sprite_n<23>, MRB_ARGS_REQ(23)},
    {"draw_sprite_5", draw_sprite_n<25>, MRB_ARGS_REQ(25)},
    {"draw_sprite_6", draw_sprite_n<26>, MRB_ARGS_REQ(26)},
    {"draw_sprite_hash", draw_sprite_hash, MRB_ARGS_REQ(1)},
    {"draw_triangle", draw_triangle_n<18>, MRB_ARGS_REQ(18)},
    {"draw_triangle_2", draw_triangle_n<26>, MRB_ARGS_REQ(26)},
    {"draw_screenshot", draw_screenshot, MRB_ARGS_REQ(22)},
    {"draw_a11ys", draw_a11ys, MRB_ARGS_REQ(1)},
    {"set_grid", set_grid, MRB_ARGS_REQ(3)},
    {"unload_sprite", one_string<RENDER_OP_UNLOAD_SPRITE>, MRB_ARGS_REQ(1)},
    {"set_cursor", set_cursor, MRB_ARGS_REQ(3)},
    {"set_system_cursor", one_string<RENDER_OP_SET_SYSTEM_CURSOR>, MRB_ARGS_REQ(1)},
    {"toggle_cursor", one_flag<RENDER_OP_TOGGLE_CURSOR>, MRB_ARGS_REQ(1)},
    {"set_mouse_grab", set_mouse_grab, MRB_ARGS_REQ(1)},
    {"toggle_fullscreen", one_flag<RENDER_OP_TOGGLE_FULLSCREEN>, MRB_ARGS_REQ(1)},
    {"set_window_scale", set_window_scale, MRB_ARGS_ARG(1, 2)},
    {"set_window_title", set_window_title, MRB_ARGS_REQ(1)},
    {"move_window_to_next_display", no_fields<RENDER_OP_MOVE_WINDOW_TO_NEXT_DISPLAY>, MRB_ARGS_NONE()},
    {"maximize_window", no_fields<RENDER_OP_MAXIMIZE_WINDOW>, MRB_ARGS_NONE()},
    {"toggle_orientation", no_fields<RENDER_OP_TOGGLE_ORIENTATION>, MRB_ARGS_NONE()},
    {"toggle_orientation_no_resize", no_fields<RENDER_OP_TOGGLE_ORIENTATION_NO_RESIZE>, MRB_ARGS_NONE()},
    {"set_scale_quality", set_scale_quality, MRB_ARGS_REQ(1)},
    {"upload_pixel_array", upload_pixel_array, MRB_ARGS_REQ(4)},
    {"openurl", one_string<RENDER_OP_OPENURL>, MRB_ARGS_REQ(1)},
    {"set_hd_max_scale", set_hd_max_scale, MRB_ARGS_REQ(1)},
    {"toggle_hd_letterbox", no_fields<RENDER_OP_TOGGLE_HD_LETTERBOX>, MRB_ARGS_NONE()},
    {"simulate_render_targets_reset", push_reset_event<0x2000>, MRB_ARGS_NONE()},
    {"simulate_render_device_reset", push_reset_event<0x2001>, MRB_ARGS_NONE()},
};
// The count check turns every added or removed row into a deliberate change of this number.
static_assert(sizeof kDrawRows / sizeof kDrawRows[0] == 44, "FFI::Draw has 44 natives");

}  // namespace

void ffi_draw_register(mrb_state* mrb) {
  // The arena save and restore release the GC protection the define calls take, so registering
  // leaves no arena slots in use; the module and class stay reachable through their constants.
  int ai = mrb_gc_arena_save(mrb);
  RClass* ffi = mrb_define_module(mrb, "FFI");
  RClass* draw = mrb_define_class_under(mrb, ffi, "Draw", mrb->object_class);
  mrb_gc_arena_restore(mrb, ai);
  ffi_define_rows(mrb, draw, kDrawRows);
  // Registration ends by resetting the shared drawcmd state.
  drawcmd_reset_state();
}
