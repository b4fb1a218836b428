// QBK::Geometry natives: intersect_rect?, the linear and Ruby-quad-tree rect
// searches, and the collision natives find_collisions and each_intersect_rect
// that build a native quadtree (geom.h) for the length of one call.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/variable.h>

#include <cstring>
#include <vector>

#include "engine/ruby_ext/ffi_common.h"
#include "engine/ruby_ext/geom.h"
#include "engine/ruby_ext/ruby_ext.h"

namespace {

// Per-boot slots.
struct GeomSymbols {
  // Method-name symbols interned once by geom_register; every native here reads them, so
  // registration must come first.
  mrb_sym x, y, w, h, anchor_x, anchor_y, call, to_s, new_, using_;
  // Symbol values used as Hash keys: x/y/w/h/anchor_* for rect Hashes, and bounding_box, the four
  // quadrants and rects for Ruby quad-tree nodes.
  mrb_value k_x, k_y, k_w, k_h, k_anchor_x, k_anchor_y, k_bounding_box, k_top_left, k_top_right,
      k_bottom_left, k_bottom_right, k_rects;
};
// One shared instance, rewritten whenever geom_register runs.
GeomSymbols g;

// The deepest Ruby quad tree the walkers follow (a cyclic tree would
// otherwise never end).
constexpr int kMaxTreeDepth = 128;

// Names placed in the invalid-rect ArgumentError. The two find forms say they reached
// intersect_rect? through a search.
constexpr const char* kIntersectCaller = "~Geometry::intersect_rect?~";
constexpr const char* kFindCaller = "~Geometry::intersect_rect?~ invoked via ~Geometry::find_intersect_rect~";
constexpr const char* kFindAllCaller =
    "~Geometry::intersect_rect?~ invoked via ~Geometry::find_all_intersect_rect~";

// Never clears *flag, only sets it. One flag can therefore collect every bad coordinate of both
// rects, and a single check reports them all.
float read_num(mrb_value v, bool* flag) {
  bool numeric = true;
  float f = rbext_float32(v, &numeric);
  if (!numeric) *flag = true;
  return f;
}

// Reads a coordinate by calling the zero-argument method m on obj. A non-numeric result sets *flag
// and counts as 0.
float call_num(mrb_state* mrb, mrb_value obj, mrb_sym m, bool* flag) {
  return read_num(mrb_funcall_argv(mrb, obj, m, 0, nullptr), flag);
}

// Anchors are optional: a missing method, or a non-numeric answer, reads as 0 and never sets the
// flag.
float call_anchor(mrb_state* mrb, mrb_value obj, mrb_sym m) {
  if (!mrb_respond_to(mrb, obj, m)) return 0.0f;
  return rbext_float32(mrb_funcall_argv(mrb, obj, m, 0, nullptr));
}

// True for a non-empty Array whose first entry is an Integer or Float. Only that first entry is
// checked.
bool numeric_array_p(mrb_value v) {
  return mrb_array_p(v) && RARRAY_LEN(v) > 0 && rbext_number_p(mrb_ary_entry(v, 0));
}

// Any non-numeric tolerance, nil included, falls back to 0.1.
float tolerance_of(mrb_value v) { return rbext_number_p(v) ? rbext_float32(v) : 0.1f; }

// Uses the raw bits of the boxed value as an identity. The static_assert stops compilation where
// mrb_value is not 64 bits wide.
uint64_t ident_of(mrb_value v) {
  static_assert(sizeof(mrb_value) == sizeof(uint64_t));
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// A `using:` mapping: a Symbol names a method, anything else but nil is a callable.
struct GeomUsing {
  mrb_value value = mrb_nil_value();
};

// With no mapping the value is used as is. A Symbol such as :rect calls v.rect. Any other value
// has `call` sent with v as the only argument.
mrb_value map_value(mrb_state* mrb, const GeomUsing& u, mrb_value v) {
  if (mrb_nil_p(u.value)) return v;
  if (mrb_symbol_p(u.value)) return mrb_funcall_argv(mrb, v, mrb_symbol(u.value), 0, nullptr);
  return mrb_funcall_argv(mrb, u.value, g.call, 1, &v);
}

}  // namespace

// Fills *out with the extracted rect and sets *flag for anything it cannot read as numbers; it
// does not raise here. The caller decides, through geom_rects_overlap.
void geom_rect_from_value(mrb_state* mrb, mrb_value v, GeomExtractedRect* out, bool* flag) {
  GeomExtractedRect r;
  if (mrb_hash_p(v)) {
    // Hash rects are read by Symbol keys only. A missing :x gives nil, which sets the flag.
    r.x = read_num(mrb_hash_get(mrb, v, g.k_x), flag);
    r.y = read_num(mrb_hash_get(mrb, v, g.k_y), flag);
    r.w = read_num(mrb_hash_get(mrb, v, g.k_w), flag);
    r.h = read_num(mrb_hash_get(mrb, v, g.k_h), flag);
    r.anchor_x = rbext_float32(mrb_hash_get(mrb, v, g.k_anchor_x));
    r.anchor_y = rbext_float32(mrb_hash_get(mrb, v, g.k_anchor_y));
  } else if (mrb_array_p(v) && !numeric_array_p(v)) {
    *flag = true;
  } else {
    // Any other object, a numeric Array included, is read by calling x, y, w and h on it.
    r.x = call_num(mrb, v, g.x, flag);
    r.y = call_num(mrb, v, g.y, flag);
    r.w = call_num(mrb, v, g.w, flag);
    r.h = call_num(mrb, v, g.h, flag);
    r.anchor_x = call_anchor(mrb, v, g.anchor_x);
    r.anchor_y = call_anchor(mrb, v, g.anchor_y);
  }
  *out = r;
}

// Raises ArgumentError naming both original values when any coordinate was bad; otherwise the
// overlap test with the tolerance gives the answer.
bool geom_rects_overlap(mrb_state* mrb, mrb_value one, mrb_value two, float tolerance,
                        const GeomExtractedRect& r1, const GeomExtractedRect& r2, bool flag,
                        const char* caller) {
  if (flag) {
    mrb_raisef(mrb, E_ARGUMENT_ERROR,
               "* ERROR: %s\nI was given arguments that look invalid.\n** rect_one:\n%v\n** rect_two:\n%v\n"
               "** NOTE:\n~intersect_rect?~ must be given two objects that ~respond_to?~ ~:x~, ~:y~, ~:w~, "
               "and ~:h~ all of which must return ~Numeric~ values.",
               caller, one, two);
  }
  return geom_overlap_tolerance(r1, r2, tolerance);
}

// Both rects share one flag, so a bad value in either raises, and only after both have been read.
bool geom_intersect_rect(mrb_state* mrb, mrb_value one, mrb_value two, mrb_value tolerance) {
  float t = tolerance_of(tolerance);
  bool flag = false;
  GeomExtractedRect r1, r2;
  geom_rect_from_value(mrb, one, &r1, &flag);
  geom_rect_from_value(mrb, two, &r2, &flag);
  return geom_rects_overlap(mrb, one, two, t, r1, r2, flag, kIntersectCaller);
}

namespace {

// The linear scan shared by find_intersect_rect and find_all_intersect_rect;
// `all` is nil for the first-match form, else the Array that collects.
mrb_value linear_scan(mrb_state* mrb, mrb_value rect, mrb_value rects, mrb_value tolerance,
                      const GeomUsing& u, mrb_value all) {
  // A nil `all` selects the first-match form. A non-nil `all` receives matches and is also what
  // the empty cases return.
  bool collect = !mrb_nil_p(all);
  mrb_value none = collect ? all : mrb_nil_value();
  // A nil list yields an empty result in the collecting form. In the first-match form nil is
  // wrapped into [nil] below, whose one entry is skipped, so the result is nil.
  if (collect && mrb_nil_p(rects)) return none;
  // A single rect in place of a list is searched as a one-element Array.
  if (!mrb_array_p(rects)) rects = mrb_ary_new_from_values(mrb, 1, &rects);
  if (mrb_nil_p(rect)) return none;
  mrb_value mrect = map_value(mrb, u, rect);
  if (mrb_nil_p(mrect)) return none;
  // Pinned before the arena save point, so the mapped search rect survives every restore in the
  // loop.
  mrb_gc_protect(mrb, mrect);
  float t = tolerance_of(tolerance);
  mrb_int n = RARRAY_LEN(rects);
  bool flag = false;
  GeomExtractedRect r1;
  geom_rect_from_value(mrb, mrect, &r1, &flag);
  // r1 was read before the loop. If it was bad, the flag is already set, so the first non-nil
  // entry to reach the overlap test raises.
  const char* caller = collect ? kFindAllCaller : kFindCaller;
  int ai = mrb_gc_arena_save(mrb);
  for (mrb_int i = 0; i < n && i < RARRAY_LEN(rects); i++) {
    // Restoring at the top of the step releases the previous entry's pins. Anything pinned before
    // the save point is not touched.
    mrb_gc_arena_restore(mrb, ai);
    mrb_value e = mrb_ary_entry(rects, i);
    if (mrb_nil_p(e)) continue;
    // In the collecting form an entry that is the search rect itself is skipped, so a rect is
    // never reported as hitting itself.
    if (collect && mrb_obj_eq(mrb, e, rect)) continue;
    mrb_gc_protect(mrb, e);
    mrb_value me = map_value(mrb, u, e);
    if (mrb_nil_p(me)) continue;
    mrb_gc_protect(mrb, me);
    // A non-numeric Array entry is taken as a nested list and raises with its index. The
    // collecting form has its own message; mrb_raisef does not return, so the second raise is
    // reached only for the first-match form.
    if (mrb_array_p(me) && !numeric_array_p(me)) {
      if (collect) {
        mrb_raisef(mrb, E_ARGUMENT_ERROR,
                   "* ERROR: ~Geometry::find_all_intersect_rect~\nI was given arguments that look invalid.\n"
                   "** rect:\n%v\n** rects at index [%i] is invalid:\n%v\n** NOTE:\n~find_all_intersect_rect~ "
                   "must be given a rect and a list of rects. The list of rects must be flattened/cannot be "
                   "a jagged array.\n",
                   rect, i, me);
      }
      mrb_raisef(mrb, E_ARGUMENT_ERROR,
                 "* ERROR: ~Geometry::find_intersect_rect~\nI was given arguments that look invalid.\n"
                 "** rect:\n%v\n** rects at index [%i] is invalid:\n%v\n** NOTE:\n~find_intersect_rect~ must be "
                 "given a rect and a list of rects. The list of rects must be flattened/cannot be a jagged "
                 "array.\n",
                 rect, i, me);
    }
    GeomExtractedRect r2;
    geom_rect_from_value(mrb, me, &r2, &flag);
    if (geom_rects_overlap(mrb, mrect, me, t, r1, r2, flag, caller)) {
      // Returns the original entry, not its mapped value, so callers get back the objects they
      // passed in.
      if (!collect) return e;
      mrb_ary_push(mrb, all, e);
    }
  }
  return none;
}

}  // namespace

mrb_value geom_find_intersect_rect(mrb_state* mrb, mrb_value rect, mrb_value rects, mrb_value tolerance,
                                   mrb_value using_value) {
  GeomUsing u{using_value};
  return linear_scan(mrb, rect, rects, tolerance, u, mrb_nil_value());
}

mrb_value geom_find_all_intersect_rect(mrb_state* mrb, mrb_value rect, mrb_value rects, mrb_value tolerance,
                                       mrb_value using_value) {
  GeomUsing u{using_value};
  return linear_scan(mrb, rect, rects, tolerance, u, mrb_ary_new(mrb));
}

namespace {

// Checks one Ruby quad-tree node: it must be a Hash or nil, and depth must not pass kMaxTreeDepth.
// For example, depth 129 raises ArgumentError.
mrb_value tree_node(mrb_state* mrb, mrb_value node, const char* walker, int depth) {
  if (!mrb_nil_p(node) && !mrb_hash_p(node)) {
    mrb_raisef(mrb, E_TYPE_ERROR, "~Geometry::%s~ expects quad tree nodes to be Hashes, but received %v.",
               walker, node);
  }
  if (depth > kMaxTreeDepth) {
    mrb_raisef(mrb, E_ARGUMENT_ERROR, "~Geometry::%s~ was given a quad tree deeper than %d levels.", walker,
               kMaxTreeDepth);
  }
  return node;
}

// A node is entered only when its :bounding_box intersects the rect under the same tolerance as
// the leaf test.
bool node_hits(mrb_state* mrb, mrb_value node, mrb_value rect, mrb_value tolerance) {
  mrb_value box = mrb_hash_get(mrb, node, g.k_bounding_box);
  mrb_gc_protect(mrb, box);
  return geom_intersect_rect(mrb, box, rect, tolerance);
}

// Depth-first search returning the first hit. A node's own rects come before its children, and the
// order is top_left, top_right, bottom_left, then bottom_right.
mrb_value tree_find(mrb_state* mrb, mrb_value rect, mrb_value node, mrb_value tolerance, int depth) {
  constexpr const char* kWalker = "find_intersect_rect_quad_tree";
  const mrb_value* kids[3] = {&g.k_top_left, &g.k_top_right, &g.k_bottom_left};
  // bottom_right is followed by looping rather than recursing, and the loop increments depth. A
  // chain of bottom_right links therefore still meets the depth cap.
  for (;; depth++) {
    tree_node(mrb, node, kWalker, depth);
    if (mrb_nil_p(node) || mrb_nil_p(rect)) return mrb_nil_value();
    mrb_gc_protect(mrb, node);
    if (!node_hits(mrb, node, rect, tolerance)) return mrb_nil_value();
    mrb_value rects = mrb_hash_get(mrb, node, g.k_rects);
    if (!mrb_nil_p(rects)) {
      mrb_gc_protect(mrb, rects);
      // Searches this node's rects with no `using:` mapping, so tree entries must be rects
      // themselves.
      mrb_value found = geom_find_intersect_rect(mrb, rect, rects, tolerance, mrb_nil_value());
      if (!mrb_nil_p(found)) return found;
    }
    for (const mrb_value* k : kids) {
      mrb_value found = tree_find(mrb, rect, mrb_hash_get(mrb, node, *k), tolerance, depth + 1);
      if (!mrb_nil_p(found)) return found;
    }
    node = mrb_hash_get(mrb, node, g.k_bottom_right);
  }
}

// Appends every hit under node to `out`, visiting all four children recursively. Each level saves
// and restores the arena, so the pins from one subtree are gone before the next.
void tree_find_all(mrb_state* mrb, mrb_value rect, mrb_value node, mrb_value tolerance, mrb_value out,
                   int depth) {
  constexpr const char* kWalker = "find_all_intersect_rect_quad_tree";
  tree_node(mrb, node, kWalker, depth);
  if (mrb_nil_p(node) || mrb_nil_p(rect)) return;
  int ai = mrb_gc_arena_save(mrb);
  mrb_gc_protect(mrb, node);
  // A node whose box misses the rect contributes nothing, and neither does anything below it.
  if (!node_hits(mrb, node, rect, tolerance)) return mrb_gc_arena_restore(mrb, ai);
  mrb_value rects = mrb_hash_get(mrb, node, g.k_rects);
  mrb_gc_protect(mrb, rects);
  // Passing `out` as the collector puts this node's hits in the shared result. A nil :rects adds
  // nothing, and the search rect itself is never added.
  linear_scan(mrb, rect, rects, tolerance, GeomUsing{}, out);
  const mrb_value* kids[4] = {&g.k_top_left, &g.k_top_right, &g.k_bottom_left, &g.k_bottom_right};
  for (const mrb_value* k : kids) tree_find_all(mrb, rect, mrb_hash_get(mrb, node, *k), tolerance, out, depth + 1);
  mrb_gc_arena_restore(mrb, ai);
}

}  // namespace

mrb_value geom_quad_tree_hash_find(mrb_state* mrb, mrb_value rect, mrb_value node, mrb_value tolerance) {
  return tree_find(mrb, rect, node, tolerance, 0);
}

mrb_value geom_quad_tree_hash_find_all(mrb_state* mrb, mrb_value rect, mrb_value node, mrb_value tolerance) {
  // The result Array is made here and filled by every recursive level.
  mrb_value out = mrb_ary_new(mrb);
  tree_find_all(mrb, rect, node, tolerance, out, 0);
  return out;
}

// ---- collision quadtree ---------------------------------------------------------

// Everything one collision call owns. It lives in the native's frame, outside
// the protected body, so it is freed on every path (raise, break) before the
// exception is passed on.
struct GeomRectList {
  // Native rects in input order; entry i corresponds to keep[i].
  std::vector<GeomRect> rects;
  // The original elements, in the same order as rects. Results are built from this Array, not from
  // the mapped values.
  mrb_value keep = mrb_nil_value();  // the listed values, reachable for the call
};

struct GeomCollideCall {
  // Input lists and the block as the native received them; `one` may stay nil for find_collisions.
  mrb_value one = mrb_nil_value(), two = mrb_nil_value(), blk = mrb_nil_value();
  GeomUsing u;
  GeomRectList list_one, list_two;
  GeomQuadTree tree;
  // For find_collisions, the index in list_one.rects of the rect found for each entry, or a
  // negative value when none.
  std::vector<int64_t> found;
  // Scratch space for each_intersect_body: the list_two indices that hit the current rect, cleared
  // before each query.
  std::vector<uint32_t> hits;
};

// Converts an Array of rect-like values into native rects. Coordinates come only from x, y, w and
// h method calls, and non-numeric answers read as 0 without raising.
void geom_rect_list_from_array(mrb_state* mrb, mrb_value array, const GeomUsing& u, GeomRectList* out) {
  mrb_int n = RARRAY_LEN(array);
  out->keep = mrb_ary_new_capa(mrb, n);
  // keep is pinned before the save point, so it outlives every restore below and holds the
  // elements the native rects stand for.
  mrb_gc_protect(mrb, out->keep);
  out->rects.clear();
  out->rects.reserve(static_cast<size_t>(n));
  int ai = mrb_gc_arena_save(mrb);
  // Like the array loops, the walk stops early if a mapping call shortens the source Array.
  for (mrb_int i = 0; i < n && i < RARRAY_LEN(array); i++) {
    mrb_value e = mrb_ary_entry(array, i);
    mrb_ary_push(mrb, out->keep, e);
    mrb_value m = map_value(mrb, u, e);
    mrb_gc_protect(mrb, m);
    GeomRect r;
    r.x = rbext_float32(mrb_funcall_argv(mrb, m, g.x, 0, nullptr));
    r.y = rbext_float32(mrb_funcall_argv(mrb, m, g.y, 0, nullptr));
    r.w = rbext_float32(mrb_funcall_argv(mrb, m, g.w, 0, nullptr));
    r.h = rbext_float32(mrb_funcall_argv(mrb, m, g.h, 0, nullptr));
    // The identity comes from the original element, not from its mapped value.
    r.ident = ident_of(e);
    out->rects.push_back(r);
    mrb_gc_arena_restore(mrb, ai);
  }
}

namespace {

// Builds a tree over one list and asks, for each rect, for a first overlapping rect from the same
// list. The answer is a Hash from each element to the element it hit.
mrb_value find_collisions_body(mrb_state* mrb, void* ud) {
  auto* c = static_cast<GeomCollideCall*>(ud);
  // Hash.new is called as a method, so a redefinition runs; the type check below guards against
  // its result.
  mrb_value result = mrb_funcall_argv(mrb, mrb_obj_value(mrb->hash_class), g.new_, 0, nullptr);
  mrb_gc_protect(mrb, result);
  // Hash.new may have been redefined by the game: what came back must be a Hash.
  if (!mrb_hash_p(result)) mrb_raisef(mrb, E_TYPE_ERROR, "~Hash.new~ must give a Hash, but gave %v.", result);
  // find_collisions(nil) returns the empty Hash.
  if (mrb_nil_p(c->one)) return result;
  geom_rect_list_from_array(mrb, c->one, GeomUsing{}, &c->list_one);
  const std::vector<GeomRect>& rects = c->list_one.rects;
  // The tree is built, queried and freed with no Ruby calls in between. Those happen only before
  // the build and after the free.
  geom_quadtree_build(&c->tree, rects.data(), rects.size());
  c->found.resize(rects.size());
  for (size_t i = 0; i < rects.size(); i++) c->found[i] = geom_quadtree_find_first(c->tree, rects.data(), rects[i]);
  geom_quadtree_free(&c->tree);
  int ai = mrb_gc_arena_save(mrb);
  for (size_t i = 0; i < rects.size(); i++) {
    if (c->found[i] < 0) continue;
    // Key and value both come from keep, so both are the objects the caller passed in, found[i]
    // being an index into that same list.
    mrb_hash_set(mrb, result, mrb_ary_entry(c->list_one.keep, static_cast<mrb_int>(i)),
                 mrb_ary_entry(c->list_one.keep, c->found[i]));
    mrb_gc_arena_restore(mrb, ai);
  }
  return result;
}

// Builds native lists from both inputs (both mapped through `using:`), indexes the second in a
// tree, and yields each (one, two) overlapping pair to the block. Pairs come in list one's order.
mrb_value each_intersect_body(mrb_state* mrb, void* ud) {
  auto* c = static_cast<GeomCollideCall*>(ud);
  geom_rect_list_from_array(mrb, c->one, c->u, &c->list_one);
  geom_rect_list_from_array(mrb, c->two, c->u, &c->list_two);
  const std::vector<GeomRect>& two = c->list_two.rects;
  geom_quadtree_build(&c->tree, two.data(), two.size());
  int ai = mrb_gc_arena_save(mrb);
  for (size_t i = 0; i < c->list_one.rects.size(); i++) {
    c->hits.clear();
    geom_quadtree_collect(c->tree, two.data(), c->list_one.rects[i], &c->hits);
    for (uint32_t hit : c->hits) {
      mrb_value pair[2] = {mrb_ary_entry(c->list_one.keep, static_cast<mrb_int>(i)),
                           mrb_ary_entry(c->list_two.keep, hit)};
      // The block may raise or break out; mrb_protect_error turns either into an error result
      // rather than unwinding past the call record.
      mrb_yield_argv(mrb, c->blk, 2, pair);
      mrb_gc_arena_restore(mrb, ai);
    }
  }
  return mrb_nil_value();
}

// Runs body over a call record that is destroyed before any exception (or a
// block's break) is passed on.
mrb_value run_collide(mrb_state* mrb, mrb_protect_error_func* body, GeomCollideCall* call, mrb_bool* error) {
  // Runs body under mrb_protect_error. On a raise or break *error is set and the returned value is
  // what must be raised again.
  return mrb_protect_error(mrb, body, call, error);
}

// ---- bindings -------------------------------------------------------------------

mrb_value using_kwarg(mrb_state* mrb, mrb_value* kw) { return mrb_undef_p(*kw) ? mrb_nil_value() : *kw; }

// find_collisions(objs): a single non-Array, non-nil value is searched as a one-element list.
mrb_value m_find_collisions(mrb_state* mrb, mrb_value) {
  mrb_value objs;
  mrb_get_args(mrb, "o", &objs);
  mrb_bool error = FALSE;
  mrb_value r;
  {
    // The call record lives in an inner scope, so its destructor, which frees the vectors and the
    // tree, runs before mrb_exc_raise unwinds without running C++ destructors.
    GeomCollideCall call;
    call.one = mrb_array_p(objs) || mrb_nil_p(objs) ? objs : mrb_ary_new_from_values(mrb, 1, &objs);
    r = run_collide(mrb, find_collisions_body, &call, &error);
  }
  if (error) mrb_exc_raise(mrb, r);
  return r;
}

mrb_value m_each_intersect_rect(mrb_state* mrb, mrb_value) {
  mrb_value one, two, tol = mrb_nil_value(), blk = mrb_nil_value(), kw = mrb_undef_value();
  const mrb_sym names[1] = {g.using_};
  mrb_kwargs kwargs = {1, 0, names, &kw, nullptr};
  mrb_get_args(mrb, "oo|o:&", &one, &two, &tol, &kwargs, &blk);
  // A block is required and is checked before any rect is read.
  if (mrb_nil_p(blk)) {
    mrb_raise(mrb, E_ARGUMENT_ERROR,
              "* ERROR: ~Geometry::each_intersect_rect~\nThis function requires an implicit block to be "
              "provided (the block is invoked for each intersection found).");
  }
  if (!mrb_array_p(one)) one = mrb_ary_new_from_values(mrb, 1, &one);
  if (!mrb_array_p(two)) two = mrb_ary_new_from_values(mrb, 1, &two);
  // An empty list on either side returns nil without building anything or calling the block.
  if (RARRAY_LEN(one) == 0 || RARRAY_LEN(two) == 0) return mrb_nil_value();
  mrb_bool error = FALSE;
  mrb_value r;
  {
    GeomCollideCall call;
    call.one = one;
    call.two = two;
    call.blk = blk;
    // The `using:` keyword applies to both lists.
    call.u.value = using_kwarg(mrb, &kw);
    r = run_collide(mrb, each_intersect_body, &call, &error);
  }
  if (error) mrb_exc_raise(mrb, r);
  return mrb_nil_value();
}

// Module-function form: intersect_rect?(a, b, tolerance = nil).
mrb_value m_intersect_rect(mrb_state* mrb, mrb_value) {
  mrb_value a, b, t = mrb_nil_value();
  mrb_get_args(mrb, "oo|o", &a, &b, &t);
  return mrb_bool_value(geom_intersect_rect(mrb, a, b, t));
}

// Instance form: the receiver is the first rect, so rect.intersect_rect?(other) works wherever
// Geometry is mixed in.
mrb_value i_intersect_rect(mrb_state* mrb, mrb_value self) {
  mrb_value b, t = mrb_nil_value();
  mrb_get_args(mrb, "o|o", &b, &t);
  return mrb_bool_value(geom_intersect_rect(mrb, self, b, t));
}

mrb_value m_find_intersect_rect(mrb_state* mrb, mrb_value) {
  mrb_value rect, rects, t = mrb_nil_value(), kw = mrb_undef_value();
  const mrb_sym names[1] = {g.using_};
  mrb_kwargs kwargs = {1, 0, names, &kw, nullptr};
  mrb_get_args(mrb, "oo|o:", &rect, &rects, &t, &kwargs);
  return geom_find_intersect_rect(mrb, rect, rects, t, using_kwarg(mrb, &kw));
}

mrb_value m_find_all_intersect_rect(mrb_state* mrb, mrb_value) {
  mrb_value rect, rects, t = mrb_nil_value(), kw = mrb_undef_value();
  const mrb_sym names[1] = {g.using_};
  mrb_kwargs kwargs = {1, 0, names, &kw, nullptr};
  mrb_get_args(mrb, "oo|o:", &rect, &rects, &t, &kwargs);
  return geom_find_all_intersect_rect(mrb, rect, rects, t, using_kwarg(mrb, &kw));
}

mrb_value m_quad_tree_find(mrb_state* mrb, mrb_value) {
  mrb_value rect, tree, t = mrb_nil_value();
  mrb_get_args(mrb, "oo|o", &rect, &tree, &t);
  return geom_quad_tree_hash_find(mrb, rect, tree, t);
}

mrb_value m_quad_tree_find_all(mrb_state* mrb, mrb_value) {
  mrb_value rect, tree, t = mrb_nil_value();
  mrb_get_args(mrb, "oo|o", &rect, &tree, &t);
  return geom_quad_tree_hash_find_all(mrb, rect, tree, t);
}

struct GeomRow {
  const char* name;
  mrb_func_t fn;
  // True defines a module function (a singleton method plus an instance copy); false defines an
  // instance method only.
  bool module_function;  // else an instance method only
};

const GeomRow kRows[] = {
    {"find_collisions", m_find_collisions, true},
    {"intersect_rect?", m_intersect_rect, true},
    {"intersect_rect?", i_intersect_rect, false},
    {"find_intersect_rect", m_find_intersect_rect, true},
    {"find_all_intersect_rect", m_find_all_intersect_rect, true},
    {"find_intersect_rect_quad_tree", m_quad_tree_find, true},
    {"find_intersect_rect_quadtree", m_quad_tree_find, true},
    {"find_all_intersect_rect_quad_tree", m_quad_tree_find_all, true},
    {"find_all_intersect_rect_quadtree", m_quad_tree_find_all, true},
    {"each_intersect_rect", m_each_intersect_rect, true},
};

mrb_value sym_value(mrb_state* mrb, const char* name) { return mrb_symbol_value(mrb_intern_cstr(mrb, name)); }

}  // namespace

void geom_register(mrb_state* mrb) {
  // QBK and QBK::Geometry must already exist as modules; mrb_check_type raises TypeError
  // otherwise.
  mrb_value qbk = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_lit(mrb, "QBK"));
  mrb_check_type(mrb, qbk, MRB_TT_MODULE);
  mrb_value geometry = mrb_const_get(mrb, qbk, mrb_intern_lit(mrb, "Geometry"));
  mrb_check_type(mrb, geometry, MRB_TT_MODULE);
  // The symbols are filled before any native is defined, since every binding reads them through g.
  g.x = mrb_intern_lit(mrb, "x");
  g.y = mrb_intern_lit(mrb, "y");
  g.w = mrb_intern_lit(mrb, "w");
  g.h = mrb_intern_lit(mrb, "h");
  g.anchor_x = mrb_intern_lit(mrb, "anchor_x");
  g.anchor_y = mrb_intern_lit(mrb, "anchor_y");
  g.call = mrb_intern_lit(mrb, "call");
  g.to_s = mrb_intern_lit(mrb, "to_s");
  g.new_ = mrb_intern_lit(mrb, "new");
  g.using_ = mrb_intern_lit(mrb, "using");
  g.k_x = mrb_symbol_value(g.x);
  g.k_y = mrb_symbol_value(g.y);
  g.k_w = mrb_symbol_value(g.w);
  g.k_h = mrb_symbol_value(g.h);
  g.k_anchor_x = mrb_symbol_value(g.anchor_x);
  g.k_anchor_y = mrb_symbol_value(g.anchor_y);
  g.k_bounding_box = sym_value(mrb, "bounding_box");
  g.k_top_left = sym_value(mrb, "top_left");
  g.k_top_right = sym_value(mrb, "top_right");
  g.k_bottom_left = sym_value(mrb, "bottom_left");
  g.k_bottom_right = sym_value(mrb, "bottom_right");
  g.k_rects = sym_value(mrb, "rects");
  RClass* mod = mrb_class_ptr(geometry);
  for (const GeomRow& row : kRows) {
    // Each definition restores the arena, so registering many rows does not leave their
    // temporaries pinned.
    int ai = mrb_gc_arena_save(mrb);
    if (row.module_function) {
      mrb_define_module_function(mrb, mod, row.name, row.fn, MRB_ARGS_ANY());
    } else {
      mrb_define_method(mrb, mod, row.name, row.fn, MRB_ARGS_ANY());
    }
    mrb_gc_arena_restore(mrb, ai);
  }
}
