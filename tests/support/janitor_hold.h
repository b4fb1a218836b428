// Keeps every janitor worker busy until released, so the jobs queued
// meanwhile (disk syncs, screenshot saves) stay queued: a test then sees
// what a caller sees before its background work has run.
#pragma once
#include <future>

struct JanitorHold {
  // Queues one waiting job on each worker; false when one was refused.
  bool hold();
  // Lets the waiting jobs end (nothing when none waits).
  void release();
  ~JanitorHold() { release(); }

  std::promise<void> gate;
  bool holding = false;
};
