// Helpers shared by the ruby_ext bindings: copies of "*!" argument lists that
// stay valid across calls into Ruby (the VM stack can move under the raw
// pointer), and small value conversions used by several families.
#pragma once
#include <mruby.h>
#include <mruby/array.h>

#include <cstdint>

// The arguments of one native call, copied out of the VM stack. Up to 16
// values are kept inline; longer lists go into a Ruby Array that is pinned
// in the GC arena for the call.
struct RbextArgs {
  mrb_value small[16];
  mrb_value ary;
  mrb_int n = 0;
};

inline void rbext_args_copy(mrb_state* mrb, const mrb_value* argv, mrb_int argc, RbextArgs* out) {
  out->n = argc;
  out->ary = mrb_nil_value();
  if (argc <= 16) {
    for (mrb_int i = 0; i < argc; i++) out->small[i] = argv[i];
  } else {
    out->ary = mrb_ary_new_from_values(mrb, argc, argv);  // pinned by the arena
  }
}

inline mrb_value rbext_args_at(mrb_state* mrb, const RbextArgs& a, mrb_int i) {
  if (i < 0 || i >= a.n) return mrb_nil_value();
  return a.n <= 16 ? a.small[i] : mrb_ary_entry(a.ary, i);
}

// Integer or Float as float32; every other value reads 0 (and clears *numeric).
inline float rbext_float32(mrb_value v, bool* numeric = nullptr) {
  if (mrb_integer_p(v)) return static_cast<float>(mrb_integer(v));
  if (mrb_float_p(v)) return static_cast<float>(mrb_float(v));
  if (numeric) *numeric = false;
  return 0.0f;
}

inline bool rbext_number_p(mrb_value v) { return mrb_integer_p(v) || mrb_float_p(v); }
