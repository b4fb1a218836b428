// The interpreter's Symbols as a game meets them: interning a name that is
// not yet a Symbol (to_sym, :"#{...}", send("#{name}=")) with few and with
// many Symbols already made, a saved state of one large Symbol-keyed Hash read
// with eval_hash's evaluation after many other Symbols, and a Hash of 20,000
// Symbol keys beside the same Hash with String keys.
//
// Each repetition starts from a fresh interpreter, so the table size is the
// one the name gives; run with --benchmark_repetitions for medians.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/devtools/devtools_codegen.h"

namespace {

// Names no interpreter has made before; `tag` keeps each set apart.
std::vector<std::string> names(const char* tag, int n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buf[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s_name_%07d", tag, i);
    out.emplace_back(buf);
  }
  return out;
}

void make_symbols(mrb_state* mrb, const char* tag, int n) {
  for (const std::string& s : names(tag, n)) mrb_intern(mrb, s.data(), s.size());
}

// Interns 1,000 new names once `range(0)` other Symbols exist; reports the
// time of one intern.
void BM_InternNewName(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const int batch = 1000;
  mrb_state* mrb = mrb_open();
  make_symbols(mrb, "old", existing);
  const std::vector<std::string> fresh = names("fresh", batch);
  for (auto _ : state) {
    for (const std::string& s : fresh) benchmark::DoNotOptimize(mrb_intern(mrb, s.data(), s.size()));
  }
  state.counters["symbols"] = static_cast<double>(mrb->symidx);
  state.counters["per_intern"] =
      benchmark::Counter(static_cast<double>(batch) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  mrb_close(mrb);
}

// eval_hash of one Hash with `range(1)` Symbol keys none of which exists yet,
// after `range(0)` other Symbols were made.
void BM_EvalHashNewSymbolKeys(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  const int keys = static_cast<int>(state.range(1));
  mrb_state* mrb = mrb_open();
  make_symbols(mrb, "other", others);
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = "{";
    char buf[64];
    for (int i = 0; i < keys; ++i) {
      std::snprintf(buf, sizeof buf, "%sk%d_%d: %d", i ? ", " : "", round, i, i);
      text += buf;
    }
    text += "}";
    ++round;
    const int ai = mrb_gc_arena_save(mrb);
    state.ResumeTiming();
    mrb_value value;
    if (!devtools_eval_literal(mrb, text.data(), text.size(), &value, message, sizeof message) || mrb->exc ||
        !mrb_hash_p(value) || mrb_hash_size(mrb, value) != keys) {
      state.SkipWithError("the literal did not load");
      break;
    }
    mrb_gc_arena_restore(mrb, ai);
  }
  state.counters["symbols"] = static_cast<double>(mrb->symidx);
  mrb_close(mrb);
}

enum KeyKind { kSymbolKeys = 0, kStringKeys = 1 };
enum HashOp { kInsert = 0, kLookup = 1 };

// A Hash of 20,000 keys of one kind (`range(0)`): builds it (kInsert) or
// looks every key up once in a built one (kLookup). The keys exist before.
void BM_HashKeys(benchmark::State& state) {
  const int n = 20000;
  const auto kind = static_cast<KeyKind>(state.range(0));
  const auto op = static_cast<HashOp>(state.range(1));
  mrb_state* mrb = mrb_open();
  const std::vector<std::string> text = names("key", n);
  mrb_value keys = mrb_ary_new_capa(mrb, n);
  mrb_gc_register(mrb, keys);
  for (const std::string& s : text) {
    const int ai = mrb_gc_arena_save(mrb);
    mrb_ary_push(mrb, keys, kind == kSymbolKeys ? mrb_symbol_value(mrb_intern(mrb, s.data(), s.size()))
                                                : mrb_str_new(mrb, s.data(), s.size()));
    mrb_gc_arena_restore(mrb, ai);
  }
  mrb_value built = mrb_hash_new(mrb);
  mrb_gc_register(mrb, built);
  for (int i = 0; i < n; ++i) mrb_hash_set(mrb, built, mrb_ary_entry(keys, i), mrb_fixnum_value(i));
  for (auto _ : state) {
    const int ai = mrb_gc_arena_save(mrb);
    if (op == kInsert) {
      mrb_value h = mrb_hash_new(mrb);
      for (int i = 0; i < n; ++i) mrb_hash_set(mrb, h, mrb_ary_entry(keys, i), mrb_fixnum_value(i));
      benchmark::DoNotOptimize(h);
    } else {
      mrb_int sum = 0;
      for (int i = 0; i < n; ++i) sum += mrb_integer(mrb_hash_get(mrb, built, mrb_ary_entry(keys, i)));
      if (sum != static_cast<mrb_int>(n) * (n - 1) / 2) {
        state.SkipWithError("a key was not found");
        break;
      }
    }
    mrb_gc_arena_restore(mrb, ai);
  }
  mrb_gc_unregister(mrb, built);
  mrb_gc_unregister(mrb, keys);
  mrb_close(mrb);
}

BENCHMARK(BM_InternNewName)->ArgName("existing")->Arg(1000)->Arg(100000)->Arg(500000)
    ->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvalHashNewSymbolKeys)->ArgNames({"others", "keys"})->Args({0, 10000})->Args({100000, 40000})
    ->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashKeys)->ArgNames({"string", "lookup"})->ArgsProduct({{kSymbolKeys, kStringKeys}, {kInsert, kLookup}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
