// The frame's buffer rules: superseded buffers run without their screen pass,
// the kept buffer is replayed, idle steps sleep, and a stalled tick counter
// does not stop the frame while buffers wait.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/signals.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "engine/render/texcache.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"

namespace {

class RenderFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    signals_reset_for_startup();
    render_frame_reset();
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    render_env_resize(ctx, 1280, 720);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    while (MessageBuffer* b = msgqueue_pop(ctx->event_queue)) msgbuf_release(b);
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }
  void queue(RenderStreamWriter& w) { msgqueue_push(ctx->render_queue, w.take()); }
  void publish(int32_t tick) { SDL_AtomicSet(&engine_signals.last_published_tick, tick); }
  // The event types of every queued batch, in order.
  std::vector<uint32_t> batched_event_types() {
    std::vector<uint32_t> types;
    while (MessageBuffer* b = msgqueue_pop(ctx->event_queue)) {
      uint64_t n = 0;
      std::memcpy(&n, b->data, 8);
      for (uint64_t i = 0; i < n; ++i) {
        SDL_Event e;
        std::memcpy(&e, b->data + 8 + i * EVENT_BATCH_RECORD_SIZE, sizeof e);
        types.push_back(e.type);
      }
      msgbuf_release(b);
    }
    return types;
  }
  RenderContext* ctx = nullptr;
};

TEST_F(RenderFrame, TwoQueuedBuffersRunTheFirstWithoutItsScreenPass) {
  RenderStreamWriter first;
  first.grid(0, 720);
  first.passes(2);
  first.pass({{"clear_g", 255}, {"clear_a", 255}, {"target", std::string("rt")}, {"width", 8}, {"height", 8},
              {"clear", 1}});
  first.end_pass();
  first.pass({{"clear_r", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
  first.end_pass();
  RenderStreamWriter second;
  second.grid(0, 720);  // no screen pass: the frame clears with the last clear colour
  queue(first);
  queue(second);
  publish(1);
  EXPECT_EQ(render_frame(ctx), 1);
  TextureCacheEntry* rt = texcache_find_or_insert(ctx, "rt");
  ASSERT_NE(rt->texture, nullptr);  // the superseded buffer's target pass ran
  EXPECT_EQ(rt->width, 8);
  EXPECT_EQ(ctx->clear_r, 0);  // its screen pass did not
  EXPECT_EQ(msgqueue_count(ctx->render_queue), 0);
  ASSERT_NE(ctx->kept_buffer, nullptr);
  EXPECT_EQ(ctx->kept_buffer->read_pos, 0u);
}

TEST_F(RenderFrame, NothingNewSleepsAndLeavesEventsInSdl) {
  RenderStreamWriter w;
  w.grid(0, 720);
  queue(w);
  publish(3);
  EXPECT_EQ(render_frame(ctx), 0);
  batched_event_types();
  SDL_Event e{};
  e.type = SDL_USEREVENT;
  SDL_PushEvent(&e);
  EXPECT_EQ(render_frame(ctx), 0);
  EXPECT_TRUE(batched_event_types().empty());
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
}

TEST_F(RenderFrame, AStalledTickCounterStillPollsWhileBuffersWait) {
  RenderStreamWriter w;
  w.grid(0, 720);
  queue(w);
  publish(7);
  render_frame(ctx);
  batched_event_types();
  // The counter stays at 7, but new buffers arrive and the user quits.
  RenderStreamWriter more;
  more.grid(0, 720);
  queue(more);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  render_frame(ctx);
  std::vector<uint32_t> types = batched_event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), uint32_t{SDL_QUIT}), types.end());
  EXPECT_EQ(msgqueue_count(ctx->render_queue), 0);
}

TEST_F(RenderFrame, AReplayedBufferDoesNotResizeTheWindowAgain) {
  RenderStreamWriter w;
  w.op(RENDER_OP_SET_WINDOW_SCALE, {{"scale", 1.0}, {"aspect_w", 16}, {"aspect_h", 9}});
  w.grid(0, 720);
  w.passes(1);
  w.pass({{"clear_b", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.end_pass();
  queue(w);
  publish(1);
  render_frame(ctx);
  int ww = 0, wh = 0;
  SDL_GetWindowSize(ctx->window, &ww, &wh);
  EXPECT_EQ(ww, 1280);
  render_env_resize(ctx, 800, 600);
  publish(2);
  render_frame(ctx);
  SDL_GetWindowSize(ctx->window, &ww, &wh);
  EXPECT_EQ(ww, 800);
  EXPECT_EQ(wh, 600);
  EXPECT_EQ(ctx->clear_b, 255);  // the replay drew its screen pass again
}

TEST_F(RenderFrame, AfterTheDisplayIsLostBuffersGoBackUndrawnAndTheQuitStillReachesTheTick) {
  RenderStreamWriter kept;
  kept.grid(0, 720);
  queue(kept);
  publish(1);
  render_frame(ctx);
  batched_event_types();
  MessageBuffer* kept_before = ctx->kept_buffer;
  ASSERT_NE(kept_before, nullptr);

  x11_errors_mark_display_lost();  // what Xlib's I/O error path does; it pushes the quit
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1);
  w.pass({{"clear_r", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.end_pass();
  queue(w);
  publish(2);
  EXPECT_EQ(render_frame(ctx), 0);
  x11_errors_forget_lost_display();
  EXPECT_EQ(msgqueue_count(ctx->render_queue), 0);
  EXPECT_EQ(ctx->clear_r, 0);  // not drawn
  EXPECT_EQ(ctx->kept_buffer, kept_before);
  std::vector<uint32_t> types = batched_event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), uint32_t{SDL_QUIT}), types.end());
}

// SDL's allocator refusing every new message buffer record, so the pool has
// none to give.
struct NoNewBuffers {
  static inline SDL_malloc_func real_malloc;
  static inline SDL_calloc_func real_calloc;
  static inline SDL_realloc_func real_realloc;
  static inline SDL_free_func real_free;
  static void* do_calloc(size_t n, size_t size) {
    return n == 1 && size == sizeof(MessageBuffer) ? nullptr : real_calloc(n, size);
  }
  NoNewBuffers() {
    SDL_GetMemoryFunctions(&real_malloc, &real_calloc, &real_realloc, &real_free);
    SDL_SetMemoryFunctions(real_malloc, do_calloc, real_realloc, real_free);
  }
  ~NoNewBuffers() { SDL_SetMemoryFunctions(real_malloc, real_calloc, real_realloc, real_free); }
};

TEST_F(RenderFrame, WithoutABufferForEventsAQuitStillEndsTheLoop) {
  struct Case {
    const char* what;
    uint32_t event;
    int quit_flag;
  } cases[] = {{"quit", SDL_QUIT, 1}, {"any other event", SDL_USEREVENT, 0}};
  for (const Case& c : cases) {
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    publish(-1);
    SDL_Event e{};
    e.type = c.event;
    SDL_PushEvent(&e);
    {
      NoNewBuffers no_buffers;
      ASSERT_EQ(msgbuf_acquire(), nullptr);
      render_frame(ctx);
    }
    EXPECT_EQ(SDL_AtomicGet(&engine_signals.quit_flag), c.quit_flag) << c.what;
    EXPECT_TRUE(batched_event_types().empty()) << c.what;
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, c.event, c.event), 1) << c.what;  // left in SDL's queue
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  SDL_AtomicSet(&engine_signals.quit_flag, 0);
}

TEST_F(RenderFrame, NoBufferAtAllGivesABlackFrame) {
  publish(-1);
  EXPECT_EQ(render_frame(ctx), 0);
  EXPECT_EQ(ctx->kept_buffer, nullptr);
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.renderer_ready), 1);
}

TEST_F(RenderFrame, TheOrientationFollowsTheWindowWhenBothAreAllowed) {
  ASSERT_EQ(cvar_init(), 1);
  ASSERT_TRUE(metadata_define_cvars());
  cvar_set_locked_by_name("game_metadata.orientation_both", "true");
  cvar_set_locked_by_name("game_metadata.orientation_current", "landscape");
  render_apply_orientation(ctx);
  struct Step {
    int w, h;
    const char* expect;
  } steps[] = {{800, 1000, "landscape"},  // a ratio of exactly 0.8 keeps landscape
               {700, 1000, "portrait"},
               {1000, 700, "landscape"}};
  int32_t tick = 10;
  for (const Step& st : steps) {
    SDL_SetWindowSize(ctx->window, st.w, st.h);  // the frame sees the size change among its events
    publish(++tick);
    render_frame(ctx);
    EXPECT_STREQ(game_metadata.orientation_current, st.expect) << st.w << "x" << st.h;
    EXPECT_EQ(ctx->orientation_w, std::string(st.expect) == "portrait" ? 720 : 1280) << st.w << "x" << st.h;
    EXPECT_EQ(cvar_is_locked("game_metadata.orientation_current"), 1);
  }
  batched_event_types();
  cvar_shutdown();
}

// A game sets renderer.background_sleep from Ruby on the simulation thread
// while the frame reads it on the main thread for a window without keyboard
// focus. (The ThreadSanitizer build reports a plain read here.)
TEST_F(RenderFrame, TheBackgroundSleepSetFromTheSimulationThreadIsReadAtomically) {
  ASSERT_EQ(cvar_define("renderer.background_sleep", CVAR_UINT, "", &engine_cvars.background_sleep, "0"), 1);
  ctx->keyboard_focus = 0;
  constexpr int steps = 20;
  std::thread simulation([] {
    for (int i = 0; i < steps; ++i) cvar_set_by_name("renderer.background_sleep", i % 2 ? "1" : "0");
  });
  for (int i = 0; i < steps; ++i) {
    publish(i);
    render_frame(ctx);
  }
  simulation.join();
  EXPECT_EQ(engine_cvars.background_sleep, 1u);
  ctx->keyboard_focus = 1;
  batched_event_types();
  cvar_shutdown();
}

}  // namespace

namespace {

// A boot of the Ruby host while buffers wait: those written before it keep
// the grid they were written with (their drawing and screenshots need it);
// the first buffer written after it starts without one.
TEST_F(RenderFrame, ABootForgetsTheGridFromTheBuffersWrittenAfterIt) {
  RenderStreamWriter grid;
  grid.grid(0, 720);
  render_queue_push(ctx, grid.take());
  publish(1);
  render_frame(ctx);
  ASSERT_EQ(ctx->grid_set, 1);
  EXPECT_TRUE(render_grid_set_since_boot(ctx));

  RenderStreamWriter before_a, before_b, after;
  render_queue_push(ctx, before_a.take());
  render_queue_push(ctx, before_b.take());
  render_note_boot(ctx);
  EXPECT_FALSE(render_grid_set_since_boot(ctx));  // the tick waits for the new grid
  render_queue_push(ctx, after.take());

  MessageBuffer* b = render_queue_pop(ctx);
  EXPECT_EQ(ctx->grid_set, 1) << "the first buffer written before the boot";
  msgbuf_release(b);
  b = render_queue_pop(ctx);
  EXPECT_EQ(ctx->grid_set, 1) << "the last buffer written before the boot";
  msgbuf_release(b);
  b = render_queue_pop(ctx);
  EXPECT_EQ(ctx->grid_set, 0) << "the first buffer written after the boot";
  msgbuf_release(b);

  // Its own set-grid makes the grid known again, to the frame and the tick.
  RenderStreamWriter regrid;
  regrid.grid(0, 720);
  render_queue_push(ctx, regrid.take());
  publish(2);
  render_frame(ctx);
  EXPECT_EQ(ctx->grid_set, 1);
  EXPECT_TRUE(render_grid_set_since_boot(ctx));
}

// Two boots before the main thread catches up: the buffers after the later
// one start without a grid whatever came between.
TEST_F(RenderFrame, TwoBootsInARowForgetTheGridByTheLaterOne) {
  RenderStreamWriter grid, first, second;
  grid.grid(0, 720);
  render_queue_push(ctx, grid.take());
  render_note_boot(ctx);
  render_queue_push(ctx, first.take());
  render_note_boot(ctx);
  render_queue_push(ctx, second.take());
  for (int i = 0; i < 3; ++i) {
    MessageBuffer* b = render_queue_pop(ctx);
    ASSERT_NE(b, nullptr);
    render_interpret(ctx, b, 1, 0);
    msgbuf_release(b);
  }
  EXPECT_EQ(ctx->grid_set, 0);
  EXPECT_FALSE(render_grid_set_since_boot(ctx));
}

}  // namespace
