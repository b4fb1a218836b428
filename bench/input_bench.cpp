// Input cost per tick: the native tick (every call a full simulation step of
// an empty game) with no input and no devices, with ten keys held, and with a
// burst of 64 events in one tick. The input cost is the difference to the
// first figure.
#include <mruby.h>
#include <mruby/compile.h>

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <physfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/app/rt_host.h"
#include "engine/app/sim_tick.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/rt_call.h"
#include "engine/core/vfs.h"
#include "engine/render/render_context.h"

namespace {

// Sets up a throwaway game whose tick does nothing, then starts logging, the message buffer pool,
// the janitor, PhysicsFS over the game directory, a render context and the runtime, in that order;
// the destructor takes them down roughly in reverse.
struct Host {
  Host() {
    // mkdtemp fills in the XXXXXX of tmpl in place, and dir copies the resulting path.
    char tmpl[] = "/tmp/qbk-input-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/app");
    FILE* f = std::fopen((dir + "/app/main.rb").c_str(), "wb");
    std::fputs("def tick args; end\n", f);
    std::fclose(f);
    log_preinit();
    msgbuf_pool_init();
    janitor_init_for_cpus(4);
    // PhysicsFS takes a custom allocator only before PHYSFS_init, so this order is required.
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(dir.c_str(), nullptr, 0);
    PHYSFS_setWriteDir(dir.c_str());
    ctx = render_context_create(1, 0);
    // The context is made active before rt_boot, which receives it too.
    render_context_active = ctx;
    rt_boot(ctx, "quillbrook", "quillbrook ", dir.c_str(), dir.c_str());
    // Every call of the tick runs a simulation step.
    mrb_load_string(rt_bridge.interpreter, "class << $qbk; def __sdl_tick_due__?(ms); true; end; end");
    for (int i = 0; i < 10; ++i) tick();  // loads app/main.rb and boots the game
  }
  ~Host() {
    // The active pointer is cleared before the context it points to is destroyed.
    render_context_active = nullptr;
    render_context_destroy(ctx);
    janitor_shutdown();
    PHYSFS_deinit();
    msgbuf_pool_destroy();
    log_shutdown();
    std::filesystem::remove_all(dir);
  }
  // Nothing consumes the render queue here, so each tick drains it and returns every buffer to the
  // pool, keeping the queue and pool from growing tick after tick.
  void tick() {
    sim_tick();
    while (MessageBuffer* b = msgqueue_pop(ctx->render_queue)) msgbuf_release(b);
  }
  // The batch layout is an 8-byte event count followed by the raw SDL_Event array; for 64 events
  // that is 8 + 64 * sizeof(SDL_Event) bytes, reserved before either copy.
  void queue(const std::vector<SDL_Event>& events) {
    MessageBuffer* batch = msgbuf_acquire();
    uint64_t count = events.size();
    msgbuf_reserve(batch, 8 + count * sizeof(SDL_Event));
    std::memcpy(batch->data, &count, 8);
    std::memcpy(batch->data + 8, events.data(), count * sizeof(SDL_Event));
    batch->length = 8 + count * sizeof(SDL_Event);
    msgqueue_push(ctx->event_queue, batch);
  }

  std::string dir;
  RenderContext* ctx = nullptr;
};

SDL_Event key_event(Uint32 type, SDL_Keycode sym, SDL_Scancode scancode) {
  SDL_Event e;
  // Zeroing leaves timestamp, modifiers and repeat at 0, so only type and key fields differ
  // between events.
  SDL_zero(e);
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = scancode;
  return e;
}

void BM_TickNoInput(benchmark::State& state) {
  Host host;
  for (auto _ : state) host.tick();
  state.SetLabel("empty game, no events, no controllers");
}
BENCHMARK(BM_TickNoInput)->Unit(benchmark::kMicrosecond);

void BM_TickTenKeysHeld(benchmark::State& state) {
  Host host;
  std::vector<SDL_Event> presses;
  for (int i = 0; i < 10; ++i) {
    // SDLK_a and SDL_SCANCODE_A both run contiguously through the letters, so i = 0..9 gives keys
    // a to j.
    presses.push_back(key_event(SDL_KEYDOWN, SDLK_a + i, static_cast<SDL_Scancode>(SDL_SCANCODE_A + i)));
  }
  // The presses are queued once and delivered by the two untimed ticks, so every timed tick sees
  // ten held keys and no new events.
  host.queue(presses);
  host.tick();
  host.tick();
  for (auto _ : state) host.tick();
  state.SetLabel("ten letter keys held across ticks");
}
BENCHMARK(BM_TickTenKeysHeld)->Unit(benchmark::kMicrosecond);

void BM_TickBurstOf64Events(benchmark::State& state) {
  Host host;
  std::vector<SDL_Event> burst;
  // Sixteen letters a to p, each pressed and released, make 32 key events; the 32 motions below
  // bring the burst to 64.
  for (int i = 0; i < 16; ++i) {
    burst.push_back(key_event(SDL_KEYDOWN, SDLK_a + i, static_cast<SDL_Scancode>(SDL_SCANCODE_A + i)));
    burst.push_back(key_event(SDL_KEYUP, SDLK_a + i, static_cast<SDL_Scancode>(SDL_SCANCODE_A + i)));
  }
  for (int i = 0; i < 32; ++i) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEMOTION;
    // Absolute positions step by (10, 5) while the relative motion stays constant at (10, 5).
    e.motion.x = 10 * i;
    e.motion.y = 5 * i;
    e.motion.xrel = 10;
    e.motion.yrel = 5;
    burst.push_back(e);
  }
  for (auto _ : state) {
    // A fresh batch is queued every iteration, so its copy into the buffer is part of the measured
    // time.
    host.queue(burst);
    host.tick();
  }
  state.SetLabel("16 key presses and releases and 32 mouse motions in one tick");
}
BENCHMARK(BM_TickBurstOf64Events)->Unit(benchmark::kMicrosecond);

// The input part of an idle tick alone: the 16 stick reports and 3 position
// reports the tick makes, and the framework's per-tick keyboard and clearing
// steps, with nothing pressed.
void BM_IdleInputCallbacks(benchmark::State& state) {
  Host host;
  mrb_state* mrb = rt_bridge.interpreter;
  std::vector<mrb_sym> sticks;
  // Four axes times four players give 16 names such as left_analog_x_player_1, interned once
  // outside the timed loop.
  for (const char* stick : {"left_analog_x", "left_analog_y", "right_analog_x", "right_analog_y"}) {
    for (int p = 1; p <= 4; ++p) sticks.push_back(mrb_intern_cstr(mrb, (std::string(stick) + "_player_" + std::to_string(p)).c_str()));
  }
  std::vector<mrb_sym> positions = {mrb_intern_lit(mrb, "left_controller_position"),
                                    mrb_intern_lit(mrb, "right_controller_position"),
                                    mrb_intern_lit(mrb, "headset_position")};
  mrb_sym before = mrb_intern_lit(mrb, "inputs_tick_before"), after = mrb_intern_lit(mrb, "inputs_tick_after");
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(mrb);
    // Each stick report takes a single integer 0; each position report takes six float zeros.
    mrb_value zero = mrb_int_value(mrb, 0);
    for (mrb_sym s : sticks) rt_call(mrb, rt_bridge.runtime, s, 1, &zero);
    mrb_value zeros[6];
    for (mrb_value& z : zeros) z = mrb_float_value(mrb, 0.0);
    for (mrb_sym s : positions) rt_call(mrb, rt_bridge.runtime, s, 6, zeros);
    // The keyboard step runs before the clearing step, as named, with no arguments.
    rt_call(mrb, rt_bridge.runtime, before, 0, nullptr);
    rt_call(mrb, rt_bridge.runtime, after, 0, nullptr);
    mrb_gc_arena_restore(mrb, ai);
  }
  state.SetLabel("stick and position reports, keyboard steps and clearing, nothing pressed");
}
BENCHMARK(BM_IdleInputCallbacks)->Unit(benchmark::kMicrosecond);

}  // namespace
