// The simulation thread: calls the tick sixty times a second on an absolute
// schedule measured with the performance counter. Each deadline is the last
// one plus one step, so the rate does not drift with the time ticks take;
// late ticks are caught up back to back; a return to the foreground restarts
// the schedule from the current time. The schedule is a pure function of the
// clock it is given, so it runs under a simulated clock in tests.
// Depends on: signals, the tick (sim_tick).
#pragma once
#include <cstdint>

// The time source of the loop: SDL's performance counter and SDL_Delay in the
// engine, a simulated clock in tests.
struct SimClock {
  uint64_t (*frequency)(void* user);
  uint64_t (*counter)(void* user);
  void (*sleep_ms)(void* user, uint32_t ms);
  void* user;
};

// The deadline state of the tick schedule, in counter units.
struct SimSchedule {
  uint64_t step;  // frequency / 60
  uint64_t ms;    // frequency / 1000
  uint64_t next;  // the deadline of the next tick
};

// What the waiting loop does at a given counter value.
enum class SimWait {
  run,    // the deadline has passed: run the tick
  sleep,  // at least 2 ms remain: sleep 1 ms
  spin,   // less remains: read the counter again
};

SimSchedule sim_schedule_start(uint64_t frequency, uint64_t now);
// The deadline after a tick: one step later, or 1 ms in the past of `now`
// when the timing is reset.
void sim_schedule_after_tick(SimSchedule* schedule, uint64_t now, bool reset_timing);
SimWait sim_schedule_wait_action(const SimSchedule* schedule, uint64_t now);
// Sleeps 1 ms at a time and then spins on the clock until the deadline.
// Returns the number of 1 ms sleeps taken.
int sim_schedule_wait(const SimSchedule* schedule, const SimClock* clock);

// The renderer's backlog: command buffers handed over and not yet taken by a
// frame. When it is SIM_BACKLOG_DEPTH or deeper the simulation waits for the
// frame, 1 ms at a time, at most SIM_BACKLOG_MAX_WAIT_MS before each tick (so a
// main thread that stops taking buffers slows the ticks down instead of
// piling up buffers, and cannot stop the simulation for good). After such a
// wait the schedule restarts from that tick: no catch-up ticks refill the
// queue at once.
struct SimBacklog {
  int32_t (*depth)(void* user);
  void* user;
};
constexpr int32_t SIM_BACKLOG_DEPTH = 30;  // half a second of ticks
constexpr int SIM_BACKLOG_MAX_WAIT_MS = 250;
// The backlog wait alone: returns the 1 ms sleeps taken; ends early when
// quit_flag is set.
int sim_backlog_wait(const SimBacklog* backlog, const SimClock* clock);

// The loop of the simulation thread with its tick and clock given: the
// one-time wait for the renderer, the backlog wait (when `backlog` is given),
// the tick, the schedule; ends when the tick returns 0 (setting quit_flag) or
// when quit_flag is found set. Returns 0.
int sim_thread_run(const SimClock* clock, int (*tick)(void* user), void* tick_user,
                   const SimBacklog* backlog = nullptr);

// The clock over SDL's performance counter and SDL_Delay.
const SimClock* sim_clock_sdl();

// The body of the thread "simulation" (argument: the render context).
int sim_thread_main(void* render_context);
