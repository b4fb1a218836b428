// Array natives that take the Array as their first argument: the Fn class
// (send/call an element at a time), the class-level Array methods (Array.map,
// Array.reject!, ...) and Enumerable.find_all/select. Each is one native loop
// over the Array; the Array is re-read on every step, so a block that grows,
// shrinks or clears it is never read past its current end, and every element
// that is used again after a call into Ruby is pinned in the GC arena.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/variable.h>

#include <algorithm>

#include "engine/ruby_ext/ruby_ext.h"

namespace {

// Symbol for `call`, filled in by each of the three register functions before any native can run;
// call_block sends it to the block value.
mrb_sym g_call = 0;

// Read fresh on every loop step, because a block or sent method may have grown, shrunk or cleared
// the Array since the last step.
mrb_int cur_len(mrb_value ary) { return RARRAY_LEN(ary); }

// TypeError unless `value` is an Array; `owner` is "Array", "Fn" or "Enumerable".
void require_array(mrb_state* mrb, const char* owner, const char* name, mrb_value value) {
  // mrb_raisef does not return, so past this check the value is known to be an Array.
  if (mrb_array_p(value)) return;
  mrb_raisef(mrb, E_TYPE_ERROR, "~%s::%s~ expects an array, but received %v.", owner, name, value);
}

// Sends `call` with argc values from argv. A nil block therefore reaches `call` on nil rather than
// failing here.
mrb_value call_block(mrb_state* mrb, mrb_value blk, mrb_int argc, const mrb_value* argv) {
  return mrb_funcall_argv(mrb, blk, g_call, argc, argv);
}

// ---- Fn -------------------------------------------------------------------

mrb_value fn_send_loop(mrb_state* mrb, bool with_index, const char* name) {
  mrb_value ary, recv;
  mrb_sym mid;
  // Format "oon" takes the Array, the receiver and a Symbol for the method name, in that order.
  mrb_get_args(mrb, "oon", &ary, &recv, &mid);
  // A nil list is a no-op that returns nil. Any other non-Array raises TypeError below.
  if (mrb_nil_p(ary)) return mrb_nil_value();
  require_array(mrb, "Fn", name, ary);
  mrb_int n = cur_len(ary);
  int ai = mrb_gc_arena_save(mrb);
  // n caps the walk at the starting length, so elements the call appends are never visited. The
  // second test stops early once the Array is shorter than i+1.
  for (mrb_int i = 0; i < n && i < cur_len(ary); i++) {
    // Both slots are always filled. The argument count picks only the element or the element and
    // its index, so for i = 3 the call gets (e) or (e, 3).
    mrb_value args[2] = {mrb_ary_entry(ary, i), mrb_int_value(mrb, i)};
    rbext_send(mrb, recv, mid, with_index ? 2 : 1, args, mrb_nil_value());
    // Drops the objects pinned during this step, so a long Array does not grow the GC arena by one
    // entry or more per element.
    mrb_gc_arena_restore(mrb, ai);
  }
  return mrb_nil_value();
}

mrb_value fn_each_send(mrb_state* mrb, mrb_value) { return fn_send_loop(mrb, false, "each_send"); }
mrb_value fn_each_with_index_send(mrb_state* mrb, mrb_value) {
  return fn_send_loop(mrb, true, "each_with_index_send");
}

mrb_value fn_call_loop(mrb_state* mrb, bool with_index, const char* name) {
  mrb_value ary, blk = mrb_nil_value();
  // "o&" takes the Array and the block without requiring one. A missing block leaves blk nil, and
  // call_block then sends `call` to nil.
  mrb_get_args(mrb, "o&", &ary, &blk);
  require_array(mrb, "Fn", name, ary);
  mrb_int n = cur_len(ary);
  int ai = mrb_gc_arena_save(mrb);
  // Same bound as the send loop: at most the starting length, and never past the current end.
  for (mrb_int i = 0; i < n && i < cur_len(ary); i++) {
    mrb_value args[2] = {mrb_ary_entry(ary, i), mrb_int_value(mrb, i)};
    call_block(mrb, blk, with_index ? 2 : 1, args);
    mrb_gc_arena_restore(mrb, ai);
  }
  return mrb_nil_value();
}

mrb_value fn_each(mrb_state* mrb, mrb_value) { return fn_call_loop(mrb, false, "each"); }
mrb_value fn_each_with_index(mrb_state* mrb, mrb_value) { return fn_call_loop(mrb, true, "each_with_index"); }

mrb_value fn_map(mrb_state* mrb, mrb_value) {
  mrb_value ary, blk = mrb_nil_value();
  mrb_get_args(mrb, "o&", &ary, &blk);
  require_array(mrb, "Fn", "map", ary);
  mrb_int n = cur_len(ary);
  // The result is allocated before the arena save point, so it stays pinned across every restore
  // in the loop.
  mrb_value result = mrb_ary_new_capa(mrb, n);
  int ai = mrb_gc_arena_save(mrb);
  mrb_int i = 0;
  for (; i < n && i < cur_len(ary); i++) {
    mrb_value e = mrb_ary_entry(ary, i);
    // Writing by index keeps result[i] aligned with source[i]. If the block shortens the Array,
    // the loop stops and result holds only the mapped prefix.
    mrb_ary_set(mrb, result, i, call_block(mrb, blk, 1, &e));
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

// ---- Array class methods ----------------------------------------------------

struct ArrayCall {
  // The Array argument; array_args has already checked that it is one.
  mrb_value ary;
  // The block; nil when array_args parsed without a block.
  mrb_value blk;
};

// Shared argument parsing for the Array class methods. With `block`, "&!" makes a missing block an
// ArgumentError. Either way a non-Array first argument raises TypeError naming the method.
ArrayCall array_args(mrb_state* mrb, const char* name, bool block) {
  ArrayCall c{mrb_nil_value(), mrb_nil_value()};
  if (block) {
    mrb_get_args(mrb, "o&!", &c.ary, &c.blk);
  } else {
    mrb_get_args(mrb, "o", &c.ary);
  }
  require_array(mrb, "Array", name, c.ary);
  return c;
}

// Passes a single element to the block through mrb_yield, as map, filter, filter_map and flat_map
// need.
mrb_value yield_elem(mrb_state* mrb, mrb_value blk, mrb_value e) { return mrb_yield(mrb, blk, e); }

}  // namespace

// map and map!: target is a new Array (capacity = source length) or source.
mrb_value arrayext_map_into(mrb_state* mrb, mrb_value target, mrb_value source, mrb_value blk) {
  // The bound is the source's starting length. For map! target and source are the same Array, so
  // every read and write sees the block's changes.
  mrb_int n = cur_len(source);
  int ai = mrb_gc_arena_save(mrb);
  mrb_int i = 0;
  for (; i < n && i < cur_len(source); i++) {
    mrb_value r = yield_elem(mrb, blk, mrb_ary_entry(source, i));
    // Only the in-place form can lose its write slot. For example, with n = 5 and the block
    // clearing the Array at i = 2, target's length 0 <= 2 ends the loop without writing r. A
    // separate target is never shortened by the block.
    if (i >= cur_len(target) && mrb_obj_eq(mrb, target, source)) break;  // block shortened it
    mrb_ary_set(mrb, target, i, r);
    mrb_gc_arena_restore(mrb, ai);
  }
  // An in-place map cuts an Array that the block lengthened back to n; one
  // that the block shortened keeps its current end.
  mrb_ary_resize(mrb, target, std::min(i, cur_len(target)));
  return target;
}

namespace {

enum class Keep { kRejected, kSelected, kNotNil };

const char* keep_name(Keep k, bool in_place) {
  switch (k) {
    case Keep::kRejected: return in_place ? "reject!" : "reject";
    case Keep::kSelected: return in_place ? "select!" : "select";
    case Keep::kNotNil: return in_place ? "compact!" : "compact";
  }
  return "";
}

// The filtering loop: kept elements go to target from index 0, then target's
// length becomes their count. In place this only overwrites read positions.
mrb_value filter_into(mrb_state* mrb, mrb_value target, mrb_value source, mrb_value blk, Keep mode) {
  // In-place when target and source are the same object, as for reject!, select! and compact!. The
  // copying forms pass a fresh Array.
  bool in_place = mrb_obj_eq(mrb, target, source);
  // Checks the source here so that the public *_into entry points raise the same TypeError as the
  // class methods, with the bang name only when in place.
  require_array(mrb, "Array", keep_name(mode, in_place), source);
  mrb_int n = cur_len(source);
  mrb_int kept = 0;
  int ai = mrb_gc_arena_save(mrb);
  // kept <= i always holds, so in place the write at kept never passes the element about to be
  // read. For [1, nil, 2] under compact!, 1 goes to slot 0, nil is skipped, and 2 goes to slot 1
  // after being read from slot 2.
  for (mrb_int i = 0; i < n && i < cur_len(source); i++) {
    mrb_value e = mrb_ary_entry(source, i);
    bool keep;
    if (mode == Keep::kNotNil) {
      keep = !mrb_nil_p(e);
    } else {
      // The element is used again after the block returns, in the write below, so it is pinned
      // against a collection that the block may trigger.
      mrb_gc_protect(mrb, e);
      bool truthy = mrb_test(yield_elem(mrb, blk, e));
      keep = mode == Keep::kSelected ? truthy : !truthy;
    }
    if (keep) {
      // In place, a block that shrank the Array below kept+1 leaves no slot to write, so the
      // filter stops. The resize below then keeps the shorter of kept and the current length.
      if (in_place && kept >= cur_len(target)) break;  // the block cut the Array short
      mrb_ary_set(mrb, target, kept++, e);
    }
    mrb_gc_arena_restore(mrb, ai);
  }
  // The copying form becomes exactly the kept elements. In place, the Array is trimmed to kept, or
  // to its current length if the block cut it even shorter.
  mrb_ary_resize(mrb, target, in_place ? std::min(kept, cur_len(target)) : kept);
  return target;
}

}  // namespace

mrb_value arrayext_reject_into(mrb_state* mrb, mrb_value target, mrb_value source, mrb_value blk) {
  return filter_into(mrb, target, source, blk, Keep::kRejected);
}
mrb_value arrayext_select_into(mrb_state* mrb, mrb_value target, mrb_value source, mrb_value blk) {
  return filter_into(mrb, target, source, blk, Keep::kSelected);
}
mrb_value arrayext_compact_into(mrb_state* mrb, mrb_value target, mrb_value source) {
  return filter_into(mrb, target, source, mrb_nil_value(), Keep::kNotNil);
}

namespace {

// Array.map(ary) { ... }: the block is required, and a new Array sized to the source's length
// receives the results.
mrb_value ary_s_map(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "map", true);
  return arrayext_map_into(mrb, mrb_ary_new_capa(mrb, cur_len(c.ary)), c.ary, c.blk);
}

// Array.map!(ary) { ... } overwrites ary itself and returns it.
mrb_value ary_s_map_bang(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "map!", true);
  return arrayext_map_into(mrb, c.ary, c.ary, c.blk);
}

// Like Array.map, but the block gets (element, index). The result is pinned before the arena save
// point.
mrb_value ary_s_map_with_index(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "map_with_index", true);
  mrb_int n = cur_len(c.ary);
  mrb_value result = mrb_ary_new_capa(mrb, n);
  int ai = mrb_gc_arena_save(mrb);
  mrb_int i = 0;
  for (; i < n && i < cur_len(c.ary); i++) {
    mrb_value args[2] = {mrb_ary_entry(c.ary, i), mrb_int_value(mrb, i)};
    // mrb_yield_argv passes both values, so the block sees the element and its index as separate
    // arguments.
    mrb_ary_set(mrb, result, i, mrb_yield_argv(mrb, c.blk, 2, args));
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

// Backs Array.each and Array.each_with_index. Both return nil rather than the Array, and both
// require a block.
mrb_value each_loop(mrb_state* mrb, const char* name, bool with_index) {
  ArrayCall c = array_args(mrb, name, true);
  mrb_int n = cur_len(c.ary);
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < n && i < cur_len(c.ary); i++) {
    mrb_value args[2] = {mrb_ary_entry(c.ary, i), mrb_int_value(mrb, i)};
    // A block that empties the Array ends the walk at the next bound check; one that appends is
    // not followed past n.
    mrb_yield_argv(mrb, c.blk, with_index ? 2 : 1, args);
    mrb_gc_arena_restore(mrb, ai);
  }
  return mrb_nil_value();
}

mrb_value ary_s_each(mrb_state* mrb, mrb_value) { return each_loop(mrb, "each", false); }
mrb_value ary_s_each_with_index(mrb_state* mrb, mrb_value) { return each_loop(mrb, "each_with_index", true); }

// The copying forms of reject, select and compact start from an empty Array. The bang forms pass
// the Array as both target and source.
mrb_value ary_s_reject(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "reject", true);
  return arrayext_reject_into(mrb, mrb_ary_new(mrb), c.ary, c.blk);
}
mrb_value ary_s_reject_bang(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "reject!", true);
  return arrayext_reject_into(mrb, c.ary, c.ary, c.blk);
}
mrb_value ary_s_select(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "select", true);
  return arrayext_select_into(mrb, mrb_ary_new(mrb), c.ary, c.blk);
}
mrb_value ary_s_select_bang(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "select!", true);
  return arrayext_select_into(mrb, c.ary, c.ary, c.blk);
}
mrb_value ary_s_compact(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "compact", false);
  return arrayext_compact_into(mrb, mrb_ary_new(mrb), c.ary);
}
mrb_value ary_s_compact_bang(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "compact!", false);
  return arrayext_compact_into(mrb, c.ary, c.ary);
}

// Keeps each truthy block result, not the element. For [1, 2, 3] with a block returning x * 2 if x
// > 1, the result is [4, 6].
mrb_value ary_s_filter_map(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "filter_map", true);
  mrb_int n = cur_len(c.ary);
  mrb_value result = mrb_ary_new(mrb);
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < n && i < cur_len(c.ary); i++) {
    mrb_value r = yield_elem(mrb, c.blk, mrb_ary_entry(c.ary, i));
    // mrb_test treats only nil and false as falsy, so 0 and empty strings are kept.
    if (mrb_test(r)) mrb_ary_push(mrb, result, r);
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

// Concatenates the Arrays the block returns, one level deep. A non-Array return raises TypeError
// and ends the call.
mrb_value ary_s_flat_map(mrb_state* mrb, mrb_value) {
  ArrayCall c = array_args(mrb, "flat_map", true);
  mrb_int n = cur_len(c.ary);
  mrb_value result = mrb_ary_new(mrb);
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < n && i < cur_len(c.ary); i++) {
    mrb_value r = yield_elem(mrb, c.blk, mrb_ary_entry(c.ary, i));
    if (!mrb_array_p(r)) {
      mrb_raisef(mrb, E_TYPE_ERROR,
                 "~Array::flat_map~ expects a block that returns an array, but received %v.", r);
    }
    // Copies r's entries before the arena restore; after the restore nothing pins r.
    for (mrb_int j = 0; j < RARRAY_LEN(r); j++) mrb_ary_push(mrb, result, mrb_ary_entry(r, j));
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

// ---- Enumerable -------------------------------------------------------------

mrb_value enum_s_find_all(mrb_state* mrb, mrb_value) {
  mrb_value ary, blk = mrb_nil_value();
  mrb_get_args(mrb, "o&", &ary, &blk);
  require_array(mrb, "Enumerable", "find_all", ary);
  // Without a block, returns whatever the Array's `to_enum` gives.
  if (mrb_nil_p(blk)) return mrb_funcall_argv(mrb, ary, mrb_intern_lit(mrb, "to_enum"), 0, nullptr);
  mrb_value result = mrb_ary_new(mrb);
  int ai = mrb_gc_arena_save(mrb);
  // Unlike the other loops, this bound is only the current length, so elements the block appends
  // are also visited.
  for (mrb_int i = 0; i < cur_len(ary); i++) {
    mrb_value e = mrb_ary_entry(ary, i);
    // The element is pushed after the block returns, so it stays pinned until this step's arena
    // restore.
    mrb_gc_protect(mrb, e);
    if (mrb_test(call_block(mrb, blk, 1, &e))) mrb_ary_push(mrb, result, e);
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

struct Row {
  const char* name;
  mrb_func_t fn;
};

// Class methods installed on Fn; each takes the Array as its first argument.
const Row kFnRows[] = {
    {"each_send", fn_each_send},
    {"each_with_index_send", fn_each_with_index_send},
    {"each", fn_each},
    {"each_with_index", fn_each_with_index},
    {"map", fn_map},
};

// Class methods installed on Array itself. find_all is a second name for the same select function.
const Row kArrayRows[] = {
    {"map", ary_s_map},
    {"map!", ary_s_map_bang},
    {"map_with_index", ary_s_map_with_index},
    {"each", ary_s_each},
    {"each_with_index", ary_s_each_with_index},
    {"reject", ary_s_reject},
    {"reject!", ary_s_reject_bang},
    {"find_all", ary_s_select},
    {"select", ary_s_select},
    {"select!", ary_s_select_bang},
    {"compact", ary_s_compact},
    {"compact!", ary_s_compact_bang},
    {"filter_map", ary_s_filter_map},
    {"flat_map", ary_s_flat_map},
};

// Both names share one native, so Enumerable.find_all and Enumerable.select behave the same.
const Row kEnumerableRows[] = {
    {"find_all", enum_s_find_all},
    {"select", enum_s_find_all},
};

// Defines every row as a singleton method accepting any arguments. Each native checks its own
// arguments through mrb_get_args.
template <size_t N>
void define_singletons(mrb_state* mrb, RClass* target, const Row (&rows)[N]) {
  for (const Row& row : rows) {
    // Restores the arena after each definition, so the strings or objects created while defining a
    // method are not pinned for the rest of startup.
    int ai = mrb_gc_arena_save(mrb);
    mrb_define_class_method(mrb, target, row.name, row.fn, MRB_ARGS_ANY());
    mrb_gc_arena_restore(mrb, ai);
  }
}

// Looks up a top-level constant and returns it as a class pointer. mrb_check_type raises TypeError
// when the constant is not of the expected kind, such as a class where a module is wanted.
RClass* object_constant(mrb_state* mrb, const char* name, mrb_vtype type) {
  mrb_value v = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_cstr(mrb, name));
  mrb_check_type(mrb, v, type);
  return mrb_class_ptr(v);
}

}  // namespace

// The three register functions can run in any order or alone, since each sets g_call itself before
// defining anything.
void arrayext_register_fn(mrb_state* mrb) {
  g_call = mrb_intern_lit(mrb, "call");
  // Reopens a top-level class Fn < Object; any other Fn raises.
  RClass* fn = mrb_define_class(mrb, "Fn", mrb->object_class);
  define_singletons(mrb, fn, kFnRows);
}

void arrayext_register_array(mrb_state* mrb) {
  // Array must already be a top-level class; the lookup raises if it is missing or is not a class.
  g_call = mrb_intern_lit(mrb, "call");
  define_singletons(mrb, object_constant(mrb, "Array", MRB_TT_CLASS), kArrayRows);
}

void arrayext_register_enumerable(mrb_state* mrb) {
  g_call = mrb_intern_lit(mrb, "call");
  define_singletons(mrb, object_constant(mrb, "Enumerable", MRB_TT_MODULE), kEnumerableRows);
}
