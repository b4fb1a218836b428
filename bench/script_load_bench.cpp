// Loading a game script of 10k and 40k lines: once through the parser (what
// the loader does now), against a syntax check followed by the load (the
// parser running twice per file). This interpreter's parser grows faster
// than the file, so the second pass is the larger share of a big file.
#include <mruby.h>
#include <mruby/compile.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string script_of(int lines) {
  std::string s;
  for (int i = 0; i < lines; i += 4) {
    s += "def helper_" + std::to_string(i) + "(args)\n";
    s += "  x = args.state.value_" + std::to_string(i % 97) + " || " + std::to_string(i) + "\n";
    s += "  [x, x * 2, { a: x, b: 'text' }]\n";
    s += "end\n";
  }
  return s;
}

void load(mrb_state* mrb, const std::string& src) {
  mrbc_context* cxt = mrbc_context_new(mrb);
  mrbc_filename(mrb, cxt, "app/big.rb");
  mrb_load_nstring_cxt(mrb, src.data(), src.size(), cxt);
  mrbc_context_free(mrb, cxt);
}

void BM_LoadParsedOnce(benchmark::State& state) {
  std::string src = script_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    mrb_state* mrb = mrb_open();
    state.ResumeTiming();
    load(mrb, src);
    state.PauseTiming();
    mrb_close(mrb);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadParsedOnce)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_CheckThenLoad(benchmark::State& state) {
  std::string src = script_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    mrb_state* mrb = mrb_open();
    state.ResumeTiming();
    mrbc_context* cxt = mrbc_context_new(mrb);
    cxt->capture_errors = TRUE;
    mrb_parser_state* p = mrb_parse_nstring(mrb, src.data(), src.size(), cxt);
    benchmark::DoNotOptimize(p->nerr);
    mrb_parser_free(p);
    mrbc_context_free(mrb, cxt);
    load(mrb, src);
    state.PauseTiming();
    mrb_close(mrb);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckThenLoad)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
