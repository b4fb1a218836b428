// The simulation thread and its fixed-step schedule.
#include "engine/app/sim_thread.h"

#include <SDL.h>

#include "engine/app/sim_tick.h"
#include "engine/core/msgqueue.h"
#include "engine/core/pacing_trace.h"
#include "engine/core/signals.h"
#include "engine/render/render_context.h"

SimSchedule sim_schedule_start(uint64_t frequency, uint64_t now) {
  SimSchedule s;
  s.step = frequency / 60;
  s.ms = frequency / 1000;
  s.next = now;
  return s;
}

void sim_schedule_after_tick(SimSchedule* s, uint64_t now, bool reset_timing) {
  if (reset_timing) {
    s->next = now - s->ms;
  } else {
    s->next += s->step;
  }
}

SimWait sim_schedule_wait_action(const SimSchedule* s, uint64_t now) {
  // All differences are signed, so a counter past the deadline reads negative.
  int64_t remaining = static_cast<int64_t>(s->next - now);
  if (remaining <= 0) return SimWait::run;
  if (static_cast<int64_t>((s->next - s->ms) - now) >= static_cast<int64_t>(s->ms)) return SimWait::sleep;
  return SimWait::spin;
}

int sim_schedule_wait(const SimSchedule* s, const SimClock* clock) {
  int sleeps = 0;
  for (;;) {
    switch (sim_schedule_wait_action(s, clock->counter(clock->user))) {
      case SimWait::run:
        return sleeps;
      case SimWait::sleep:
        clock->sleep_ms(clock->user, 1);
        ++sleeps;
        break;
      case SimWait::spin:
        break;
    }
  }
}

int sim_backlog_wait(const SimBacklog* backlog, const SimClock* clock) {
  int sleeps = 0;
  while (sleeps < SIM_BACKLOG_MAX_WAIT_MS && backlog->depth(backlog->user) >= SIM_BACKLOG_DEPTH &&
         SDL_AtomicGet(&engine_signals.quit_flag) == 0) {
    clock->sleep_ms(clock->user, 1);
    ++sleeps;
  }
  return sleeps;
}

int sim_thread_run(const SimClock* clock, int (*tick)(void*), void* tick_user, const SimBacklog* backlog) {
  SimSchedule schedule = sim_schedule_start(clock->frequency(clock->user), clock->counter(clock->user));
  for (;;) {
    if (SDL_AtomicGet(&engine_signals.quit_flag)) {
      SDL_AtomicSet(&engine_signals.quit_flag, 1);
      return 0;
    }
    if (SDL_AtomicGet(&engine_signals.sim_must_wait) == 1) {
      // Wait once for a frame of the running main loop, so the first tick
      // follows a frame that drew the start-up buffer.
      SDL_AtomicSet(&engine_signals.renderer_ready, 0);
      while (SDL_AtomicGet(&engine_signals.renderer_ready) == 0) clock->sleep_ms(clock->user, 1);
      SDL_AtomicSet(&engine_signals.sim_must_wait, 0);
      clock->sleep_ms(clock->user, 1);
    }
    if (backlog && sim_backlog_wait(backlog, clock) > 0) {
      if (SDL_AtomicGet(&engine_signals.quit_flag)) continue;
      schedule.next = clock->counter(clock->user);  // this tick is on time; the next one a step later
    }
    pacing_trace_tick(clock->counter(clock->user));
    if (tick(tick_user) == 0) {
      SDL_AtomicSet(&engine_signals.quit_flag, 1);
      return 0;
    }
    bool reset = SDL_AtomicGet(&engine_signals.reset_timing) != 0;
    sim_schedule_after_tick(&schedule, clock->counter(clock->user), reset);
    if (reset) SDL_AtomicSet(&engine_signals.reset_timing, 0);
    sim_schedule_wait(&schedule, clock);
  }
}

static uint64_t sdl_frequency(void*) { return SDL_GetPerformanceFrequency(); }
static uint64_t sdl_counter(void*) { return SDL_GetPerformanceCounter(); }
static void sdl_sleep(void*, uint32_t ms) { SDL_Delay(ms); }

const SimClock* sim_clock_sdl() {
  static const SimClock clock = {sdl_frequency, sdl_counter, sdl_sleep, nullptr};
  return &clock;
}

static int run_sim_tick(void*) { return sim_tick(); }

static int32_t render_backlog(void* ctx) {
  return msgqueue_count(static_cast<RenderContext*>(ctx)->render_queue);
}

int sim_thread_main(void* render_context) {
  // Usually refused without privileges; the schedule works either way.
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
  const SimBacklog backlog = {render_backlog, render_context};
  return sim_thread_run(sim_clock_sdl(), run_sim_tick, nullptr, render_context ? &backlog : nullptr);
}
