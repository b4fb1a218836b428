/*
 * Blocks every janitor worker on one shared future until release(), so tests control when queued
 * work may run. Each job frees its own heap copy of the future.
 */
#include "tests/support/janitor_hold.h"

#include "engine/core/janitor.h"

static int wait_job(void* argument) {
  auto* opened = static_cast<std::shared_future<void>*>(argument);
  opened->wait();
  delete opened;
  return 0;
}

bool JanitorHold::hold() {
  // Any earlier hold is released before its promise is replaced, so no worker keeps waiting on it.
  release();
  gate = std::promise<void>();
  const std::shared_future<void> opened = gate.get_future().share();
  holding = true;
  for (int w = 1; w <= janitor_thread_count(); ++w) {
    auto* copy = new std::shared_future<void>(opened);
    // If submission fails, workers already blocked stay held until release(). holding is already
    // true, so release() will free them.
    if (!janitor_submit(wait_job, copy, w, false)) {
      delete copy;
      return false;
    }
  }
  return true;
}

void JanitorHold::release() {
  // A promise's value can be set only once, and holding prevents a second set_value.
  if (holding) gate.set_value();
  holding = false;
}
