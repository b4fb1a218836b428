// QBK::OutputsArray#add_dwim and #resolved?: what a game adds to an output
// collection is sorted out when it is added (one primitive, a batch to
// flatten, an Array-form primitive, or something that cannot be drawn, which
// raises TypeError there and then).
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/variable.h>

#include "engine/render/drawcmd.h"

namespace {

// Deeper nesting than this is taken for an Array that contains itself.
constexpr int MAX_DEPTH = 64;

// Classes and symbols looked up once by drawcmd_register_outputs_array and shared by add_dwim and
// drawcmd_is_primitive; until registration runs, every class pointer is null, which kind_of treats
// as "not of that kind".
struct OutputsArrayTable {
  RClass* qbk;
  RClass* struct_class;
  RClass* open_entity;
  RClass* enumerable;
  RClass* value_type;
  mrb_sym primitive_marker, draw_override, pending, add_dwim, mark_and_id, array_primitive_p, to_a, path, text, x;
};

OutputsArrayTable tbl;

// Looks up the constant `name` under `outer` and raises TypeError unless it is of `kind`, so
// registration fails loudly when the runtime has not defined it.
RClass* kept(mrb_state* mrb, RClass* outer, const char* name, enum mrb_vtype kind) {
  mrb_value v = mrb_const_get(mrb, mrb_obj_value(outer), mrb_intern_cstr(mrb, name));
  mrb_check_type(mrb, v, kind);
  return mrb_class_ptr(v);
}

bool kind_of(mrb_state* mrb, mrb_value v, RClass* c) { return c && mrb_obj_is_kind_of(mrb, v, c); }

const char* kNotPrimitive =
    "~%s~ does not look like a rendering primitive.\n\nThe object must adhere to AT LEAST ONE of the following be "
    "considered a primitive:\n- Object must respond to ~primitive_marker~ returning either ~:solid~, ~:label~, "
    "~:sprite~, ~:line~, or ~:border~.\n- Object must respond to ~:x~, ~:y~, ~:w~, ~:h~, and ~:path~.\n- Object "
    "must respond to ~:x~, ~:y~, and ~:text~.\n- Object must implement ~draw_override~.\n";

// A nil result passes through for the caller to ignore; any other non-Array raises TypeError
// naming the receiver's class.
mrb_value checked_to_a(mrb_state* mrb, mrb_value value) {
  mrb_value a = mrb_funcall_argv(mrb, value, tbl.to_a, 0, nullptr);
  if (!mrb_nil_p(a) && !mrb_array_p(a))
    mrb_raisef(mrb, E_TYPE_ERROR, "~%s~#to_a did not return an Array", mrb_obj_classname(mrb, value));
  return a;
}

// The checks run in a fixed order: nil is dropped, a Hash or Struct is pushed as it is, a
// ValueType is dropped, and an empty Array or an Enumerable whose to_a is nil or empty adds
// nothing. When the candidate (the Array, or the Enumerable's to_a) counts as a primitive, the
// original value is pushed, not the converted Array.
void add_dwim(mrb_state* mrb, mrb_value self, mrb_value value, int depth) {
  if (depth > MAX_DEPTH)
    mrb_raise(mrb, E_TYPE_ERROR, "the Arrays added to an output collection nest too deeply (does one contain itself?)");
  if (mrb_nil_p(value)) return;
  mrb_value candidate = value;
  if (mrb_hash_p(value) || kind_of(mrb, value, tbl.struct_class)) {
    mrb_ary_push(mrb, self, value);
    return;
  }
  if (kind_of(mrb, value, tbl.value_type)) return;
  if (mrb_array_p(value)) {
    if (RARRAY_LEN(value) == 0) return;
  } else if (kind_of(mrb, value, tbl.enumerable)) {
    candidate = checked_to_a(mrb, value);
    if (mrb_nil_p(candidate) || RARRAY_LEN(candidate) == 0) return;
  }
  if (drawcmd_is_primitive(mrb, candidate)) {
    mrb_ary_push(mrb, self, value);
    return;
  }
  // If every item is a primitive, all are appended at once: [hash_a, hash_b] adds two entries.
  // Otherwise Ruby's array_primitive? decides whether the Array itself is an Array-form primitive;
  // if it is, it is marked and pushed as one entry, and if not, each item is added recursively.
  if (mrb_array_p(candidate)) {
    mrb_value items = mrb_array_p(value) ? value : checked_to_a(mrb, value);
    if (mrb_nil_p(items)) return;
    bool all = RARRAY_LEN(items) > 0;
    for (mrb_int i = 0; all && i < RARRAY_LEN(items); ++i) all = drawcmd_is_primitive(mrb, mrb_ary_entry(items, i));
    if (all) {
      mrb_ary_concat(mrb, self, items);
      return;
    }
    mrb_value marked = mrb_funcall_argv(mrb, self, tbl.array_primitive_p, 1, &candidate);
    if (mrb_test(marked)) {
      mrb_funcall_argv(mrb, self, tbl.mark_and_id, 1, &candidate);
      mrb_ary_push(mrb, self, candidate);
      return;
    }
    // The count is taken first, so adding a collection to itself ends.
    mrb_int n = RARRAY_LEN(items);
    // The bound also re-reads the current length, so items removed by a Ruby call during the
    // recursion are not read past the end.
    for (mrb_int i = 0; i < n && i < RARRAY_LEN(items); ++i) add_dwim(mrb, self, mrb_ary_entry(items, i), depth + 1);
    return;
  }
  // Anything else is accepted when any one of these holds: primitive_marker returns a value other
  // than nil, or it responds to draw_override, text, path or x. Otherwise it raises TypeError.
  mrb_value marker = mrb_funcall_argv(mrb, value, tbl.primitive_marker, 0, nullptr);
  if (!mrb_nil_p(marker) || mrb_respond_to(mrb, value, tbl.draw_override) || mrb_respond_to(mrb, value, tbl.text) ||
      mrb_respond_to(mrb, value, tbl.path) || mrb_respond_to(mrb, value, tbl.x)) {
    mrb_ary_push(mrb, self, value);
    return;
  }
  mrb_raisef(mrb, E_TYPE_ERROR, kNotPrimitive, mrb_obj_classname(mrb, value));
}

// Returns self so that calls can be chained.
mrb_value outputs_add_dwim(mrb_state* mrb, mrb_value self) {
  mrb_value value;
  mrb_get_args(mrb, "o", &value);
  add_dwim(mrb, self, value, 0);
  return self;
}

mrb_value outputs_resolved_p(mrb_state* mrb, mrb_value self) {
  mrb_value value;
  mrb_get_args(mrb, "o", &value);
  return mrb_bool_value(drawcmd_is_primitive(mrb, value));
}

}  // namespace

// A Hash, OpenEntity, Struct or draw_override object is accepted without asking for its marker.
// Otherwise the marker decides: nil or :pending gives false, and any other value gives true
// (:sprite, for example).
bool drawcmd_is_primitive(mrb_state* mrb, mrb_value v) {
  if (mrb_hash_p(v)) return true;
  if (kind_of(mrb, v, tbl.open_entity) || kind_of(mrb, v, tbl.struct_class)) return true;
  if (mrb_respond_to(mrb, v, tbl.draw_override)) return true;
  mrb_value marker = mrb_funcall_argv(mrb, v, tbl.primitive_marker, 0, nullptr);
  if (mrb_nil_p(marker)) return false;
  return !(mrb_symbol_p(marker) && mrb_symbol(marker) == tbl.pending);
}

// Raises if any looked-up constant is missing or of the wrong kind. The arena restore drops only
// the temporaries created here, and the classes stay reachable through their constants.
void drawcmd_register_outputs_array(mrb_state* mrb) {
  int ai = mrb_gc_arena_save(mrb);
  RClass* object = mrb->object_class;
  tbl.qbk = kept(mrb, object, "QBK", MRB_TT_MODULE);
  tbl.struct_class = kept(mrb, object, "Struct", MRB_TT_CLASS);
  tbl.open_entity = kept(mrb, tbl.qbk, "OpenEntity", MRB_TT_CLASS);
  tbl.enumerable = kept(mrb, object, "Enumerable", MRB_TT_MODULE);
  tbl.value_type = kept(mrb, object, "ValueType", MRB_TT_MODULE);
  tbl.primitive_marker = mrb_intern_lit(mrb, "primitive_marker");
  tbl.draw_override = mrb_intern_lit(mrb, "draw_override");
  tbl.pending = mrb_intern_lit(mrb, "pending");
  tbl.add_dwim = mrb_intern_lit(mrb, "add_dwim");
  tbl.mark_and_id = mrb_intern_lit(mrb, "mark_and_id!");
  tbl.array_primitive_p = mrb_intern_lit(mrb, "array_primitive?");
  tbl.to_a = mrb_intern_lit(mrb, "to_a");
  tbl.path = mrb_intern_lit(mrb, "path");
  tbl.text = mrb_intern_lit(mrb, "text");
  tbl.x = mrb_intern_lit(mrb, "x");
  RClass* outputs_array = kept(mrb, tbl.qbk, "OutputsArray", MRB_TT_CLASS);
  mrb_define_method(mrb, outputs_array, "add_dwim", outputs_add_dwim, MRB_ARGS_REQ(1));
  mrb_define_method(mrb, outputs_array, "resolved?", outputs_resolved_p, MRB_ARGS_REQ(1));
  mrb_gc_arena_restore(mrb, ai);
}
