// Library-extension natives against their plain-Ruby or brute-force
// equivalents: fixed Hash getter vs h[:x], find_all_intersect_rect vs a Ruby
// select, find_collisions vs an all-pairs loop (and the quadtree against
// all pairs on the same extracted rects), Fn.map / Array.map vs Array#map.
// After the usual table it prints the ratios of each pair from this run.
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/irep.h>
#include <mruby/array.h>
#include <mruby/hash.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/ruby_ext/geom.h"
#include "engine/ruby_ext/ruby_ext.h"

// Bytecode image that mrb_load_irep runs in each Vm before the natives are registered.
extern "C" const uint8_t qbk_framework_image[];

namespace {

// Ruby helpers called by name through Vm::call. bench_empty runs the same while loop without the
// read, so main can subtract its time. bench_rects is a linear congruential generator mod 2^31
// driven by the caller's seed: x falls in 0..1279 and y in 0..719, so w = 8 + x % 24 and h = 8 + y
// % 24 fall in 8..31. bench_select skips the query itself by identity, not by equality.
constexpr const char* kRubySide = R"RB(
  def bench_getter(h, n); i = 0; while i < n; h.x; i += 1; end; end
  def bench_index(h, n); i = 0; while i < n; h[:x]; i += 1; end; end
  def bench_empty(h, n); i = 0; while i < n; i += 1; end; end
  def bench_rects(n, seed)
    s = seed
    Array.new(n) do
      s = (s * 1103515245 + 12345) % 2147483648; x = (s >> 8) % 1280
      s = (s * 1103515245 + 12345) % 2147483648; y = (s >> 8) % 720
      { x: x, y: y, w: 8 + x % 24, h: 8 + y % 24 }
    end
  end
  def bench_find_all(q, rects); QBK::Geometry.find_all_intersect_rect(q, rects); end
  def bench_select(q, rects); rects.select { |r| !r.equal?(q) && q.intersect_rect?(r) }; end
  def bench_collisions(rects); QBK::Geometry.find_collisions(rects); end
  def bench_fn_map(a); Fn.map(a) { |x| x + 1 }; end
  def bench_array_map(a); Array.map(a) { |x| x + 1 }; end
  def bench_ruby_map(a); a.map { |x| x + 1 }; end
)RB";

// The one interpreter behind every Ruby benchmark here, reached through vm().
struct Vm {
  mrb_state* mrb = nullptr;
  Vm() {
    mrb = mrb_open();
    mrb_load_irep(mrb, qbk_framework_image);
    mrb_bool err = FALSE;
    // The registrations and the helper load run under mrb_protect_error, so a raise during boot
    // sets err instead of unwinding out of the constructor.
    mrb_protect_error(
        mrb,
        [](mrb_state* m, void*) {
          arrayext_register_fn(m);
          geom_register(m);
          matrix_register(m);
          arrayext_register_array(m);
          hashattr_register(m);
          arrayext_register_enumerable(m);
          mrb_load_string(m, kRubySide);
          return mrb_nil_value();
        },
        nullptr, &err);
    // A failed boot only prints a message; the benchmarks still run and fail inside their own
    // calls.
    if (err || mrb->exc) std::fprintf(stderr, "boot failed\n");
  }
  ~Vm() { mrb_close(mrb); }
  mrb_value eval(const char* code) { return mrb_load_string(mrb, code); }
  // Calls a top-level method on main; the initializer_list's storage serves as the argv array.
  mrb_value call(const char* name, std::initializer_list<mrb_value> args) {
    return mrb_funcall_argv(mrb, mrb_top_self(mrb), mrb_intern_cstr(mrb, name), args.size(), args.begin());
  }
};

// A function-local static, so boot cost is paid on first use outside any timed loop, and later
// benchmarks share the same heap and symbols.
Vm& vm() {
  static Vm v;
  return v;
}

// ---- Hash getter ----------------------------------------------------------------

constexpr int kGetterLoop = 10000;

// h is registered with the GC so it survives collections across iterations. Each iteration's arena
// save and restore drops the temporaries the call leaves behind, keeping the arena from growing
// with the iteration count. Items are counted as individual reads: iterations times 10,000.
void hash_loop(benchmark::State& state, const char* fn) {
  Vm& v = vm();
  mrb_value h = v.eval("{x: 1, y: 2, w: 3, h: 4}");
  mrb_gc_register(v.mrb, h);
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(v.mrb);
    v.call(fn, {h, mrb_fixnum_value(kGetterLoop)});
    mrb_gc_arena_restore(v.mrb, ai);
  }
  mrb_gc_unregister(v.mrb, h);
  state.SetItemsProcessed(state.iterations() * kGetterLoop);
}
void BM_HashGetter(benchmark::State& s) { hash_loop(s, "bench_getter"); }
void BM_HashIndex(benchmark::State& s) { hash_loop(s, "bench_index"); }
void BM_HashLoopOnly(benchmark::State& s) { hash_loop(s, "bench_empty"); }
BENCHMARK(BM_HashGetter);
BENCHMARK(BM_HashIndex);
BENCHMARK(BM_HashLoopOnly);

// ---- rect searches -------------------------------------------------------------------

mrb_value rects_of(Vm& v, int64_t n) {
  // A fixed seed of 42 gives every benchmark with the same n the same rects; the array stays
  // registered until the caller unregisters it.
  mrb_value r = v.call("bench_rects", {mrb_fixnum_value(n), mrb_fixnum_value(42)});
  mrb_gc_register(v.mrb, r);
  return r;
}

// q is a fresh Hash covering 600..680 by 300..380 and is not an element of rects, so
// bench_select's identity check never drops a candidate.
void find_loop(benchmark::State& state, const char* fn) {
  Vm& v = vm();
  mrb_value rects = rects_of(v, state.range(0));
  mrb_value q = v.eval("{x: 600, y: 300, w: 80, h: 80}");
  mrb_gc_register(v.mrb, q);
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(v.mrb);
    benchmark::DoNotOptimize(v.call(fn, {q, rects}));
    mrb_gc_arena_restore(v.mrb, ai);
  }
  mrb_gc_unregister(v.mrb, q);
  mrb_gc_unregister(v.mrb, rects);
}
void BM_FindAllIntersectRect(benchmark::State& s) { find_loop(s, "bench_find_all"); }
void BM_RubySelectIntersect(benchmark::State& s) { find_loop(s, "bench_select"); }
BENCHMARK(BM_FindAllIntersectRect)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RubySelectIntersect)->Arg(1000)->Arg(10000);

// find_collisions against an all-pairs loop over the same rects, read the
// same way (x, y, w, h by method call) and answered with the first partner.
void BM_FindCollisions(benchmark::State& state) {
  Vm& v = vm();
  mrb_value rects = rects_of(v, state.range(0));
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(v.mrb);
    benchmark::DoNotOptimize(v.call("bench_collisions", {rects}));
    mrb_gc_arena_restore(v.mrb, ai);
  }
  // Balances the registration made in rects_of.
  mrb_gc_unregister(v.mrb, rects);
}

void BM_AllPairsCollisions(benchmark::State& state) {
  Vm& v = vm();
  mrb_value rects = rects_of(v, state.range(0));
  // The four accessor symbols are interned once, outside the timed loop.
  mrb_sym xs = mrb_intern_lit(v.mrb, "x"), ys = mrb_intern_lit(v.mrb, "y"), ws = mrb_intern_lit(v.mrb, "w"),
          hs = mrb_intern_lit(v.mrb, "h");
  // Reused across iterations; clear() keeps its capacity, so after the first pass only the reads
  // and tests are timed.
  std::vector<GeomRect> list;
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(v.mrb);
    list.clear();
    for (mrb_int i = 0; i < RARRAY_LEN(rects); i++) {
      mrb_value e = mrb_ary_entry(rects, i);
      GeomRect r;
      r.x = float(mrb_integer(mrb_funcall_argv(v.mrb, e, xs, 0, nullptr)));
      r.y = float(mrb_integer(mrb_funcall_argv(v.mrb, e, ys, 0, nullptr)));
      r.w = float(mrb_integer(mrb_funcall_argv(v.mrb, e, ws, 0, nullptr)));
      r.h = float(mrb_integer(mrb_funcall_argv(v.mrb, e, hs, 0, nullptr)));
      // ident is the array index, tying each extracted rect back to its Ruby element.
      r.ident = uint64_t(i);
      list.push_back(r);
    }
    // Maps rect i to the first j, in index order, that it touches; the Hash lives in the arena and
    // is released at the restore.
    mrb_value result = mrb_hash_new(v.mrb);
    for (size_t i = 0; i < list.size(); i++) {
      for (size_t j = 0; j < list.size(); j++) {
        // Worst case is n*(n-1) tests: 10,000 rects give up to about 10^8 calls.
        if (i != j && geom_rects_touch(list[j], list[i])) {
          mrb_hash_set(v.mrb, result, mrb_ary_entry(rects, static_cast<mrb_int>(i)), mrb_ary_entry(rects, static_cast<mrb_int>(j)));
          break;
        }
      }
    }
    benchmark::DoNotOptimize(result);
    mrb_gc_arena_restore(v.mrb, ai);
  }
  mrb_gc_unregister(v.mrb, rects);
}
BENCHMARK(BM_FindCollisions)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000);
BENCHMARK(BM_AllPairsCollisions)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000);

// The same comparison with no Ruby at all: quadtree build + first-match
// queries against the all-pairs loop on extracted rects.
std::vector<GeomRect> plain_rects(int64_t n) {
  // Same coordinate and size ranges as bench_rects, but a different generator, so these rects
  // differ from the Ruby ones.
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> px(0, 1279), py(0, 719), sz(8, 31);
  std::vector<GeomRect> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); i++) out[i] = {float(px(gen)), float(py(gen)), float(sz(gen)), float(sz(gen)), i};
  return out;
}

// The tree is rebuilt each iteration so that build cost is part of every timing. The found indices
// are summed only to keep the queries live.
void BM_QuadtreeOnly(benchmark::State& state) {
  std::vector<GeomRect> rects = plain_rects(state.range(0));
  GeomQuadTree tree;
  for (auto _ : state) {
    geom_quadtree_build(&tree, rects.data(), rects.size());
    int64_t sum = 0;
    for (const GeomRect& r : rects) sum += geom_quadtree_find_first(tree, rects.data(), r);
    benchmark::DoNotOptimize(sum);
  }
}
// The loop of BM_AllPairsCollisions with the Ruby reads and the Hash removed, giving the same
// first-partner answer per rect.
void BM_AllPairsOnly(benchmark::State& state) {
  std::vector<GeomRect> rects = plain_rects(state.range(0));
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < rects.size(); i++) {
      for (size_t j = 0; j < rects.size(); j++) {
        if (i != j && geom_rects_touch(rects[j], rects[i])) {
          sum += int64_t(j);
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_QuadtreeOnly)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000);
BENCHMARK(BM_AllPairsOnly)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000);

// ---- map -----------------------------------------------------------------------------

void map_loop(benchmark::State& state, const char* fn) {
  Vm& v = vm();
  mrb_value a = v.eval("(0...1000).to_a");
  mrb_gc_register(v.mrb, a);
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(v.mrb);
    benchmark::DoNotOptimize(v.call(fn, {a}));
    mrb_gc_arena_restore(v.mrb, ai);
  }
  mrb_gc_unregister(v.mrb, a);
}
void BM_FnMap(benchmark::State& s) { map_loop(s, "bench_fn_map"); }
void BM_ArrayMap(benchmark::State& s) { map_loop(s, "bench_array_map"); }
void BM_RubyMap(benchmark::State& s) { map_loop(s, "bench_ruby_map"); }
BENCHMARK(BM_FnMap);
BENCHMARK(BM_ArrayMap);
BENCHMARK(BM_RubyMap);

// ---- ratios ----------------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Adjusted real time per run name, such as "BM_FindCollisions/1000". A later run with the same
  // name overwrites the earlier one. All runs here use the default time unit, so the divided
  // values share one unit.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Recorded before forwarding, so the console table prints unchanged.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

void ratio(RatioReporter& rep, const char* label, const std::string& a, const std::string& b) {
  // A pair with either side filtered out of the run prints nothing. For example, 50 against 200
  // prints 0.25x.
  if (!rep.ns.count(a) || !rep.ns.count(b)) return;
  std::printf("  %-58s %8.2fx\n", label, rep.ns[a] / rep.ns[b]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  // The reporter collects every run's time; the ratios below are printed only after all benchmarks
  // finish.
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nRatios (first / second; below 1 means the first is faster):\n");
  ratio(rep, "h.x / h[:x]", "BM_HashGetter", "BM_HashIndex");
  // Subtracting the empty loop compares only the reads. With getter 300, index 500 and loop 100,
  // this prints 200 / 400 = 0.50x where the plain ratio is 0.60x.
  if (rep.ns.count("BM_HashLoopOnly") && rep.ns.count("BM_HashGetter") && rep.ns.count("BM_HashIndex")) {
    double loop = rep.ns["BM_HashLoopOnly"];
    std::printf("  %-58s %8.2fx\n", "h.x / h[:x], loop overhead removed",
                (rep.ns["BM_HashGetter"] - loop) / (rep.ns["BM_HashIndex"] - loop));
  }
  // Names match the registered form name/arg, as in "BM_FindAllIntersectRect/1000".
  for (const char* n : {"1000", "10000"}) {
    std::string label = std::string("find_all_intersect_rect / Ruby select, ") + n + " rects";
    ratio(rep, label.c_str(), std::string("BM_FindAllIntersectRect/") + n, std::string("BM_RubySelectIntersect/") + n);
  }
  for (const char* n : {"100", "1000", "5000", "10000"}) {
    std::string label = std::string("find_collisions / all-pairs (Ruby reads), ") + n + " rects";
    ratio(rep, label.c_str(), std::string("BM_FindCollisions/") + n, std::string("BM_AllPairsCollisions/") + n);
  }
  for (const char* n : {"10", "30", "100", "300", "1000", "5000", "10000"}) {
    std::string label = std::string("quadtree / all-pairs (no Ruby), ") + n + " rects";
    ratio(rep, label.c_str(), std::string("BM_QuadtreeOnly/") + n, std::string("BM_AllPairsOnly/") + n);
  }
  ratio(rep, "Fn.map / Array#map (1000 elements)", "BM_FnMap", "BM_RubyMap");
  ratio(rep, "Array.map / Array#map (1000 elements)", "BM_ArrayMap", "BM_RubyMap");
  benchmark::Shutdown();
  return 0;
}
