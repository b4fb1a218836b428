// Loading a saved state with QBK::Codegen.eval_hash's evaluation: about 1 MB
// of entities, of distinct strings and of integers as the save writer lays
// them out (read directly from the text), against the same kinds through the
// parser's tree (a leading comment sends them there) at smaller sizes, where
// the parser's list building is quadratic in the length of each list; and one
// large Symbol-keyed Hash, which the interpreter's Hash makes quadratic.
#include <mruby.h>

#include <benchmark/benchmark.h>

#include <string>

#include "engine/devtools/devtools_codegen.h"

namespace {

std::string entities(int n) {
  std::string s = "{entities: [";
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += "{id: " + std::to_string(i) + ", x: " + std::to_string(i) + ".5, y: -" + std::to_string(i) +
         ", name: \"unit " + std::to_string(i) + "\", alive: true, tags: [:a, :b]}";
  }
  return s + "]}";
}

std::string strings(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
  return s + "]";
}

std::string integers(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i * 7919);
  return s + "]";
}

// One Hash with n distinct Symbol keys: the interpreter interns each and puts
// every Symbol key into the same bucket, so this stays quadratic.
std::string symbol_keys(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ", k" : "k") + std::to_string(i) + ": " + std::to_string(i);
  return s + "}";
}

// Loads `text` once an iteration into `mrb`, collecting after each load.
void load_each_iteration(benchmark::State& state, mrb_state* mrb, const std::string& text) {
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
  for (auto _ : state) {
    const int ai = mrb_gc_arena_save(mrb);
    mrb_value value;
    if (!devtools_eval_literal(mrb, text.data(), text.size(), &value, message, sizeof message) || mrb->exc) {
      state.SkipWithError("the literal did not load");
      break;
    }
    benchmark::DoNotOptimize(value);
    mrb_gc_arena_restore(mrb, ai);
    mrb_full_gc(mrb);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void run(benchmark::State& state, const std::string& text) {
  mrb_state* mrb = mrb_open();
  load_each_iteration(state, mrb, text);
  mrb_close(mrb);
}

// 20,000 Hashes repeating one key, read after 20,000 other Symbols were
// interned: with arg 1 the key was interned before them (the interpreter's
// symbol lookup then scans the table), with arg 0 it is new. The reader
// interns each name once per reading, so the two stay close.
void BM_KeyInternedLongAgo(benchmark::State& state) {
  mrb_state* mrb = mrb_open();
  const char* key = state.range(0) ? "old_save_key_0123456789" : "new_save_key_0123456789";
  mrb_intern_cstr(mrb, "old_save_key_0123456789");
  for (int i = 0; i < 20000; ++i) mrb_intern_cstr(mrb, ("filler_symbol_" + std::to_string(i)).c_str());
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += std::string(i ? "," : "") + "{" + key + ": 1, :'" + key + "' => 2}";
  text += "]";
  load_each_iteration(state, mrb, text);
  mrb_close(mrb);
}

void BM_DirectEntities(benchmark::State& state) { run(state, entities(static_cast<int>(state.range(0)))); }
void BM_DirectStrings(benchmark::State& state) { run(state, strings(static_cast<int>(state.range(0)))); }
void BM_DirectIntegers(benchmark::State& state) { run(state, integers(static_cast<int>(state.range(0)))); }
void BM_DirectSymbolKeys(benchmark::State& state) { run(state, symbol_keys(static_cast<int>(state.range(0)))); }
void BM_TreeEntities(benchmark::State& state) { run(state, "# tree\n" + entities(static_cast<int>(state.range(0)))); }
void BM_TreeIntegers(benchmark::State& state) { run(state, "# tree\n" + integers(static_cast<int>(state.range(0)))); }

// ~1 MB each.
BENCHMARK(BM_KeyInternedLongAgo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectEntities)->Arg(12500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStrings)->Arg(110000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectIntegers)->Arg(120000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSymbolKeys)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
// The parser's path grows with the square of a list's length.
BENCHMARK(BM_TreeEntities)->Arg(1250)->Arg(2500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeIntegers)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
