// The value rules every serializer and FFI::Draw native applies to Ruby
// values: a number field takes an Integer or a Float and its default for
// anything else; Floats never reach an undefined conversion (NaN gives the
// default, out-of-range values saturate); Integers give their low 32 bits.
#pragma once
#include <mruby.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "engine/core/msgbuf.h"

// A Float truncated toward zero into int32, saturating; NaN is not a number.
inline bool drawcmd_float_i32(double f, int32_t* out) {
  if (std::isnan(f)) return false;
  if (f >= 2147483647.0) *out = INT32_MAX;
  else if (f <= -2147483648.0) *out = INT32_MIN;
  else *out = static_cast<int32_t>(f);
  return true;
}

inline int32_t drawcmd_i32(mrb_value v, int32_t def) {
  if (mrb_integer_p(v)) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mrb_integer(v))));
  int32_t out = def;
  if (mrb_float_p(v) && drawcmd_float_i32(mrb_float(v), &out)) return out;
  return def;
}

inline float drawcmd_f32(mrb_value v, float def) {
  if (mrb_integer_p(v)) return static_cast<float>(mrb_integer(v));
  if (mrb_float_p(v)) {
    double f = mrb_float(v);
    if (std::isnan(f)) return def;
    if (f > FLT_MAX) return FLT_MAX;
    if (f < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(f);
  }
  return def;
}

// The alpha rule: nil draws; an Integer whose low 32 bits are 0, a Float
// between -1 and 1 (or NaN) and every non-number draw nothing.
inline bool drawcmd_alpha_draws(mrb_value a) {
  if (mrb_nil_p(a)) return true;
  if (mrb_integer_p(a)) return drawcmd_i32(a, 0) != 0;
  if (mrb_float_p(a)) {
    int32_t t = 0;
    return drawcmd_float_i32(mrb_float(a), &t) && t != 0;
  }
  return false;
}

inline void drawcmd_put_i32(MessageBuffer* buf, mrb_value v, int32_t def) {
  msgbuf_write_i32(buf, drawcmd_i32(v, def));
}
inline void drawcmd_put_f32(MessageBuffer* buf, mrb_value v, float def) {
  msgbuf_write_f32(buf, drawcmd_f32(v, def));
}
