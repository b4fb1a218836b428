// Cost of calling into Ruby from native code: a bare mrb_funcall against the
// protected call every top-level call goes through.
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/variable.h>

#include <benchmark/benchmark.h>

#include "engine/core/rt_call.h"

namespace {

struct Interp {
  Interp() {
    mrb = mrb_open();
    mrb_load_string(mrb, "class T; def noop(a); a; end; end; $t = T.new");
    target = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$t"));
    mid = mrb_intern_lit(mrb, "noop");
  }
  ~Interp() { mrb_close(mrb); }
  mrb_state* mrb;
  mrb_value target;
  mrb_sym mid;
};

void BM_BareFuncall(benchmark::State& state) {
  Interp in;
  mrb_value arg = mrb_fixnum_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mrb_funcall_argv(in.mrb, in.target, in.mid, 1, &arg));
  }
}
BENCHMARK(BM_BareFuncall);

void BM_ProtectedCall(benchmark::State& state) {
  Interp in;
  mrb_value arg = mrb_fixnum_value(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rt_call(in.mrb, in.target, in.mid, 1, &arg));
  }
}
BENCHMARK(BM_ProtectedCall);

}  // namespace
