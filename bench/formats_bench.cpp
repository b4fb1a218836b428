// Parse throughput (bytes/s of input) of few-MB XML and JSON documents into
// Ruby trees, with the XML reader alone and one multi-MB text node beside.
#include <mruby.h>

#include <benchmark/benchmark.h>

#include <string>

#include "engine/services/json_ruby.h"
#include "engine/services/xml_reader.h"
#include "engine/services/xml_tree.h"

namespace {

// A level file: rows of tiles with attributes, text and the odd comment.
std::string level_xml(size_t target) {
  // The loop checks the size only between rows, so the document overshoots the target by up to one
  // row of 16 tiles plus the closing tag; the "&amp;" in every tile gives the parser an entity to
  // decode.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<level name=\"bench\" w=\"64\">\n";
  for (int i = 0; s.size() < target; ++i) {
    s += "  <row y=\"" + std::to_string(i) + "\">\n";
    for (int x = 0; x < 16; ++x) {
      // x % 3 is nonzero for most columns, so only x = 0, 3, 6, 9, 12, 15 get solid="true", six of
      // the 16 tiles per row.
      s += "    <tile x=\"" + std::to_string(x) + "\" kind=\"grass &amp; stone\" solid=\"" +
           (x % 3 ? "false" : "true") + "\">tile " + std::to_string(i * 16 + x) + "</tile>\n";
    }
    // Rows 0, 10, 20 and so on each carry one comment node.
    if (i % 10 == 0) s += "    <!-- checkpoint -->\n";
    s += "  </row>\n";
  }
  return s + "</level>\n";
}

// A save file: an array of entity records.
std::string save_json(size_t target) {
  std::string s = "{\"version\": 3, \"entities\": [";
  // As with the XML, growth stops only after the record that crosses the target, so the text ends
  // one partial record past it.
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ",";
    // std::to_string on a double prints six decimals, so i = 3 gives "x": 4.500000; y runs from -0
    // to -719 and repeats.
    s += "{\"id\": " + std::to_string(i) + ", \"name\": \"entity " + std::to_string(i) +
         "\", \"x\": " + std::to_string(i * 1.5) + ", \"y\": -" + std::to_string(i % 720) +
         ", \"alive\": true, \"tags\": [\"a\", \"b\", null], \"stats\": {\"hp\": 100, \"speed\": 2.25}}";
  }
  return s + "]}";
}

// Owns one mruby interpreter for a whole benchmark function, closed when the function returns, so
// every iteration parses into the same state.
struct Interp {
  mrb_state* mrb = mrb_open();
  ~Interp() { mrb_close(mrb); }
};

void BM_XmlToRubyTree(benchmark::State& state) {
  Interp in;
  // 4 << 20 is a 4 MiB target, built once outside the timed loop.
  const std::string doc = level_xml(4 << 20);
  for (auto _ : state) {
    // Saving and restoring the GC arena around each parse drops the arena references to the
    // previous tree, so the arena does not grow across iterations and old trees can be collected.
    int ai = mrb_gc_arena_save(in.mrb);
    mrb_value exc;
    mrb_value root = xml_tree_parse(in.mrb, doc.data(), doc.size(), true, &exc);
    benchmark::DoNotOptimize(root);
    if (mrb_nil_p(root)) state.SkipWithError("parse failed");
    mrb_gc_arena_restore(in.mrb, ai);
  }
  // Throughput is counted in input bytes, iterations times the document length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlToRubyTree)->Unit(benchmark::kMillisecond);

void BM_XmlReaderOnly(benchmark::State& state) {
  const std::string doc = level_xml(4 << 20);
  long events = 0;
  // Value-initialised, so every callback not set below stays null.
  XmlSaxHandler h{};
  h.user_data = &events;
  // A capture-free lambda converts to a plain function pointer; it counts each event through
  // user_data and returns 1.
  auto count = [](XmlSaxHandler* h) {
    ++*static_cast<long*>(h->user_data);
    return 1;
  };
  h.element_start = count;
  h.content = count;
  h.attribute = count;
  h.element_end = count;
  for (auto _ : state) {
    // The event counter is never reset, so it sums events over all iterations.
    if (!xml_sax_parse(doc.data(), doc.size(), &h)) state.SkipWithError("parse failed");
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_XmlReaderOnly)->Unit(benchmark::kMillisecond);

// One text node of N MB: linear when the value buffer grows geometrically.
void BM_XmlOneLargeTextNode(benchmark::State& state) {
  Interp in;
  // state.range(0) is megabytes: Arg(4) gives 4 << 20 = 4,194,304 'x' characters plus the seven
  // bytes of the two tags.
  const std::string doc = "<a>" + std::string(static_cast<size_t>(state.range(0)) << 20, 'x') + "</a>";
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(in.mrb);
    mrb_value exc;
    benchmark::DoNotOptimize(xml_tree_parse(in.mrb, doc.data(), doc.size(), false, &exc));
    mrb_gc_arena_restore(in.mrb, ai);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// Equal bytes-per-second across 1, 4 and 16 MB shows the cost stays linear in the text length.
BENCHMARK(BM_XmlOneLargeTextNode)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_JsonToRuby(benchmark::State& state) {
  Interp in;
  const std::string doc = save_json(4 << 20);
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(in.mrb);
    mrb_value exc;
    // Only a C string is passed, so the parser relies on the terminating NUL rather than
    // doc.size().
    mrb_value v = json_parse_to_ruby(in.mrb, doc.c_str(), &exc);
    benchmark::DoNotOptimize(v);
    if (mrb_nil_p(v)) state.SkipWithError("parse failed");
    mrb_gc_arena_restore(in.mrb, ai);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonToRuby)->Unit(benchmark::kMillisecond);

}  // namespace
