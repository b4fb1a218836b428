// Hash attribute accessors: the fixed native getters and setters for the
// common rect/sprite keys, Hash#method_missing that defines an accessor on
// first use, the explicit __get_hash_property__/__set_hash_property__ entry
// points and the class methods Hash.merge(!) and Hash.find_all/select.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/proc.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <array>
#include <string_view>
#include <utility>

#include "engine/ruby_ext/hashattr.h"
#include "engine/ruby_ext/ruby_ext.h"

namespace {

// Each position in this table is also the template argument of fixed_get<I>/fixed_set<I>.
// Reordering entries changes which key an accessor reads, and kKeyX, kKeyY and kKeyS must keep
// naming the positions of "x", "y" and "s".
constexpr const char* kKeys[] = {
    "x", "y", "dx", "dy", "x2", "y2", "x3", "y3", "w", "h",
    "text", "size_enum", "size_px", "alignment_enum", "vertical_alignment_enum", "pos", "z",
    "r", "g", "b", "a", "font",
    "tile_x", "tile_y", "tile_w", "tile_h", "source_x", "source_y", "source_w", "source_h",
    "flip_horizontally", "flip_vertically", "angle_anchor_x", "angle_anchor_y", "angle", "angle_x",
    "angle_y", "blendmode_enum",
    "at", "path", "anchor_x", "anchor_y", "s", "id", "area", "hypotenuse",
};
constexpr int kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
// Any edit to the table changes the count and fails this assertion, so the index constants below
// get checked again along with it.
static_assert(kKeyCount == 46);
// Checked by counting: kKeys[0] is "x", kKeys[1] is "y" and kKeys[42] is "s". The tick accessors
// therefore read and write the :s key.
constexpr int kKeyX = 0, kKeyY = 1, kKeyS = 42;

// Per-boot slots: the key Symbols and the Hash class.
mrb_value g_key[kKeyCount];
// Set by hashattr_register. Every function below that defines or looks up methods needs that call
// to have run first.
RClass* g_hash_class = nullptr;
// Stays 0 until hashattr_register aliases the earlier method_missing under this name.
mrb_sym g_original_mm = 0;

template <int I>
mrb_value fixed_get(mrb_state* mrb, mrb_value self) {
  return mrb_hash_get(mrb, self, g_key[I]);
}

template <int I>
mrb_value fixed_set(mrb_state* mrb, mrb_value self) {
  mrb_value v = mrb_get_arg1(mrb);  // ArgumentError unless exactly one
  // Returns the assigned value rather than the Hash, as a Ruby attribute writer does.
  mrb_hash_set(mrb, self, g_key[I], v);
  return v;
}

template <std::size_t... I>
constexpr auto make_getters(std::index_sequence<I...>) {
  // Expands to {fixed_get<0>, ..., fixed_get<45>} at compile time, so kGetters[i] reads the key
  // kKeys[i]; make_setters below builds kSetters the same way.
  return std::array<mrb_func_t, sizeof...(I)>{fixed_get<I>...};
}
template <std::size_t... I>
constexpr auto make_setters(std::index_sequence<I...>) {
  return std::array<mrb_func_t, sizeof...(I)>{fixed_set<I>...};
}
constexpr auto kGetters = make_getters(std::make_index_sequence<kKeyCount>{});
constexpr auto kSetters = make_setters(std::make_index_sequence<kKeyCount>{});

// Closures defined at run time; the key is the one captured value.
mrb_value getter_proc(mrb_state* mrb, mrb_value self) {
  // Slot 0 of the proc's environment holds the key Symbol captured by define_closure, so each
  // defined method carries its own key.
  return mrb_hash_get(mrb, self, mrb_proc_cfunc_env_get(mrb, 0));
}

mrb_value setter_proc(mrb_state* mrb, mrb_value self) {
  mrb_value v = mrb_get_arg1(mrb);
  mrb_hash_set(mrb, self, mrb_proc_cfunc_env_get(mrb, 0), v);
  return v;
}

std::string_view sym_view(mrb_state* mrb, mrb_sym sym) {
  mrb_int len = 0;
  const char* p = mrb_sym_name_len(mrb, sym, &len);
  // A null name yields an empty view, which the hashattr_* key functions then receive.
  return p ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

// The key Symbol for a part of a method name (copied once as a String).
mrb_value key_value(mrb_state* mrb, std::string_view key) {
  mrb_value s = mrb_str_new(mrb, key.data(), static_cast<mrb_int>(key.size()));
  return mrb_symbol_value(mrb_intern_str(mrb, s));
}

void define_closure(mrb_state* mrb, mrb_sym name, mrb_func_t fn, mrb_value key) {
  // The environment has exactly one value, the key, read back at slot 0 by getter_proc and
  // setter_proc.
  RProc* p = mrb_proc_new_cfunc_with_env(mrb, fn, 1, &key);
  mrb_method_t m;
  MRB_METHOD_FROM_PROC(m, p);
  // Defined on Hash itself, so after the first miss every Hash answers this name directly and
  // method_missing is not reached for it again.
  mrb_define_method_raw(mrb, g_hash_class, name, m);
}

bool hash_has_method(mrb_state* mrb, mrb_sym name) {
  RClass* c = g_hash_class;
  // mrb_method_search_vm rewrites its class argument to the class where the method was found. The
  // local copy keeps g_hash_class unchanged, and the search covers ancestors, so inherited methods
  // count too.
  mrb_method_t m = mrb_method_search_vm(mrb, &c, name);
  return !MRB_METHOD_UNDEF_P(m);
}

// Hands a call to the method_missing that Hash had before registration.
mrb_value call_original(mrb_state* mrb, mrb_value self, mrb_sym name, const mrb_value* argv,
                        mrb_int argc, mrb_value blk) {
  // Copy name and arguments into one Array first: argv points into the VM
  // stack, which the call may move.
  mrb_value args = mrb_ary_new_capa(mrb, argc + 1);
  // The name goes first so the earlier method_missing receives (name, *args) in the order Ruby
  // passes them.
  mrb_ary_push(mrb, args, mrb_symbol_value(name));
  for (mrb_int i = 0; i < argc; i++) mrb_ary_push(mrb, args, argv[i]);
  return mrb_funcall_with_block(mrb, self, g_original_mm, RARRAY_LEN(args), RARRAY_PTR(args), blk);
}

}  // namespace

mrb_value hashattr_define_getter(mrb_state* mrb, mrb_value self, mrb_sym name) {
  mrb_value key = key_value(mrb, hashattr_getter_key(sym_view(mrb, name)));
  define_closure(mrb, name, getter_proc, key);
  // The first call goes through the newly defined method, so it returns exactly what every later
  // call will.
  return mrb_funcall_argv(mrb, self, name, 0, nullptr);
}

mrb_value hashattr_define_setter(mrb_state* mrb, mrb_value self, mrb_sym name, mrb_value value) {
  mrb_value key = key_value(mrb, hashattr_setter_key(sym_view(mrb, name)));
  define_closure(mrb, name, setter_proc, key);
  // The method's own return value is discarded; the caller always gets the assigned value back.
  mrb_funcall_argv(mrb, self, name, 1, &value);
  return value;
}

// Without a block this is a plain merge. With one, each source key already in target yields (key,
// old, new) and stores the block's result. Example: target {a: 1}, source {a: 2, b: 3}, block
// summing old and new gives {a: 3, b: 3}.
mrb_value hashattr_merge_into(mrb_state* mrb, mrb_value target, mrb_value source, mrb_value blk) {
  if (mrb_nil_p(blk)) {
    mrb_hash_merge(mrb, target, source);
    return target;
  }
  // Keys are fixed before the loop, but each value is read from source at its own step.
  mrb_value keys = mrb_hash_keys(mrb, source);  // snapshot in source order
  // The arena is restored after each key so it does not grow with the key count. nv and the old
  // value stay pinned until their key's restore.
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < RARRAY_LEN(keys); i++) {
    mrb_value k = mrb_ary_entry(keys, i);
    mrb_value nv = mrb_hash_get(mrb, source, k);
    mrb_gc_protect(mrb, nv);
    if (mrb_hash_key_p(mrb, target, k)) {
      mrb_value args[3] = {k, mrb_hash_get(mrb, target, k), nv};
      mrb_gc_protect(mrb, args[1]);
      nv = mrb_yield_argv(mrb, blk, 3, args);
    }
    mrb_hash_set(mrb, target, k, nv);
    // Safe to drop the pins here because target now references nv.
    mrb_gc_arena_restore(mrb, ai);
  }
  return target;
}

namespace {

mrb_value hash_method_missing(mrb_state* mrb, mrb_value self) {
  mrb_sym name;
  const mrb_value* argv;
  mrb_int argc;
  mrb_value blk = mrb_nil_value();
  // The '!' in "n*!&" leaves argv pointing into the VM stack uncopied, which is why call_original
  // copies it first.
  mrb_get_args(mrb, "n*!&", &name, &argv, &argc, &blk);
  switch (hashattr_classify(sym_view(mrb, name), static_cast<size_t>(argc), !mrb_nil_p(blk))) {
    case HashattrAction::kDefineSetter: {
      // The value is copied out of the VM stack before hashattr_define_setter runs code that may
      // move that stack.
      mrb_value v = argv[0];
      return hashattr_define_setter(mrb, self, name, v);
    }
    case HashattrAction::kDefineGetter:
      return hashattr_define_getter(mrb, self, name);
    case HashattrAction::kOriginal:
      break;
  }
  // The name, arguments and block all go to the earlier method_missing.
  return call_original(mrb, self, name, argv, argc, blk);
}

// An existing Hash method (keys, size, class, an accessor) is never replaced:
// the key is read or written directly instead.
mrb_value hash_get_property(mrb_state* mrb, mrb_value self) {
  mrb_sym name;
  mrb_get_args(mrb, "n", &name);
  std::string_view sv = sym_view(mrb, name);
  // A name ending in '=' is never defined as a getter. It goes to the earlier method_missing with
  // no arguments.
  if (!sv.empty() && sv.back() == '=') return call_original(mrb, self, name, nullptr, 0, mrb_nil_value());
  if (hash_has_method(mrb, name)) {
    return mrb_hash_get(mrb, self, key_value(mrb, hashattr_getter_key(sv)));
  }
  return hashattr_define_getter(mrb, self, name);
}

mrb_value hash_set_property(mrb_state* mrb, mrb_value self) {
  mrb_sym name;
  mrb_value value;
  mrb_get_args(mrb, "no", &name, &value);
  // Unlike the getter path, the name is not checked for a trailing '='. An existing method only
  // means the key is written directly.
  if (hash_has_method(mrb, name)) {
    mrb_hash_set(mrb, self, key_value(mrb, hashattr_setter_key(sym_view(mrb, name))), value);
    return value;
  }
  return hashattr_define_setter(mrb, self, name, value);
}

mrb_value hash_s_merge(mrb_state* mrb, mrb_value) {
  mrb_value a, b, blk = mrb_nil_value();
  // "HH" raises TypeError unless both arguments are Hashes.
  mrb_get_args(mrb, "HH&", &a, &b, &blk);
  // The result is built in a duplicate, so `a` itself is left unchanged; merge! below mutates and
  // returns `a`.
  mrb_value copy = mrb_obj_dup(mrb, a);
  return hashattr_merge_into(mrb, copy, b, blk);
}

mrb_value hash_s_merge_bang(mrb_state* mrb, mrb_value) {
  mrb_value a, b, blk = mrb_nil_value();
  mrb_get_args(mrb, "HH&", &a, &b, &blk);
  return hashattr_merge_into(mrb, a, b, blk);
}

// Without a block this returns h.to_enum. With one, it yields (key, value) in key order and
// returns an Array of [key, value] pairs, not a Hash. Example: {a: 1, b: 2} with { |k, v| v > 1 }
// gives [[:b, 2]].
mrb_value hash_s_find_all(mrb_state* mrb, mrb_value) {
  mrb_value h, blk = mrb_nil_value();
  mrb_get_args(mrb, "H&", &h, &blk);
  if (mrb_nil_p(blk)) return mrb_funcall_argv(mrb, h, mrb_intern_lit(mrb, "to_enum"), 0, nullptr);
  mrb_value result = mrb_ary_new(mrb);
  mrb_value keys = mrb_hash_keys(mrb, h);
  // result and keys are created before this save point, so the per-key restores leave them pinned.
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < RARRAY_LEN(keys); i++) {
    mrb_value pair[2] = {mrb_ary_entry(keys, i), mrb_hash_get(mrb, h, mrb_ary_entry(keys, i))};
    mrb_gc_protect(mrb, pair[1]);
    if (mrb_test(mrb_yield_argv(mrb, blk, 2, pair))) {
      mrb_ary_push(mrb, result, mrb_assoc_new(mrb, pair[0], pair[1]));
    }
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

struct MethodRow {
  const char* name;
  mrb_func_t fn;
  mrb_aspec aspec;
};

// method_missing in this table replaces Hash's own. It is defined only after hashattr_register has
// aliased the earlier one.
const MethodRow kInstanceRows[] = {
    {"tick", fixed_get<kKeyS>, MRB_ARGS_NONE()},
    {"tick=", fixed_set<kKeyS>, MRB_ARGS_ANY()},
    {"__get_hash_property__", hash_get_property, MRB_ARGS_ANY()},
    {"__set_hash_property__", hash_set_property, MRB_ARGS_ANY()},
    {"method_missing", hash_method_missing, MRB_ARGS_ANY()},
};

// select and find_all share one native function.
const MethodRow kClassRows[] = {
    {"merge", hash_s_merge, MRB_ARGS_ANY()},
    {"merge!", hash_s_merge_bang, MRB_ARGS_ANY()},
    {"find_all", hash_s_find_all, MRB_ARGS_ANY()},
    {"select", hash_s_find_all, MRB_ARGS_ANY()},
};

// Defines `name` and `name=` for the key at index `key`. Restoring the arena drops the temporary
// "name=" String.
void define_pair(mrb_state* mrb, const char* name, int key) {
  int ai = mrb_gc_arena_save(mrb);
  mrb_define_method(mrb, g_hash_class, name, kGetters[key], MRB_ARGS_NONE());
  mrb_value setter = mrb_str_new_cstr(mrb, name);
  mrb_str_cat_lit(mrb, setter, "=");
  mrb_define_method_id(mrb, g_hash_class, mrb_intern_str(mrb, setter), kSetters[key], MRB_ARGS_ANY());
  mrb_gc_arena_restore(mrb, ai);
}

}  // namespace

void hashattr_register(mrb_state* mrb) {
  for (int i = 0; i < kKeyCount; i++) g_key[i] = mrb_symbol_value(mrb_intern_cstr(mrb, kKeys[i]));
  mrb_value hash = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_lit(mrb, "Hash"));
  mrb_check_type(mrb, hash, MRB_TT_CLASS);
  g_hash_class = mrb_class_ptr(hash);
  g_original_mm = mrb_intern_lit(mrb, "__original_method_missing__");
  // The alias must be made before kInstanceRows defines method_missing. Otherwise
  // __original_method_missing__ would name hash_method_missing itself, and call_original would
  // call back into it.
  mrb_alias_method(mrb, g_hash_class, g_original_mm, mrb_intern_lit(mrb, "method_missing"));
  for (int i = 0; i < kKeyCount; i++) {
    define_pair(mrb, kKeys[i], i);
    // x1 and y1 are extra accessor pairs that read and write the :x and :y keys.
    if (i == kKeyX) define_pair(mrb, "x1", kKeyX);
    if (i == kKeyY) define_pair(mrb, "y1", kKeyY);
  }
  for (const MethodRow& row : kInstanceRows) {
    int ai = mrb_gc_arena_save(mrb);
    mrb_define_method(mrb, g_hash_class, row.name, row.fn, row.aspec);
    mrb_gc_arena_restore(mrb, ai);
  }
  for (const MethodRow& row : kClassRows) {
    int ai = mrb_gc_arena_save(mrb);
    mrb_define_class_method(mrb, g_hash_class, row.name, row.fn, row.aspec);
    mrb_gc_arena_restore(mrb, ai);
  }
}
