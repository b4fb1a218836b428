// Logging throughput: what a logging thread pays to queue a line, and how
// many queued lines per second the writer moves from the queue into the log
// file (terminal output off). Reports lines per second; nothing gates on them.
#include <benchmark/benchmark.h>
#include <physfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"

namespace {

constexpr int kBatch = 1000;

// A temporary write directory with logs/, PhysicsFS over it, and logging
// started with the file as the only output.
struct LogBenchEnv {
  std::string dir;
  bool ok = false;

  LogBenchEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbk-log-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    std::filesystem::create_directories(dir + "/logs");
    if (!PHYSFS_setAllocator(&vfs_physfs_allocator) || !PHYSFS_init(nullptr) || !PHYSFS_setWriteDir(dir.c_str()))
      return;
    log_preinit();
    cvar_set_by_name("log.stdout", "false");
    cvar_set_by_name("log.level", "info");
    ok = log_startup();
    LogEntry* banner = log_take_pending();
    log_write_entries(banner);
    log_free_entries(banner);
  }
  ~LogBenchEnv() {
    log_shutdown();
    cvar_shutdown();
    if (PHYSFS_isInit()) PHYSFS_deinit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_LogQueueLine(benchmark::State& state) {
  LogBenchEnv env;
  if (!env.ok) {
    state.SkipWithError("logging could not start");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    log_infof("Bench", "player %d moved to %d,%d with %s", n, n * 3, n * 7, "a typical message");
    if (++n == kBatch) {
      state.PauseTiming();
      log_free_entries(log_take_pending());
      n = 0;
      state.ResumeTiming();
    }
  }
  log_free_entries(log_take_pending());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines queued per second");
}
BENCHMARK(BM_LogQueueLine);

void BM_LogWriteBatchToFile(benchmark::State& state) {
  LogBenchEnv env;
  if (!env.ok) {
    state.SkipWithError("logging could not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i)
      log_infof("Bench", "player %d moved to %d,%d with %s", i, i * 3, i * 7, "a typical message");
    LogEntry* batch = log_take_pending();
    state.ResumeTiming();
    log_publish_job(batch);  // what the last janitor worker runs: write, then free
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel("lines written to the file per second");
}
BENCHMARK(BM_LogWriteBatchToFile)->Unit(benchmark::kMicrosecond);

void BM_LogQueueThenWrite(benchmark::State& state) {
  LogBenchEnv env;
  if (!env.ok) {
    state.SkipWithError("logging could not start");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      log_infof("Bench", "player %d moved to %d,%d with %s", i, i * 3, i * 7, "a typical message");
    log_publish_job(log_take_pending());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel("lines from the queue into the file per second");
}
BENCHMARK(BM_LogQueueThenWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
