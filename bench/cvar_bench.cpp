// A cvars file with many names no variable defines yet: each one is kept
// pending until its definition. Sets of N distinct unknown names, then the
// definitions that take them up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/log.h"

namespace {

void BM_PendingNames(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("mod.setting_" + std::to_string(i));
  log_preinit();
  for (auto _ : state) {
    for (const std::string& name : names) cvar_set_by_name(name.c_str(), "1");
    for (int i = 0; i < n; i += 100) cvar_define(names[i].c_str(), CVAR_INT, "d", nullptr, "0");
    state.PauseTiming();
    cvar_shutdown();
    state.ResumeTiming();
  }
  log_shutdown();
}
BENCHMARK(BM_PendingNames)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
