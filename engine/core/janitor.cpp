#include "engine/core/janitor.h"

#include <algorithm>

int janitor_worker_count_for(int cpu_count) { return std::max(4, std::min(cpu_count, 7)) - 3; }
int janitor_route(int target, int n) {
  if (target == JANITOR_TARGET_MAIN) return JANITOR_TARGET_MAIN;
  if (target == JANITOR_TARGET_LAST) return n;
  if (target >= 1 && target <= n) return target;
  return 0;
}
bool janitor_init() { return janitor_init_for_cpus(SDL_GetCPUCount()); }
bool janitor_init_for_cpus(int) { return true; }
bool janitor_submit(JanitorFunction, void*, int, bool) { return false; }
void janitor_run_main_thread_jobs() {}
int janitor_thread_count() { return 0; }
int janitor_pending(int) { return 0; }
void janitor_shutdown() {}
int janitor_stop_job(void*) { return 0; }
