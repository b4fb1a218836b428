// Paces the interpreter's garbage collector from the tick. mruby's incremental
// collector is driven by allocation, and a game that clears an old Array and
// refills it with new objects every tick (an output collection used with <<)
// keeps a mark phase from ever finishing while it allocates: the heap then
// grows without bound. Between ticks nothing allocates, so the pacer finishes
// a running cycle there, within a time budget, and keeps the heap below a
// bound relative to what survived the last full collection by running
// a full collection when the budget alone did not hold it.
#pragma once
#include <mruby.h>

#include <cstddef>
#include <cstdint>

struct GcPace {
  size_t settled_live;        // live objects right after the last forced full collection
  uint64_t full_collections;  // full collections forced by the bound
  uint64_t longest_ns;        // longest time one gc_pace_after_tick took
  uint64_t longest_cpu_ns;    // the same in this thread's CPU time (without preemption)
};

// Objects allowed beyond the settled heap before a full collection is forced:
// live may reach settled * kGcPaceGrowth + kGcPaceSlack.
constexpr size_t kGcPaceGrowth = 3;
constexpr size_t kGcPaceSlack = 200000;
// Time the pacer may spend after a tick finishing a running cycle.
constexpr uint64_t kGcPaceBudgetNs = 2000000;

extern GcPace gc_pace;

void gc_pace_reset(GcPace* pace);

// After a tick, with the tick's GC arena restored: steps a running collection
// until it finishes or budget_ns has passed, then forces a full collection
// when the live count is past the bound. Returns true when it forced one.
bool gc_pace_after_tick(mrb_state* mrb, GcPace* pace, uint64_t budget_ns = kGcPaceBudgetNs);

// The live-object count above which gc_pace_after_tick forces a collection.
size_t gc_pace_bound(const GcPace* pace);
