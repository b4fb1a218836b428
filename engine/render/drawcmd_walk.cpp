// The tick's output walk: every pass of the tick with its collections becomes
// one RENDER_PASSES record, preceded by the pixel-array uploads and followed
// by the screenshots. Every Ruby call runs under protection; an element whose
// call raises is skipped and whatever it had written is cut off again, so the
// stream always decodes. What the walk holds across Ruby calls stays in the GC
// arena, which is restored after every element.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/proc.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/render/drawcmd.h"
#include "engine/render/drawcmd_values.h"
#include "engine/render/render_context.h"
#include "engine/render/render_ops.h"

DrawcmdState drawcmd_state = {0, 0, -1, 0, 0, 0};

namespace {

// At most three failures are logged per 1000 ms window. The rest are counted and reported as one
// line when the next window opens.
constexpr uint32_t LOG_WINDOW_MS = 1000;
constexpr int32_t LOG_LINES_PER_WINDOW = 3;

enum ElementKind { K_SOLID, K_SPRITE, K_PRIMITIVE, K_LABEL, K_LINE, K_BORDER, K_GENERIC };

// reader selects the RuntimeSymbols member naming the method called on the pass. Debug collections
// are skipped in production.
struct Collection {
  mrb_sym RuntimeSymbols::*reader;
  ElementKind kind;
  bool debug;
};

// Table order is draw order: solids, sprites, primitives, labels, lines, borders, debug and
// reserved, each followed by its static variant.
constexpr Collection kCollections[] = {
    {&RuntimeSymbols::solids, K_SOLID, false},          {&RuntimeSymbols::static_solids, K_SOLID, false},
    {&RuntimeSymbols::sprites, K_SPRITE, false},        {&RuntimeSymbols::static_sprites, K_SPRITE, false},
    {&RuntimeSymbols::primitives, K_PRIMITIVE, false},  {&RuntimeSymbols::static_primitives, K_PRIMITIVE, false},
    {&RuntimeSymbols::labels, K_LABEL, false},          {&RuntimeSymbols::static_labels, K_LABEL, false},
    {&RuntimeSymbols::lines, K_LINE, false},            {&RuntimeSymbols::static_lines, K_LINE, false},
    {&RuntimeSymbols::borders, K_BORDER, false},        {&RuntimeSymbols::static_borders, K_BORDER, false},
    {&RuntimeSymbols::debug, K_GENERIC, true},          {&RuntimeSymbols::static_debug, K_GENERIC, true},
    {&RuntimeSymbols::reserved, K_GENERIC, false},      {&RuntimeSymbols::static_reserved, K_GENERIC, false},
};

mrb_value call0(mrb_state* mrb, mrb_value recv, mrb_sym mid) { return mrb_funcall_argv(mrb, recv, mid, 0, nullptr); }
mrb_value call1(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_value arg) {
  return mrb_funcall_argv(mrb, recv, mid, 1, &arg);
}

// A null class or an immediate value is never a kind, and the check is made without a call.
bool is_kind(mrb_state* mrb, mrb_value v, RClass* c) { return c && !mrb_immediate_p(v) && mrb_obj_is_kind_of(mrb, v, c); }

struct Element {
  ElementKind kind;
  mrb_value value;
};

// One element of a collection (runs under protection).
mrb_value element_body(mrb_state* mrb, void* user) {
  // Solids, borders and generic elements are drawn by runtime Ruby methods; sprites, labels and
  // lines use the native readers. A raise propagates out to run_protected.
  auto* e = static_cast<Element*>(user);
  mrb_value v = e->value;
  mrb_value runtime = rt_bridge.runtime;
  switch (e->kind) {
    case K_SOLID: call1(mrb, runtime, rt_symbols.draw_solid, v); break;
    case K_BORDER: call1(mrb, runtime, rt_symbols.draw_border, v); break;
    case K_GENERIC: call1(mrb, runtime, rt_symbols.draw_primitive, v); break;
    case K_SPRITE: drawcmd_sprite_primitive(mrb, v); break;
    case K_LABEL: drawcmd_label_primitive(mrb, v); break;
    case K_LINE: drawcmd_line_primitive(mrb, v); break;
    case K_PRIMITIVE:
      // A Hash primitive is routed by what its primitive_marker method returns; an unknown or
      // non-Symbol marker goes to the runtime's generic drawer.
      if (mrb_hash_p(v)) {
        mrb_value marker = call0(mrb, v, rt_symbols.primitive_marker);
        if (mrb_symbol_p(marker) && mrb_symbol(marker) == rt_symbols.sprite)
          drawcmd_sprite_primitive(mrb, v);
        else if (mrb_symbol_p(marker) && mrb_symbol(marker) == rt_symbols.label)
          drawcmd_label_primitive(mrb, v);
        else if (mrb_symbol_p(marker) && mrb_symbol(marker) == rt_symbols.line)
          drawcmd_line_primitive(mrb, v);
        else
          call1(mrb, runtime, rt_symbols.draw_primitive, v);
      } else if (mrb_respond_to(mrb, v, rt_symbols.draw_override)) {
        call1(mrb, v, rt_symbols.draw_override, rt_bridge.ffi_draw);
      } else {
        call1(mrb, runtime, rt_symbols.draw_primitive, v);
      }
      break;
  }
  return mrb_nil_value();
}

// Runs a body that writes into the current buffer; on a raise the buffer is
// cut back to where the body started and one (rate-limited) line is logged.
void run_protected(mrb_state* mrb, const char* what, mrb_protect_error_func* body, void* user) {
  // Records the buffer length before the body runs. If the body raises after writing, the length
  // is cut back, so a half-written record never reaches the stream. For example, with a start of
  // 1000 and 40 bytes written before the raise, the length returns to 1000. A buffer already in
  // error is left alone.
  MessageBuffer* buf = current_command_buffer;
  uint64_t start = buf ? buf->length : 0;
  mrb_value exc;
  rt_protect_capture(mrb, body, user, &exc);
  if (mrb_nil_p(exc)) return;
  if (buf && !buf->error && buf->length > start) buf->length = start;
  if (drawcmd_log_allowed()) rt_log_exception(mrb, what, exc);
}

void walk_element(mrb_state* mrb, ElementKind kind, mrb_value v) {
  // The fast path below calls no Ruby, so it needs no protection. A triangle Hash makes the plain
  // reader return false and falls through to the protected path.
  if (mrb_nil_p(v)) return;
  // Hash sprites and attribute sprites are read without Ruby: no protection needed.
  if (kind == K_SPRITE) {
    if (mrb_hash_p(v) && drawcmd_sprite_hash_plain(mrb, v)) return;
    if ((is_kind(mrb, v, rt_bridge.attr_sprite_module) || is_kind(mrb, v, rt_bridge.strict_entity_class)) &&
        !mrb_respond_to(mrb, v, rt_symbols.draw_override)) {
      drawcmd_sprite_from_ivars(mrb, v);
      return;
    }
  }
  Element e{kind, v};
  run_protected(mrb, "an output element", element_body, &e);
}

// Holds at most one argument; &arg is passed even when argc is 0.
struct Call {
  mrb_value recv;
  mrb_sym mid;
  mrb_int argc;
  mrb_value arg;
};

mrb_value call_body(mrb_state* mrb, void* user) {
  auto* c = static_cast<Call*>(user);
  return mrb_funcall_argv(mrb, c->recv, c->mid, c->argc, &c->arg);
}

// A protected call whose result is kept in the arena; nil when it raised.
mrb_value protected_value(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_int argc = 0,
                          mrb_value arg = mrb_nil_value()) {
  // A raise is logged as "#" plus the method name (for example "#passes") and gives nil, so
  // callers treat a failed query like a nil answer. A result is pinned in the GC arena until the
  // caller restores an earlier arena index.
  Call c{recv, mid, argc, arg};
  mrb_value exc;
  mrb_value v = rt_protect_capture(mrb, call_body, &c, &exc);
  if (!mrb_nil_p(exc)) {
    if (drawcmd_log_allowed()) {
      mrb_int len = 0;
      const char* name = mrb_sym_name_len(mrb, mid, &len);
      char what[96];
      SDL_snprintf(what, sizeof what, "#%.*s", static_cast<int>(len), name ? name : "?");
      rt_log_exception(mrb, what, exc);
    }
    return mrb_nil_value();
  }
  mrb_gc_protect(mrb, v);
  return v;
}

// The runtime answers `primitives` itself only when its own class (not
// Object, where a game's top-level methods land) defines it.
bool runtime_defines(mrb_state* mrb, mrb_sym mid) {
  // mrb_method_search_vm updates owner to the class that defines the method. The result is true
  // when the method exists but not on Object, or when the runtime's lookup resolved to a class
  // other than Object's. A game's top-level primitives land on Object, so both owners match and
  // the collections are walked instead.
  RClass* owner = mrb_class(mrb, rt_bridge.runtime);
  mrb_method_t m = mrb_method_search_vm(mrb, &owner, mid);
  if (MRB_METHOD_UNDEF_P(m)) return false;
  RClass* object_owner = mrb->object_class;
  mrb_method_t mo = mrb_method_search_vm(mrb, &object_owner, mid);
  if (MRB_METHOD_UNDEF_P(mo)) return true;
  return owner != object_owner;
}

void walk_collections(mrb_state* mrb, mrb_value pass) {
  // The arena is saved per collection for the items array and again per element, so neither grows
  // with the element count.
  for (const Collection& c : kCollections) {
    if (c.debug && rt_bridge.production) continue;
    int ai = mrb_gc_arena_save(mrb);
    mrb_value items = protected_value(mrb, pass, rt_symbols.*(c.reader));
    // Non-Array answers, including nil from a failed call, draw nothing.
    if (mrb_array_p(items)) {
      mrb_int len = RARRAY_LEN(items);
      int ai_el = mrb_gc_arena_save(mrb);
      // The length is taken once; a callback that shortens the collection
      // ends the walk of it early, one that grows it adds nothing.
      for (mrb_int i = 0; i < len && i < RARRAY_LEN(items); ++i) {
        mrb_value v = mrb_ary_entry(items, i);
        // Pinned because drawing can run Ruby that removes it from the array.
        mrb_gc_protect(mrb, v);
        walk_element(mrb, c.kind, v);
        mrb_gc_arena_restore(mrb, ai_el);
      }
    }
    mrb_gc_arena_restore(mrb, ai);
  }
}

mrb_value primitives_body(mrb_state* mrb, void* user) {
  // The runtime's own primitives method receives the pass and draws all of it.
  return call1(mrb, rt_bridge.runtime, rt_symbols.primitives, *static_cast<mrb_value*>(user));
}

void walk_pass(mrb_state* mrb, mrb_value pass, RenderContext* ctx) {
  // All header queries run, each protected, before the first header word. The header is: four
  // colour ints, target string, width, height, transient flag and clear flag.
  MessageBuffer* buf = current_command_buffer;
  mrb_value runtime = rt_bridge.runtime;
  mrb_value target = protected_value(mrb, runtime, rt_symbols.target, 1, pass);
  mrb_value transient = protected_value(mrb, runtime, rt_symbols.render_transient, 1, pass);
  mrb_value width = protected_value(mrb, runtime, rt_symbols.render_width, 1, pass);
  mrb_value height = protected_value(mrb, runtime, rt_symbols.render_height, 1, pass);
  mrb_value bg = protected_value(mrb, pass, rt_symbols.background_color);
  mrb_value clear = protected_value(mrb, pass, rt_symbols.clear_before_render);

  int32_t global_tick = ctx ? ctx->global_tick_count.load() : -1;
  // Letterboxing applies only when the metadata flag is set, the pass is the top-level outputs and
  // the global tick is not 0; without a context the tick is -1, which still qualifies.
  bool letterbox = cvar_load_i32(game_metadata.hd_letterbox) && is_kind(mrb, pass, rt_bridge.top_level_outputs_class) &&
                   global_tick != 0;
  mrb_value colour[4];
  for (int k = 0; k < 4; ++k)
    colour[k] = (mrb_array_p(bg) && k < RARRAY_LEN(bg)) ? mrb_ary_entry(bg, k) : mrb_nil_value();
  // When letterboxing, the header colour is all zero, and the background colour is drawn by the
  // solid below instead.
  for (int k = 0; k < 4; ++k) msgbuf_write_i32(buf, letterbox ? 0 : drawcmd_i32(colour[k], 0));
  if (mrb_string_p(target))
    msgbuf_write_string_n(buf, RSTRING_PTR(target), static_cast<uint32_t>(RSTRING_LEN(target)));
  else
    msgbuf_write_string_n(buf, nullptr, 0);
  msgbuf_write_i32(buf, drawcmd_i32(width, 0));
  msgbuf_write_i32(buf, drawcmd_i32(height, 0));
  msgbuf_write_i32(buf, mrb_test(transient) ? 1 : 0);
  msgbuf_write_i32(buf, mrb_test(clear) ? 1 : 0);

  drawcmd_state.pass_open = 1;
  if (letterbox) {
    // Without a context the size falls back to 1280x720.
    int32_t ow = ctx ? ctx->orientation_w.load() : 1280;
    int32_t oh = ctx ? ctx->orientation_h.load() : 720;
    bool centred = drawcmd_state.grid_centred != 0;
    // With a centred grid the rectangle starts at minus half the size: 1280x720 gives (-640,
    // -360).
    mrb_value x = mrb_fixnum_value(centred ? -(ow / 2) : 0);
    mrb_value y = mrb_fixnum_value(centred ? -(oh / 2) : 0);
    // Covers the orientation area in the background's r, g, b at alpha 255, with default blend and
    // anchors.
    drawcmd_solid(x, y, mrb_float_value(mrb, ow), mrb_float_value(mrb, oh), colour[0], colour[1], colour[2],
                  mrb_float_value(mrb, 255.0), mrb_nil_value(), mrb_nil_value(), mrb_nil_value());
  }
  // Either the runtime draws the whole pass itself or the collections are walked, never both.
  if (runtime_defines(mrb, rt_symbols.primitives))
    run_protected(mrb, "#primitives", primitives_body, &pass);
  else
    walk_collections(mrb, pass);
  drawcmd_state.pass_open = 0;
  // The end marker is written even when elements raised, since each failure was already cut back.
  msgbuf_write_i32(buf, RENDER_PRIM_END_PASS);
}

}  // namespace

void drawcmd_reset_state() {
  // Only the pass and log counters are reset; the grid fields and the log window start are kept.
  drawcmd_state.pass_open = 0;
  drawcmd_state.log_lines = 0;
  drawcmd_state.log_suppressed = 0;
}

void drawcmd_note_set_grid(float origin_x, float origin_y, int32_t global_tick) {
  RenderContext* ctx = render_context_active;
  bool landscape = ctx ? ctx->landscape != 0 : true;
  // The reference centre is 640 in landscape or 360 in portrait when the grid is centred,
  // otherwise 0. The moved tick is updated when origin x differs from it by more than 0.01. This
  // test uses the centred state from the previous record.
  float centre = drawcmd_state.grid_centred ? (landscape ? 640.0f : 360.0f) : 0.0f;
  float d = centre - origin_x;
  if (d > 0.01f || d < -0.01f) drawcmd_state.grid_moved_tick = global_tick;
  // The main thread will centre the grid exactly when this record's origin y
  // is the canvas's middle; the walk goes by that, not by the main thread's
  // copy, which lags behind the records of this tick.
  int32_t y = 0;
  drawcmd_float_i32(origin_y, &y);
  // The truncated origin y decides centring. In landscape, 360.7 gives 360, which counts as
  // centred; a NaN leaves y at 0, which does not.
  drawcmd_state.grid_centred = y == (landscape ? 360 : 640) ? 1 : 0;
}

bool drawcmd_log_allowed() {
  uint32_t now = SDL_GetTicks();
  // Unsigned subtraction keeps the elapsed time correct across tick-counter wraparound. A new
  // window first reports how many lines were suppressed.
  if (now - drawcmd_state.log_window_ms >= LOG_WINDOW_MS) {
    if (drawcmd_state.log_suppressed > 0)
      log_messagef("Render", LOG_WARN, "%d more drawing failures were not logged",
                   static_cast<int>(drawcmd_state.log_suppressed));
    drawcmd_state.log_window_ms = now;
    drawcmd_state.log_lines = 0;
    drawcmd_state.log_suppressed = 0;
  }
  // Within a window, the first three calls return true; later calls return false and are counted.
  if (drawcmd_state.log_lines < LOG_LINES_PER_WINDOW) {
    ++drawcmd_state.log_lines;
    return true;
  }
  ++drawcmd_state.log_suppressed;
  return false;
}

mrb_value drawcmd_attr(mrb_state* mrb, mrb_value obj, mrb_sym mid) {
  // If the native check fails, Ruby's respond_to? is consulted, so an object that answers it can
  // still supply the attribute. An attribute it rejects reads as nil, which the writers treat as
  // absent.
  if (!mrb_respond_to(mrb, obj, mid)) {
    mrb_value name = mrb_symbol_value(mid);
    if (!mrb_test(mrb_funcall_argv(mrb, obj, mrb_intern_lit(mrb, "respond_to?"), 1, &name))) return mrb_nil_value();
  }
  return mrb_funcall_argv(mrb, obj, mid, 0, nullptr);
}

void drawcmd_sprite_primitive(mrb_state* mrb, mrb_value v) {
  if (mrb_nil_p(v)) return;
  // Order of checks: Hash, open entity (whose @hash must be a Hash, else TypeError), attribute
  // sprite or strict entity, Array through the runtime, and finally any object read by its
  // attributes.
  if (mrb_hash_p(v)) {
    drawcmd_sprite_from_hash(mrb, v);
  } else if (is_kind(mrb, v, rt_bridge.open_entity_class)) {
    mrb_value hash = mrb_iv_get(mrb, v, rt_symbols.iv_hash);
    if (!mrb_hash_p(hash)) mrb_raise(mrb, E_TYPE_ERROR, "the entity's attributes are not a Hash");
    drawcmd_sprite_from_hash(mrb, hash);
  } else if (is_kind(mrb, v, rt_bridge.attr_sprite_module) || is_kind(mrb, v, rt_bridge.strict_entity_class)) {
    if (mrb_respond_to(mrb, v, rt_symbols.draw_override))
      call1(mrb, v, rt_symbols.draw_override, rt_bridge.ffi_draw);
    else
      drawcmd_sprite_from_ivars(mrb, v);
  } else if (mrb_array_p(v)) {
    call1(mrb, rt_bridge.runtime, rt_symbols.draw_sprite, v);
  } else {
    drawcmd_sprite_from_object(mrb, v);
  }
}

void drawcmd_label_primitive(mrb_state* mrb, mrb_value v) {
  if (mrb_nil_p(v)) return;
  if (mrb_hash_p(v)) {
    drawcmd_label_from_hash(mrb, v);
  } else if (is_kind(mrb, v, rt_bridge.open_entity_class)) {
    // Open-entity labels are read from as_hash, which must return a Hash.
    mrb_value hash = call0(mrb, v, rt_symbols.as_hash);
    if (!mrb_hash_p(hash)) mrb_raise(mrb, E_TYPE_ERROR, "as_hash did not return a Hash");
    drawcmd_label_from_hash(mrb, hash);
  } else if (mrb_array_p(v)) {
    call1(mrb, rt_bridge.runtime, rt_symbols.draw_label, v);
  } else if (mrb_respond_to(mrb, v, rt_symbols.draw_override)) {
    call1(mrb, v, rt_symbols.draw_override, rt_bridge.ffi_draw);
  } else {
    const RuntimeSymbols& s = rt_symbols;
    mrb_value x = drawcmd_attr(mrb, v, s.x);
    mrb_value y = drawcmd_attr(mrb, v, s.y);
    // z is read only when the native respond check succeeds, without the respond_to? fallback used
    // for the other attributes.
    mrb_value z = mrb_respond_to(mrb, v, s.z) ? call0(mrb, v, s.z) : mrb_nil_value();
    const mrb_sym rest[13] = {s.text, s.font, s.size_enum, s.alignment_enum, s.r, s.g, s.b, s.a,
                              s.vertical_alignment_enum, s.blendmode_enum, s.size_px, s.anchor_x, s.anchor_y};
    mrb_value r[13];
    for (int i = 0; i < 13; ++i) r[i] = drawcmd_attr(mrb, v, rest[i]);
    drawcmd_label(current_command_buffer, mrb, x, y, z, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9],
                  r[10], r[11], r[12]);
  }
}

void drawcmd_line_primitive(mrb_state* mrb, mrb_value v) {
  if (mrb_nil_p(v)) return;
  if (mrb_hash_p(v)) {
    drawcmd_line_from_hash(mrb, v);
  } else if (is_kind(mrb, v, rt_bridge.open_entity_class)) {
    // Open-entity lines are read from as_hash, like labels.
    mrb_value hash = call0(mrb, v, rt_symbols.as_hash);
    if (!mrb_hash_p(hash)) mrb_raise(mrb, E_TYPE_ERROR, "as_hash did not return a Hash");
    drawcmd_line_from_hash(mrb, hash);
  } else if (mrb_array_p(v)) {
    call1(mrb, rt_bridge.runtime, rt_symbols.draw_line, v);
  } else if (mrb_respond_to(mrb, v, rt_symbols.draw_override)) {
    call1(mrb, v, rt_symbols.draw_override, rt_bridge.ffi_draw);
  } else {
    const RuntimeSymbols& s = rt_symbols;
    // Attribute order matches drawcmd_line's parameters.
    const mrb_sym attrs[11] = {s.x, s.y, s.w, s.h, s.x2, s.y2, s.r, s.g, s.b, s.a, s.blendmode_enum};
    mrb_value a[11];
    for (int i = 0; i < 11; ++i) a[i] = drawcmd_attr(mrb, v, attrs[i]);
    drawcmd_line(current_command_buffer, mrb, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
  }
}

void drawcmd_walk_outputs() {
  mrb_state* mrb = rt_bridge.interpreter;
  // Nothing is written without an interpreter and a runtime.
  if (!mrb || mrb_nil_p(rt_bridge.runtime)) return;
  RenderContext* ctx = render_context_active;
  mrb_value runtime = rt_bridge.runtime;
  int ai = mrb_gc_arena_save(mrb);
  drawcmd_state.pass_open = 0;

  // Called for what it writes itself; the result is discarded and its arena slot released straight
  // away.
  protected_value(mrb, runtime, rt_symbols.pixel_arrays);
  mrb_gc_arena_restore(mrb, ai);

  MessageBuffer* buf = current_command_buffer;
  msgbuf_write_i32(buf, RENDER_OP_RENDER_PASSES);
  mrb_value passes = protected_value(mrb, runtime, rt_symbols.passes);
  mrb_int count = mrb_array_p(passes) ? RARRAY_LEN(passes) : 0;
  // Clamped so the count fits the int32 word.
  if (count > INT32_MAX) count = INT32_MAX;
  // The count's position is remembered so it can be patched after the walk.
  uint64_t count_at = buf ? buf->length : 0;
  msgbuf_write_i32(buf, static_cast<int32_t>(count));
  mrb_value take = protected_value(mrb, runtime, rt_symbols.take_screenshot);
  bool capture = mrb_test(take);
  msgbuf_write_i32(buf, capture ? 1 : 0);

  mrb_int written = 0;
  // The loop is bounded by both the recorded count and the live length, in case a callback
  // shortened the list.
  for (mrb_int i = 0; i < count && i < RARRAY_LEN(passes); ++i) {
    int ai_pass = mrb_gc_arena_save(mrb);
    mrb_value pass = mrb_ary_entry(passes, i);
    mrb_gc_protect(mrb, pass);
    walk_pass(mrb, pass, ctx);
    ++written;
    mrb_gc_arena_restore(mrb, ai_pass);
  }
  // A callback that shortened the pass list: the count says what was written.
  if (written != count && buf && !buf->error) {
    int32_t n = static_cast<int32_t>(written);
    // Patches the count in place; a buffer in error is left alone.
    std::memcpy(buf->data + count_at, &n, sizeof n);
  }
  mrb_gc_arena_restore(mrb, ai);
  // Screenshots are handled after every pass, and only when take_screenshot was truthy.
  if (capture) protected_value(mrb, runtime, rt_symbols.draw_screenshots);
  mrb_gc_arena_restore(mrb, ai);
}
