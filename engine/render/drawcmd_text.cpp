// Label, line, solid and accessibility writers, and the Hash readers of
// labels and lines.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "engine/core/engine_state.h"
#include "engine/core/msgbuf.h"
#include "engine/core/rt_symbols.h"
#include "engine/render/drawcmd.h"
#include "engine/render/drawcmd_values.h"
#include "engine/render/render_ops.h"

namespace {

// Writes a presence flag before the value: nil gives 0, 0. Anything else gives 1 and then the
// float, so a non-number still sets the flag and writes 0.0.
void put_anchor(MessageBuffer* buf, mrb_value v) {
  if (mrb_nil_p(v)) {
    msgbuf_write_i32(buf, 0);
    msgbuf_write_i32(buf, 0);
  } else {
    msgbuf_write_i32(buf, 1);
    drawcmd_put_f32(buf, v, 0.0f);
  }
}

// Only Strings are written; nil, Symbols and others become an empty string with no to_s call.
void put_optional_string(MessageBuffer* buf, mrb_value v) {
  if (mrb_string_p(v))
    msgbuf_write_string_n(buf, RSTRING_PTR(v), static_cast<uint32_t>(RSTRING_LEN(v)));
  else
    msgbuf_write_string_n(buf, nullptr, 0);
}

// mrb_hash_get lets a Hash's default or default proc answer missing keys, which can run Ruby.
mrb_value hash_get(mrb_state* mrb, mrb_value hash, mrb_sym key) {
  return mrb_hash_get(mrb, hash, mrb_symbol_value(key));
}

}  // namespace

void drawcmd_label(MessageBuffer* buf, mrb_state* mrb, mrb_value x, mrb_value y, mrb_value z, mrb_value text,
                   mrb_value font, mrb_value size_enum, mrb_value alignment_enum, mrb_value r, mrb_value g,
                   mrb_value b, mrb_value a, mrb_value vertical_alignment_enum, mrb_value blendmode_enum,
                   mrb_value size_px, mrb_value anchor_x, mrb_value anchor_y) {
  // The alpha test comes before to_s, so a label that draws nothing never calls into Ruby.
  if (!drawcmd_alpha_draws(a)) return;
  // The text's to_s runs before the record's first word, so a raise leaves
  // no partial record behind.
  bool text_none = false;
  if (!mrb_string_p(text)) {
    if (mrb_nil_p(text)) {
      // nil text is later written as "" with length 0. A to_s result of nil writes a null pointer
      // with length 0, and any other non-String result writes "".
      text = mrb_nil_value();
    } else {
      text = mrb_funcall_argv(mrb, text, mrb_intern_lit(mrb, "to_s"), 0, nullptr);
      if (mrb_nil_p(text)) text_none = true;
    }
  }
  // The buffer is checked only after to_s, since to_s may run Ruby first.
  if (!buf || buf->error) return;
  msgbuf_write_i32(buf, RENDER_PRIM_LABEL);
  drawcmd_put_f32(buf, x, 0.0f);
  drawcmd_put_f32(buf, y, 0.0f);
  drawcmd_put_f32(buf, z, 0.0f);
  if (text_none)
    msgbuf_write_string_n(buf, nullptr, 0);
  else if (mrb_string_p(text))
    msgbuf_write_string_n(buf, RSTRING_PTR(text), static_cast<uint32_t>(RSTRING_LEN(text)));
  else
    msgbuf_write_string_n(buf, "", 0);
  put_optional_string(buf, font);
  // size_enum is sent as a float, not an integer.
  drawcmd_put_f32(buf, size_enum, 0.0f);
  drawcmd_put_i32(buf, alignment_enum, 0);
  // Label colour defaults to black (0, 0, 0) with alpha 255; vertical alignment defaults to 2,
  // blend to 1 and size_px to -1.
  drawcmd_put_i32(buf, r, 0);
  drawcmd_put_i32(buf, g, 0);
  drawcmd_put_i32(buf, b, 0);
  drawcmd_put_i32(buf, a, 255);
  drawcmd_put_i32(buf, vertical_alignment_enum, 2);
  drawcmd_put_i32(buf, blendmode_enum, 1);
  drawcmd_put_f32(buf, size_px, -1.0f);
  put_anchor(buf, anchor_x);
  put_anchor(buf, anchor_y);
}

void drawcmd_line(MessageBuffer* buf, mrb_state* mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                  mrb_value x2, mrb_value y2, mrb_value r, mrb_value g, mrb_value b, mrb_value a,
                  mrb_value blendmode_enum) {
  if (!buf || buf->error) return;
  // Both endpoints are converted first; the end may be replaced below.
  float fx = drawcmd_f32(x, 0.0f), fy = drawcmd_f32(y, 0.0f);
  float fx2 = drawcmd_f32(x2, 0.0f), fy2 = drawcmd_f32(y2, 0.0f);
  // With y2 nil the end is the start plus (w, h), and x2 is ignored even if set. For example, x =
  // 10, y = 20, w = 5, h = -3 gives (15, 17).
  if (mrb_nil_p(y2)) {
    fx2 = fx + drawcmd_f32(w, 0.0f);
    fy2 = fy + drawcmd_f32(h, 0.0f);
  }
  msgbuf_write_i32(buf, RENDER_PRIM_LINE);
  msgbuf_write_f32(buf, fx);
  msgbuf_write_f32(buf, fy);
  // The same constant 0 word after the start point as the rect and sprite records.
  msgbuf_write_i32(buf, 0);
  msgbuf_write_f32(buf, fx2);
  msgbuf_write_f32(buf, fy2);
  drawcmd_put_i32(buf, r, 0);
  drawcmd_put_i32(buf, g, 0);
  drawcmd_put_i32(buf, b, 0);
  drawcmd_put_i32(buf, a, 255);
  drawcmd_put_i32(buf, blendmode_enum, 1);
}

void drawcmd_solid_to(MessageBuffer* buf, mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value r,
                      mrb_value g, mrb_value b, mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x,
                      mrb_value anchor_y) {
  // Solids are rect records under the solid opcode.
  drawcmd_rect_to(buf, RENDER_PRIM_SOLID, x, y, w, h, r, g, b, a, blendmode_enum, anchor_x, anchor_y);
}

// Shared rect layout: op, x, y, 0, w, h, rgba (defaults 0, 0, 0, 255), blend 1, then the anchors
// as plain floats without presence flags. The op parameter lets other rectangle primitives reuse
// this layout.
void drawcmd_rect_to(MessageBuffer* buf, int32_t op, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                     mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x,
                     mrb_value anchor_y) {
  if (!buf || buf->error || !drawcmd_alpha_draws(a)) return;
  msgbuf_write_i32(buf, op);
  drawcmd_put_f32(buf, x, 0.0f);
  drawcmd_put_f32(buf, y, 0.0f);
  msgbuf_write_i32(buf, 0);
  drawcmd_put_f32(buf, w, 0.0f);
  drawcmd_put_f32(buf, h, 0.0f);
  drawcmd_put_i32(buf, r, 0);
  drawcmd_put_i32(buf, g, 0);
  drawcmd_put_i32(buf, b, 0);
  drawcmd_put_i32(buf, a, 255);
  drawcmd_put_i32(buf, blendmode_enum, 1);
  drawcmd_put_f32(buf, anchor_x, 0.0f);
  drawcmd_put_f32(buf, anchor_y, 0.0f);
}

void drawcmd_solid(mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value r, mrb_value g, mrb_value b,
                   mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x, mrb_value anchor_y) {
  // Targets whatever command buffer is current.
  drawcmd_solid_to(current_command_buffer, x, y, w, h, r, g, b, a, blendmode_enum, anchor_x, anchor_y);
}

void drawcmd_a11y(MessageBuffer* buf, mrb_state* mrb, mrb_value nodes) {
  // Every type check raises before any word is written.
  if (!mrb_array_p(nodes)) mrb_raise(mrb, E_TYPE_ERROR, "accessibility nodes must be an Array");
  const char* string_keys[4] = {"a11y_id", "a11y_text", "a11y_trait", "a11y_notification_target"};
  const char* number_keys[4] = {"x", "y", "w", "h"};
  // Every look-up (a node's default proc may run Ruby) happens before the
  // first word; the values stay reachable from the nodes themselves.
  mrb_int n = RARRAY_LEN(nodes);
  // Validates every node first, so a bad entry raises before any look-up runs.
  for (mrb_int i = 0; i < n; ++i)
    if (!mrb_hash_p(mrb_ary_entry(nodes, i))) mrb_raise(mrb, E_TYPE_ERROR, "an accessibility node must be a Hash");
  // Eight values per node: four strings, then x, y, w, h. Holding them in a Ruby array keeps them
  // reachable by the GC.
  mrb_value values = mrb_ary_new_capa(mrb, n * 8);
  // Rechecks both the bound and the type, because look-ups may run Ruby that changes the nodes
  // array.
  for (mrb_int i = 0; i < n && i < RARRAY_LEN(nodes); ++i) {
    mrb_value node = mrb_ary_entry(nodes, i);
    if (!mrb_hash_p(node)) mrb_raise(mrb, E_TYPE_ERROR, "an accessibility node must be a Hash");
    for (const char* key : string_keys) mrb_ary_push(mrb, values, hash_get(mrb, node, mrb_intern_cstr(mrb, key)));
    for (const char* key : number_keys) mrb_ary_push(mrb, values, hash_get(mrb, node, mrb_intern_cstr(mrb, key)));
  }
  if (!buf || buf->error) return;
  // The count comes from the values actually collected; 3 complete nodes give 24 values and a
  // count of 3.
  mrb_int count = RARRAY_LEN(values) / 8;
  msgbuf_write_i32(buf, RENDER_OP_DRAW_A11YS);
  msgbuf_write_i32(buf, static_cast<int32_t>(count));
  for (mrb_int i = 0; i < count; ++i) {
    // Non-String values such as Symbols or numbers are written as empty strings.
    for (int k = 0; k < 4; ++k) put_optional_string(buf, mrb_ary_entry(values, i * 8 + k));
    for (int k = 4; k < 8; ++k) drawcmd_put_f32(buf, mrb_ary_entry(values, i * 8 + k), 0.0f);
  }
}

void drawcmd_label_from_hash(mrb_state* mrb, mrb_value hash) {
  const RuntimeSymbols& s = rt_symbols;
  // Keys are listed in drawcmd_label's parameter order; missing keys give nil, which the writer
  // turns into defaults.
  const mrb_sym keys[16] = {s.x, s.y, s.z, s.text, s.font, s.size_enum, s.alignment_enum, s.r, s.g, s.b, s.a,
                            s.vertical_alignment_enum, s.blendmode_enum, s.size_px, s.anchor_x, s.anchor_y};
  mrb_value v[16];
  for (int i = 0; i < 16; ++i) v[i] = hash_get(mrb, hash, keys[i]);
  drawcmd_label(current_command_buffer, mrb, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                v[11], v[12], v[13], v[14], v[15]);
}

void drawcmd_line_from_hash(mrb_state* mrb, mrb_value hash) {
  const RuntimeSymbols& s = rt_symbols;
  // Keys are listed in drawcmd_line's parameter order.
  const mrb_sym keys[11] = {s.x, s.y, s.w, s.h, s.x2, s.y2, s.r, s.g, s.b, s.a, s.blendmode_enum};
  mrb_value v[11];
  for (int i = 0; i < 11; ++i) v[i] = hash_get(mrb, hash, keys[i]);
  drawcmd_line(current_command_buffer, mrb, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]);
}
