// Loading a saved state with QBK::Codegen.eval_hash's evaluation.
//
// Every load of a save file of up to 2 MB must end (with a value, or refused
// with an error) within half a second. Measured here: about 1 MB of entities,
// of distinct strings and of integers as the save writer lays them out; the
// large states of a long game (100,000 integers, 30,000 entities, 80,000
// String keys) as saved and as they come back after an editor or a file
// transfer touched them (CRLF line ends, a comment, one value a line with
// tabs, blank lines, comments and trailing commas); texts the reader refuses
// (code at the end of 2 MB, an unclosed bracket); and the parser's path for
// forms only it takes, at the largest text it is still given, where its list
// building grows with the square of a list's length.
//
// Symbols: the interpreter puts every Symbol key of a Hash into one bucket
// and its symbol table slows down with each new name, so a Hash of many
// distinct Symbol keys is quadratic whatever reads it (BM_DirectSymbolKeys).
// The large keyed states here use String keys, or the few Symbol keys an
// entity repeats, so that they measure the reader.
#include <mruby.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>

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

// ---- states as save_state writes them, and as a person or a tool edits them

// The pieces a state is written from, so that each shape can be laid out
// both ways: one line as saved, or one value a line.
struct Layout {
  bool edited;
  std::string out;
  int indent = 0;
  void line_break() {
    if (!edited) return;
    out += "\r\n";
    for (int i = 0; i < indent; ++i) out += '\t';
  }
  void open(const char* bracket) {
    out += bracket;
    ++indent;
    line_break();
  }
  // A separator between two items; every eighth item a comment line and a
  // blank line when edited.
  void next(int i) {
    if (!edited) {
      out += ", ";
      return;
    }
    out += ',';
    if (i % 8 == 0) {
      line_break();
      out += "# group " + std::to_string(i / 8) + "\r\n";
    }
    line_break();
  }
  void close(const char* bracket) {
    if (edited) out += ',';  // a trailing comma
    --indent;
    line_break();
    out += bracket;
  }
};

// n Integers in one Array, as a game's saved map or replay would hold them.
std::string saved_integers(int n, bool edited) {
  Layout l{edited, {}};
  l.open("[");
  for (int i = 0; i < n; ++i) {
    if (i) l.next(i);
    l.out += std::to_string(i % 1000 * 7919 % 1000);
  }
  l.close("]");
  return l.out;
}

// A state of n entities (about 60 bytes each as saved). Edited, the keys take
// each of the forms a person may write.
std::string saved_entities(int n, bool edited) {
  Layout l{edited, {}};
  l.open("{");
  l.out += "__open_entity__: true";
  l.next(1);
  l.out += edited ? "\"tick\": 123456" : "tick: 123456";
  l.next(2);
  l.out += "entities: ";
  l.open("[");
  for (int i = 0; i < n; ++i) {
    if (i) l.next(i);
    const std::string id = std::to_string(i);
    if (edited) {
      l.out += "{ :__open_entity__ => true, 'id' => " + id + ", x: " + id + ".5e0, \"y\": -" + id + ",\thp: 0x9 }";
    } else {
      l.out += "{__open_entity__: true, id: " + id + ", x: " + id + ".5, y: -" + id + ", hp: 9}";
    }
  }
  l.close("]");
  l.close("}");
  return l.out;
}

// One Hash of n distinct String keys.
std::string saved_string_keys(int n, bool edited) {
  Layout l{edited, {}};
  l.open("{");
  for (int i = 0; i < n; ++i) {
    if (i) l.next(i);
    l.out += "\"key " + std::to_string(i) + "\" => " + std::to_string(i);
  }
  l.close("}");
  return l.out;
}

// What save_state writes (the text and one line end), and what it becomes.
std::string as_saved(const std::string& text) { return text + "\n"; }
std::string crlf(const std::string& text) { return text + "\r\n"; }
std::string trailing_comment(const std::string& text) { return text + " # saved at level 3\n"; }
std::string leading_comment(const std::string& text) { return "# slot 1\n" + text + "\n"; }

// ---- loading

// Loads `text` once an iteration into `mrb`, collecting after each load.
// `refused`: the load must fail (with a message, or an exception pending).
void load_each_iteration(benchmark::State& state, mrb_state* mrb, const std::string& text, bool refused = false) {
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
  for (auto _ : state) {
    const int ai = mrb_gc_arena_save(mrb);
    mrb_value value;
    const bool loaded = devtools_eval_literal(mrb, text.data(), text.size(), &value, message, sizeof message) &&
                        !mrb->exc;
    mrb->exc = nullptr;
    if (loaded == refused) {
      state.SkipWithError(refused ? "the text loaded" : "the literal did not load");
      break;
    }
    benchmark::DoNotOptimize(value);
    mrb_gc_arena_restore(mrb, ai);
    mrb_full_gc(mrb);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void run(benchmark::State& state, const std::string& text, bool refused = false) {
  mrb_state* mrb = mrb_open();
  load_each_iteration(state, mrb, text, refused);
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

// ~1 MB each.
BENCHMARK(BM_KeyInternedLongAgo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectEntities)->Arg(12500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStrings)->Arg(110000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectIntegers)->Arg(120000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSymbolKeys)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The large states, each as saved and after each kind of edit:
// BM_State/<state>/<edit>.
struct Shape {
  const char* name;
  std::function<std::string(bool)> make;
};
struct Edit {
  const char* name;
  bool edited;
  std::string (*wrap)(const std::string&);
};

const Shape k_shapes[] = {
    {"integers_50k", [](bool e) { return saved_integers(50000, e); }},
    {"integers_100k", [](bool e) { return saved_integers(100000, e); }},
    {"entities_30k", [](bool e) { return saved_entities(30000, e); }},
    {"string_keys_80k", [](bool e) { return saved_string_keys(80000, e); }},
};
const Edit k_edits[] = {
    {"as_saved", false, as_saved},
    {"crlf", false, crlf},
    {"trailing_comment", false, trailing_comment},
    {"leading_comment", false, leading_comment},
    // One value a line, tab-indented, CRLF, comment and blank lines,
    // trailing commas, every key form.
    {"hand_edited", true, as_saved},
};

// A form only the parser takes ('?a', a character) at the head of the
// longest list a text of `bytes` holds.
std::string parser_list(size_t bytes) {
  std::string s = "[?a";
  while (s.size() + 3 <= bytes) s += ",1";
  return s + "]";
}

// Texts that are refused.

const std::pair<const char*, std::function<std::string()>> k_refused[] = {
    // 2 MB that reads as a literal until a method call at its very end.
    {"code_at_end_2mb", [] { std::string s = saved_integers(400000, false); s.pop_back(); return s + ", exit]\n"; }},
    {"unclosed_2mb", [] { std::string s = saved_integers(400000, false); s.pop_back(); return s + "\n"; }},
    // 2 MB of a form only the parser takes.
    {"parser_form_2mb", [] { return parser_list(2000000); }},
};

[[maybe_unused]] const bool k_registered = [] {
  for (const Shape& shape : k_shapes) {
    for (const Edit& edit : k_edits) {
      const std::string name = std::string("BM_State/") + shape.name + "/" + edit.name;
      benchmark::RegisterBenchmark(name.c_str(), [shape, edit](benchmark::State& state) {
        run(state, edit.wrap(shape.make(edit.edited)));
      })->Unit(benchmark::kMillisecond);
    }
  }
  for (const auto& [name, make] : k_refused) {
    const std::function<std::string()> text = make;
    benchmark::RegisterBenchmark((std::string("BM_Refused/") + name).c_str(),
                                 [text](benchmark::State& state) { run(state, text(), true); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const size_t bytes : {size_t{2048}, size_t{4096}, DEVTOOLS_LITERAL_PARSE_CAP}) {
    benchmark::RegisterBenchmark(("BM_ParserList/" + std::to_string(bytes)).c_str(),
                                 [bytes](benchmark::State& state) { run(state, parser_list(bytes)); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
