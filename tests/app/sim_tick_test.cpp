// One native tick against a booted Ruby host whose runtime records every call
// made on it: the order of the calls, key states, quit requests, the window
// size report, log delivery, the background pause, a reboot, and a raising
// callback that must not poison the rest of the tick.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/app/engine.h"
#include "engine/app/rt_host.h"
#include "engine/app/sim_tick.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/rt_call.h"
#include "engine/core/signals.h"
#include "engine/render/render_context.h"
#include "tests/support/host_eval.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_env.h"

namespace {

// Each runtime method on $qbk's singleton is replaced so that it appends [name, *args] to $calls;
// $want_quit, $want_reboot and $raise_in_tick steer the answers, and the tick counters return 7
// and 9 so the tests can check them on the context.
const char* kRecorder = R"RUBY(
$calls = []
$want_quit = false
class << $qbk
  names = %i[current_fps reboot_requested controller_key_down controller_key_held controller_key_up
             left_controller_position right_controller_position headset_position windowevent_size_changed]
  (1..4).each { |p| %w[left_analog_x left_analog_y right_analog_x right_analog_y].each { |n| names << :"#{n}_player_#{p}" } }
  names.each { |m| define_method(m) { |*a| $calls << [m, *a]; nil } }
  def reboot_requested; $calls << [:reboot_requested]; $want_reboot; end
  def __sdl_tick__(ms); $calls << [:__sdl_tick__]; raise 'tick broke' if $raise_in_tick; end
  def quit_requested?; $calls << [:quit_requested?]; $want_quit; end
  def new_log_entry(level, ms, channel, message); $calls << [:new_log_entry, channel, message]; end
  def __tick_count__; $calls << [:__tick_count__]; 7; end
  def __global_tick_count__; $calls << [:__global_tick_count__]; 9; end
end
nil
)RUBY";

class SimTick : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set-up order: logging, the buffer pool and the janitor first, then the render environment
    // and the boot; TearDown undoes them in reverse.
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    ASSERT_TRUE(janitor_init_for_cpus(4));
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr);
    // The active context is set before rt_boot is called.
    render_context_active = ctx;
    // A pause flag left set would make sim_tick skip every runtime call.
    SDL_AtomicSet(&engine_signals.background_paused, 0);
    ASSERT_TRUE(rt_boot(ctx, "quillbrook", "quillbrook ", ".", ".")) << rt_boot_error();
    ASSERT_EQ(eval(kRecorder), "nil");
  }
  void TearDown() override {
    render_context_active = nullptr;
    render_env_destroy(ctx);
    janitor_shutdown();
    msgbuf_pool_destroy();
    log_shutdown();
  }

  std::string eval(const char* code) { return host_eval(code); }
  // Returns the recorded method names and clears $calls, so the next check only sees later calls.
  std::string call_names() { return eval("n = $calls.map(&:first); $calls = []; n"); }

  // Builds an event batch: an 8-byte count followed by zeroed SDL_Event structs holding only their
  // type. Two events take 8 + 2 * sizeof(SDL_Event) bytes. The next sim_tick consumes the batch.
  void push_events(std::initializer_list<Uint32> types) {
    MessageBuffer* batch = msgbuf_acquire();
    uint64_t count = types.size();
    msgbuf_reserve(batch, 8 + count * sizeof(SDL_Event));
    std::memcpy(batch->data, &count, 8);
    batch->length = 8;
    for (Uint32 t : types) {
      SDL_Event e;
      std::memset(&e, 0, sizeof e);
      e.type = t;
      std::memcpy(batch->data + batch->length, &e, sizeof e);
      batch->length += sizeof e;
    }
    msgqueue_push(ctx->event_queue, batch);
  }

  // Counts the buffers that ticks have handed to the render queue.
  int queued_buffers() { return msgqueue_count(ctx->render_queue); }

  RenderContext* ctx = nullptr;
};

// Stick positions for players 1 to 4, followed by the two controller positions and the headset.
const char* kSticks =
    ":left_analog_x_player_1, :left_analog_y_player_1, :right_analog_x_player_1, :right_analog_y_player_1, "
    ":left_analog_x_player_2, :left_analog_y_player_2, :right_analog_x_player_2, :right_analog_y_player_2, "
    ":left_analog_x_player_3, :left_analog_y_player_3, :right_analog_x_player_3, :right_analog_y_player_3, "
    ":left_analog_x_player_4, :left_analog_y_player_4, :right_analog_x_player_4, :right_analog_y_player_4, "
    ":left_controller_position, :right_controller_position, :headset_position";

TEST_F(SimTick, CallsTheRuntimeInOrderAndHandsOverTheBuffer) {
  // Pending log entries are drained first, so exactly one new_log_entry reaches the runtime.
  log_free_entries(log_take_pending());
  log_infof("Game", "hello from the game");
  EXPECT_EQ(sim_tick(), 1);
  EXPECT_EQ(call_names(), std::string("[:current_fps, :reboot_requested, ") + kSticks +
                              ", :__sdl_tick__, :quit_requested?, :new_log_entry, :__tick_count__, "
                              ":__global_tick_count__]");
  EXPECT_EQ(ctx->tick_count, 7);
  EXPECT_EQ(ctx->global_tick_count, 9);
  // The tick publishes the global count that the runtime returned.
  EXPECT_EQ(SDL_AtomicGet(&engine_signals.last_published_tick), 9);
  ASSERT_EQ(queued_buffers(), 1);
  MessageBuffer* buf = msgqueue_pop(ctx->render_queue);
  int32_t header[2];
  std::memcpy(header, buf->data, sizeof header);
  EXPECT_EQ(header[1], 1);
  msgbuf_release(buf);
  // The tick gives up its command buffer once the buffer is queued.
  EXPECT_EQ(current_command_buffer, nullptr);
}

// Player 2 has no controller, so the poll after the down report releases the slot.
TEST_F(SimTick, KeyStatesAreReportedDownThenUpThenNothing) {
  // Index 1 is player 2. State 1 is reported as down and becomes 3; the next poll reports up, and
  // the state falls to 0.
  rt_bridge.player_key_states[1][4] = 1;
  sim_tick();
  EXPECT_EQ(eval("$calls.select { |c| c[0].to_s.start_with?('controller_key') }"), "[[:controller_key_down, 2, 4]]");
  EXPECT_EQ(rt_bridge.player_key_states[1][4], 3);
  call_names();
  sim_tick();
  EXPECT_EQ(eval("$calls.select { |c| c[0].to_s.start_with?('controller_key') }"), "[[:controller_key_up, 2, 4]]");
  call_names();
  sim_tick();
  EXPECT_EQ(eval("$calls.select { |c| c[0].to_s.start_with?('controller_key') }"), "[]");
  EXPECT_EQ(rt_bridge.player_key_states[1][4], 0);
}

// An SDL_QUIT in the batch still lets the whole tick run and queue its buffer; only the return
// value becomes 0.
TEST_F(SimTick, QuitEventOrRequestEndsAfterACompleteTick) {
  push_events({SDL_KEYDOWN, SDL_QUIT});
  EXPECT_EQ(sim_tick(), 0);
  EXPECT_EQ(eval("$calls.map(&:first).include?(:__sdl_tick__)"), "true");
  EXPECT_EQ(queued_buffers(), 1);

  // The quit slot left by SDL_QUIT is cleared, so the second tick exercises only the runtime's
  // quit_requested? path.
  rt_bridge.player_key_states[0][SIM_QUIT_SLOT] = 0;
  eval("$want_quit = true");
  EXPECT_EQ(sim_tick(), 0);
  EXPECT_EQ(queued_buffers(), 2);
}

TEST_F(SimTick, WindowSizeIsReportedOnceWhenTheGridIsSet) {
  // Not before the main thread has taken a buffer written since the boot.
  SDL_AtomicSet(&ctx->size_changed, 1);
  sim_tick();
  EXPECT_EQ(eval("$calls.count { |c| c[0] == :windowevent_size_changed }"), "0");
  // Popping from the render queue clears grid_set, as the next check shows.
  ctx->grid_set = 1;
  while (MessageBuffer* b = render_queue_pop(ctx)) msgbuf_release(b);
  EXPECT_EQ(ctx->grid_set, 0);
  // grid_set is set again to stand for that buffer's own set-grid.
  ctx->grid_set = 1;  // the set-grid of that buffer
  call_names();
  SDL_AtomicSet(&ctx->size_changed, 1);
  sim_tick();
  // The dummy display's 1024x576 window shows the 1280x720 canvas.
  EXPECT_EQ(eval("$calls.find { |c| c[0] == :windowevent_size_changed }"),
            "[:windowevent_size_changed, 1280, 720, 1280, 720, 1024, 576, 0, 0, 1.0, 100]");
  // The flag is cleared once reported, so the third tick reports nothing.
  EXPECT_EQ(SDL_AtomicGet(&ctx->size_changed), 0);
  call_names();
  sim_tick();
  EXPECT_EQ(eval("$calls.count { |c| c[0] == :windowevent_size_changed }"), "0");
}

// While paused, the tick returns 1 but makes no runtime call and queues no buffer.
TEST_F(SimTick, BackgroundPauseCallsNothing) {
  SDL_AtomicSet(&engine_signals.background_paused, 1);
  EXPECT_EQ(sim_tick(), 1);
  SDL_AtomicSet(&engine_signals.background_paused, 0);
  EXPECT_EQ(call_names(), "[]");
  EXPECT_EQ(queued_buffers(), 0);
}

// A raise inside __sdl_tick__ still lets the tick counts be read, and the interpreter's exception
// is cleared afterwards.
TEST_F(SimTick, ARaisingCallbackDoesNotPoisonTheRestOfTheTick) {
  eval("$raise_in_tick = true");
  EXPECT_EQ(sim_tick(), 1);
  EXPECT_EQ(ctx->tick_count, 7);
  EXPECT_EQ(ctx->global_tick_count, 9);
  EXPECT_EQ(rt_bridge.interpreter->exc, nullptr);
}

// A console whose new_log_entry raises: the failure is written, but never
// handed back to it, and no more than once a second.
TEST_F(SimTick, AFailingLogConsoleIsNotFedItsOwnErrors) {
  // The replacement counts each delivery and then raises.
  eval("class << $qbk; def new_log_entry(*a); $deliveries = ($deliveries || 0) + 1; raise 'console broke'; end; end");
  log_free_entries(log_take_pending());
  LogSinkCapture sink;
  for (int i = 0; i < 20; ++i) {
    log_infof("Game", "line %d", i);
    log_infof("Game", "another %d", i);
    EXPECT_EQ(sim_tick(), 1);
  }
  // Shutting down the janitor writes every published batch to the capture sink before the lines
  // are counted.
  janitor_shutdown();  // writes every published batch
  int reports = 0;
  for (const CapturedLine& line : sink.lines())
    if (line.message.find("console broke") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
  // One call per tick that had lines to deliver: the rest of a batch is skipped.
  EXPECT_EQ(eval("$deliveries"), "20");
  EXPECT_EQ(rt_bridge.interpreter->exc, nullptr);
}

// A requested reboot replaces the interpreter, queues nothing and leaves no command buffer behind.
TEST_F(SimTick, RebootBuildsANewInterpreterAndSendsNoBuffer) {
  mrb_state* before = rt_bridge.interpreter;
  eval("$want_reboot = true");
  EXPECT_EQ(sim_tick(), 1);
  EXPECT_NE(rt_bridge.interpreter, nullptr);
  EXPECT_EQ(queued_buffers(), 0);
  EXPECT_EQ(current_command_buffer, nullptr);
  // The new interpreter has a fresh runtime: none of the recorder's globals.
  EXPECT_EQ(eval("$calls"), "nil");
  (void)before;
}

}  // namespace
