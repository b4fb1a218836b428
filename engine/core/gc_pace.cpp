// Garbage-collection pacing between ticks (see gc_pace.h). Reads the
// interpreter's collector state (mrb->gc: state, live); depends on SDL's
// performance counter for the budget.
#include <mruby.h>
#include <mruby/gc.h>

#include <SDL.h>
#include <time.h>

#include "engine/core/gc_pace.h"
#include "engine/core/log.h"

GcPace gc_pace;

namespace {

uint64_t elapsed_ns(uint64_t start) {
  uint64_t freq = SDL_GetPerformanceFrequency();
  uint64_t ticks = SDL_GetPerformanceCounter() - start;
  return freq == 1000000000ull ? ticks : static_cast<uint64_t>(static_cast<double>(ticks) * 1e9 / freq);
}

uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

void gc_pace_reset(GcPace* pace) { *pace = GcPace{}; }

size_t gc_pace_bound(const GcPace* pace) { return pace->settled_live * kGcPaceGrowth + kGcPaceSlack; }

bool gc_pace_after_tick(mrb_state* mrb, GcPace* pace, uint64_t budget_ns) {
  mrb_gc* gc = &mrb->gc;
  if (gc->disabled || gc->iterating) return false;
  uint64_t start = SDL_GetPerformanceCounter();
  const uint64_t cpu_start = thread_cpu_ns();
  // In generational mode one call runs a whole minor collection; otherwise,
  // and during a major collection, one call is one step of the cycle.
  while (gc->state != MRB_GC_STATE_ROOT && elapsed_ns(start) < budget_ns) mrb_incremental_gc(mrb);
  bool forced = false;
  if (gc->live > gc_pace_bound(pace)) {
    size_t before = gc->live;
    mrb_full_gc(mrb);
    pace->settled_live = gc->live;
    ++pace->full_collections;
    forced = true;
    log_debugf("Engine", "Full garbage collection: %zu live objects before, %zu after", before, gc->live);
  }
  uint64_t spent = elapsed_ns(start);
  if (spent > pace->longest_ns) pace->longest_ns = spent;
  const uint64_t cpu = thread_cpu_ns() - cpu_start;
  if (cpu > pace->longest_cpu_ns) pace->longest_cpu_ns = cpu;
  return forced;
}
