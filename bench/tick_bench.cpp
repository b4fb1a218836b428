// The framework's cost per tick: __sdl_tick__ driving an empty game tick
// (every call is a full simulation step), and the native tick around it.
#include <mruby.h>

#include <benchmark/benchmark.h>
#include <physfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/app/rt_host.h"
#include "engine/app/sim_tick.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/rt_call.h"
#include "engine/core/vfs.h"
#include "engine/render/render_context.h"

namespace {

struct Host {
  Host() {
    char tmpl[] = "/tmp/qbk-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/app");
    FILE* f = std::fopen((dir + "/app/main.rb").c_str(), "wb");
    // QBK_TICK_BENCH_MAIN names a main.rb to step instead of the empty tick
    // (one that replaces a framework method with an empty one shows its cost).
    const char* main_rb = std::getenv("QBK_TICK_BENCH_MAIN");
    FILE* src = main_rb ? std::fopen(main_rb, "rb") : nullptr;
    if (src) {
      char chunk[4096];
      for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, src)) > 0;) std::fwrite(chunk, 1, n, f);
      std::fclose(src);
    } else {
      std::fputs("def tick args; end\n", f);
    }
    std::fclose(f);
    log_preinit();
    msgbuf_pool_init();
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(dir.c_str(), nullptr, 0);
    PHYSFS_setWriteDir(dir.c_str());
    ctx = render_context_create(1, 0);
    render_context_active = ctx;
    rt_boot(ctx, "quillbrook", "quillbrook ", dir.c_str(), dir.c_str());
    for (int i = 0; i < 10; ++i) step();  // loads app/main.rb and boots the game
  }
  ~Host() {
    render_context_active = nullptr;
    render_context_destroy(ctx);
    PHYSFS_deinit();
    msgbuf_pool_destroy();
    log_shutdown();
    std::filesystem::remove_all(dir);
  }
  void step() {
    ms += 17;
    mrb_value arg = mrb_int_value(rt_bridge.interpreter, ms);
    int ai = mrb_gc_arena_save(rt_bridge.interpreter);
    rt_call(rt_bridge.interpreter, rt_bridge.runtime, rt_sdl_tick_sym, 1, &arg);
    mrb_gc_arena_restore(rt_bridge.interpreter, ai);
    log_free_entries(log_take_pending());
  }

  std::string dir;
  RenderContext* ctx = nullptr;
  int64_t ms = 1000;
};

void BM_FrameworkTickEmptyGame(benchmark::State& state) {
  Host host;
  for (auto _ : state) host.step();
  state.SetLabel("one __sdl_tick__ that runs a simulation step");
}
BENCHMARK(BM_FrameworkTickEmptyGame)->Unit(benchmark::kMicrosecond);

void BM_NativeTick(benchmark::State& state) {
  Host host;
  for (auto _ : state) {
    sim_tick();
    while (MessageBuffer* b = msgqueue_pop(host.ctx->render_queue)) msgbuf_release(b);
  }
  state.SetLabel("sim_tick; most calls fall inside the 16 ms guard");
}
BENCHMARK(BM_NativeTick)->Unit(benchmark::kMicrosecond);

}  // namespace

// QBK_TICK_BENCH_STEPS=N runs N framework steps and exits before any
// benchmark, for instruction counts: the difference between two counts under
// callgrind, divided by the difference in N, is one step's cost.
static const int steps_only = [] {
  const char* n = std::getenv("QBK_TICK_BENCH_STEPS");
  if (!n) return 0;
  {
    Host host;
    for (long i = std::atol(n); i > 0; --i) host.step();
  }
  std::exit(0);
}();
