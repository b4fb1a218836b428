// The simulation thread's fixed-step schedule under a simulated clock, and the
// main loop's start and stop hand-shake.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/app/render_loop.h"
#include "engine/app/sim_thread.h"
#include "engine/core/msgbuf.h"
#include "engine/core/signals.h"
#include "engine/render/render_context.h"
#include "tests/support/render_env.h"

namespace {

// A clock that only moves when read (by `read_cost`) or slept on (exactly).
struct FakeClock {
  uint64_t freq = 10'000'000;
  uint64_t now = 1'000'000'000;
  uint64_t read_cost = 10;  // 1 microsecond at 10 MHz
  int sleeps = 0;
  std::function<void()> on_sleep;

  SimClock clock() {
    return SimClock{[](void* u) { return static_cast<FakeClock*>(u)->freq; },
                    [](void* u) {
                      auto* c = static_cast<FakeClock*>(u);
                      c->now += c->read_cost;
                      return c->now;
                    },
                    [](void* u, uint32_t ms) {
                      auto* c = static_cast<FakeClock*>(u);
                      c->now += ms * (c->freq / 1000);
                      ++c->sleeps;
                      if (c->on_sleep) c->on_sleep();
                    },
                    this};
  }
};

struct TickRecord {
  uint64_t start;
  int sleeps_before;  // sleeps taken since the previous tick began
};

// Runs the loop with a tick that records when it ran, takes `duration(i)`
// counts, calls `during(i)` and stops after `count` ticks.
struct TickHarness {
  FakeClock clock;
  std::vector<TickRecord> ticks;
  int count = 0;
  std::function<uint64_t(int)> duration = [](int) { return uint64_t{0}; };
  std::function<void(int)> during = [](int) {};
  int last_sleeps = 0;

  static int tick(void* user) {
    auto* h = static_cast<TickHarness*>(user);
    int i = static_cast<int>(h->ticks.size());
    h->ticks.push_back({h->clock.now, h->clock.sleeps - h->last_sleeps});
    h->last_sleeps = h->clock.sleeps;
    h->clock.now += h->duration(i);
    h->during(i);
    return static_cast<int>(h->ticks.size()) < h->count ? 1 : 0;
  }

  const SimBacklog* backlog = nullptr;

  void run() {
    SimClock c = clock.clock();
    sim_thread_run(&c, tick, this, backlog);
  }
};

// A render queue `depth` deep (set by the test between ticks) until it has
// been read `deep_reads` times (-1: never taken); the `quit_at`-th read finds
// the quit set.
struct FakeBacklog {
  int32_t depth = 0;
  int deep_reads = -1;
  int quit_at = -1;
  int reads = 0;
  static int32_t read(void* u) {
    auto* b = static_cast<FakeBacklog*>(u);
    if (b->depth == 0) return 0;
    if (++b->reads == b->quit_at) SDL_AtomicSet(&engine_signals.quit_flag, 1);
    if (b->deep_reads >= 0 && b->reads > b->deep_reads) b->depth = 0;
    return b->depth;
  }
};

class SimScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    SDL_AtomicSet(&engine_signals.reset_timing, 0);
    SDL_AtomicSet(&engine_signals.background_paused, 0);
    SDL_AtomicSet(&engine_signals.sim_must_wait, 0);
    SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  }
};

TEST_F(SimScheduler, StepAndMillisecondAreIntegerDivisionsOfTheFrequency) {
  struct Row {
    uint64_t freq, step, ms;
  };
  const Row rows[] = {
      {10'000'000, 166'666, 10'000},
      {1'000'000'000, 16'666'666, 1'000'000},
      {1'000, 16, 1},
  };
  for (const Row& r : rows) {
    SimSchedule s = sim_schedule_start(r.freq, 42);
    EXPECT_EQ(s.step, r.step) << r.freq;
    EXPECT_EQ(s.ms, r.ms) << r.freq;
    EXPECT_EQ(s.next, 42u);
  }
  SimSchedule s = sim_schedule_start(10'000'000, 0);
  for (int i = 0; i < 60; ++i) sim_schedule_after_tick(&s, 0, false);
  EXPECT_EQ(s.next, 9'999'960u);  // the remainders are dropped, never made up
}

TEST_F(SimScheduler, WaitActionSleepsWhileTwoMillisecondsRemainThenSpins) {
  SimSchedule s = sim_schedule_start(10'000'000, 0);
  s.next = 1'000'000;
  struct Row {
    uint64_t now;
    SimWait want;
  };
  const Row rows[] = {
      {1'000'000 - 50'000, SimWait::sleep},
      {1'000'000 - 20'000, SimWait::sleep},  // exactly 2 ms left
      {1'000'000 - 19'999, SimWait::spin},
      {1'000'000 - 1, SimWait::spin},
      {1'000'000, SimWait::run},
      {1'000'000 + 123'456, SimWait::run},
  };
  for (const Row& r : rows) EXPECT_EQ(sim_schedule_wait_action(&s, r.now), r.want) << r.now;

  // Differences are signed: a deadline just past a counter wrap is still ahead.
  s.next = 5;
  EXPECT_EQ(sim_schedule_wait_action(&s, UINT64_MAX - 4), SimWait::spin);
  EXPECT_EQ(sim_schedule_wait_action(&s, 6), SimWait::run);
}

TEST_F(SimScheduler, TicksStartOnAnAbsoluteScheduleWhateverTheyTake) {
  TickHarness h;
  h.count = 30;
  h.duration = [](int i) { return uint64_t(i % 3) * 40'000; };  // 0, 4 or 8 ms
  h.run();
  ASSERT_EQ(h.ticks.size(), 30u);
  const uint64_t t0 = h.ticks[0].start;
  for (size_t k = 1; k < h.ticks.size(); ++k) {
    uint64_t deadline = t0 + k * 166'666;
    EXPECT_GE(h.ticks[k].start, deadline) << k;
    EXPECT_LE(h.ticks[k].start, deadline + 3 * h.clock.read_cost) << k;  // met to within a counter read
    EXPECT_GT(h.ticks[k].sleeps_before, 0) << k;
  }
}

TEST_F(SimScheduler, ALateTickIsFollowedByCatchUpTicksWithoutSleeping) {
  TickHarness h;
  h.count = 14;
  h.duration = [](int i) { return i == 5 ? uint64_t{500'000} : uint64_t{0}; };  // tick 5 takes 50 ms
  h.run();
  ASSERT_EQ(h.ticks.size(), 14u);
  const uint64_t t0 = h.ticks[0].start;
  auto deadline = [&](uint64_t k) { return t0 + k * 166'666; };
  uint64_t late_end = h.ticks[5].start + 500'000;
  // The deadlines of ticks 6 and 7 passed during tick 5: they run back to back.
  for (int k : {6, 7}) {
    EXPECT_EQ(h.ticks[k].sleeps_before, 0) << k;
    EXPECT_LT(h.ticks[k].start - late_end, uint64_t{100}) << k;
    EXPECT_GT(h.ticks[k].start, deadline(k) + 100'000) << k;
  }
  // Tick 8 was due 2 counts before tick 5 ended (3 x 166,666 < 500,000): it
  // runs at once and is on time; from then on every tick sleeps to its deadline.
  EXPECT_EQ(h.ticks[8].sleeps_before, 0);
  EXPECT_LT(h.ticks[8].start - deadline(8), uint64_t{100});
  for (int k = 9; k < 14; ++k) {
    EXPECT_GT(h.ticks[k].sleeps_before, 0) << k;
    EXPECT_GE(h.ticks[k].start, deadline(k)) << k;
    EXPECT_LE(h.ticks[k].start, deadline(k) + 3 * h.clock.read_cost) << k;
  }
}

TEST_F(SimScheduler, AResetAfterABackgroundPauseRestartsFromTheCurrentTime) {
  TickHarness h;
  h.count = 8;
  uint64_t resume = 0;
  h.during = [&](int i) {
    if (i == 3) {
      // The application spent 5 s in the background and the frame saw it return.
      h.clock.now += 50'000'000;
      resume = h.clock.now;
      SDL_AtomicSet(&engine_signals.reset_timing, 1);
    }
  };
  h.run();
  ASSERT_EQ(h.ticks.size(), 8u);
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.reset_timing), 0);
  // No backlog of 300 missed ticks: the first tick after the reset runs at
  // once (its deadline lies 1 ms in the past), the next ones one step apart.
  EXPECT_EQ(h.ticks[4].sleeps_before, 0);
  EXPECT_LT(h.ticks[4].start - resume, uint64_t{100});
  const uint64_t restarted = h.ticks[4].start - 10'000;  // counter at the reset minus 1 ms
  for (int k = 5; k < 8; ++k) {
    uint64_t deadline = restarted + (k - 4) * 166'666;
    EXPECT_GE(h.ticks[k].start, deadline - 50) << k;
    EXPECT_LE(h.ticks[k].start, deadline + 50) << k;
    EXPECT_GT(h.ticks[k].sleeps_before, 0) << k;
  }
}

TEST_F(SimScheduler, ADeepRenderQueueHoldsTheTickBackAtMostAQuarterSecond) {
  struct Case {
    const char* what;
    int32_t depth;
    int deep_reads;
    int quit_at;
    uint64_t late_ms;  // tick 1 after its deadline, or the loop's end when tick 1 never ran
    size_t ticks;
  } cases[] = {
      {"shallow", SIM_BACKLOG_DEPTH - 1, -1, -1, 0, 3},
      {"taken after 5 ms", SIM_BACKLOG_DEPTH, 5, -1, 5, 3},
      {"never taken", 40, -1, -1, SIM_BACKLOG_MAX_WAIT_MS, 3},
      // The quit ends the wait at once (two 1 ms sleeps in), not at its bound.
      {"quit while waiting", 40, -1, 3, 2, 1},
      // A quit already set when the wait begins: no wait at all.
      {"quit as the wait begins", 40, -1, 1, 0, 2},
  };
  for (const Case& c : cases) {
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    FakeBacklog backlog;
    backlog.deep_reads = c.deep_reads;
    backlog.quit_at = c.quit_at;
    const SimBacklog hook = {FakeBacklog::read, &backlog};
    TickHarness h;
    h.count = 3;
    h.backlog = &hook;
    h.during = [&](int i) { backlog.depth = i == 0 ? c.depth : 0; };  // the frame catches up after tick 1
    h.run();
    ASSERT_EQ(h.ticks.size(), c.ticks) << c.what;
    const uint64_t deadline1 = h.ticks[0].start + 166'666;
    // Simulated time: when tick 1 began, or when the loop ended without it.
    const uint64_t late = (c.ticks > 1 ? h.ticks[1].start : h.clock.now) - deadline1;
    EXPECT_GE(late + 50, c.late_ms * 10'000) << c.what;
    EXPECT_LE(late, c.late_ms * 10'000 + 50) << c.what;
    if (c.ticks < 3) continue;
    // The schedule goes on from the held tick: no catch-up tick follows it.
    EXPECT_GE(h.ticks[2].start - h.ticks[1].start, uint64_t{166'666} - 50) << c.what;
    EXPECT_LE(h.ticks[2].start - h.ticks[1].start, uint64_t{166'666} + 50) << c.what;
  }
  SDL_AtomicSet(&engine_signals.quit_flag, 0);
}

TEST_F(SimScheduler, TheFirstTickWaitsForAFrameOfTheRunningLoop) {
  SDL_AtomicSet(&engine_signals.sim_must_wait, 1);
  SDL_AtomicSet(&engine_signals.renderer_ready, 1);  // left over from the frame before the thread
  TickHarness h;
  h.count = 2;
  h.clock.on_sleep = [&] {
    // The main loop's next frame arrives while the thread sleeps for the third time.
    if (h.clock.sleeps == 3) SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  };
  h.run();
  ASSERT_EQ(h.ticks.size(), 2u);
  EXPECT_EQ(h.ticks[0].sleeps_before, 4);  // three waiting for the frame, one after it
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.sim_must_wait), 0);
  EXPECT_EQ(h.ticks[1].sleeps_before, h.clock.sleeps - 4);
}

TEST_F(SimScheduler, QuitEndsTheLoop) {
  {
    TickHarness h;
    h.count = 1;  // the very first tick returns 0
    h.run();
    EXPECT_EQ(h.ticks.size(), 1u);
    EXPECT_EQ(SDL_AtomicGet(&engine_signals.quit_flag), 1);
  }
  {
    TickHarness h;
    h.count = 100;
    h.run();  // quit_flag is still set: no tick runs
    EXPECT_TRUE(h.ticks.empty());
    EXPECT_EQ(SDL_AtomicGet(&engine_signals.quit_flag), 1);
  }
}

// The main loop with a frame that only counts and the real simulation loop
// over a tick that stops at once.
int frames_drawn = 0;
int frame_counting(RenderContext*) {
  ++frames_drawn;
  SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  SDL_Delay(1);
  return 0;
}
int ticks_run = 0;
int tick_stops(void*) {
  ++ticks_run;
  return 0;
}
int sim_body_stops_at_once(void*) { return sim_thread_run(sim_clock_sdl(), tick_stops, nullptr); }

TEST(MainLoopScheduler, ATickThatStopsAtOnceStillEndsInOrder) {
  ASSERT_TRUE(msgbuf_pool_init());
  signals_reset_for_startup();
  SDL_AtomicSet(&engine_signals.quit_flag, 1);  // cleared by the loop itself
  RenderContext* ctx = render_env_create();
  ASSERT_NE(ctx, nullptr);
  ctx->kept_buffer = msgbuf_acquire();
  ASSERT_NE(ctx->kept_buffer, nullptr);

  RenderLoopHooks hooks = {frame_counting, sim_body_stops_at_once};
  ASSERT_TRUE(render_loop_drive(ctx, &hooks));
  EXPECT_EQ(ticks_run, 1);
  EXPECT_GE(frames_drawn, 3);  // before the thread, at least one while it waits, the last one
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.quit_flag), 1);
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.sim_must_wait), 0);
  EXPECT_EQ(ctx->kept_buffer, nullptr);

  render_env_destroy(ctx);
  msgbuf_pool_destroy();
}

}  // namespace
