// The controller configuration screen in a bare interpreter: the mapping text
// built from the answers, how raw events become answers (axis rest values,
// thresholds, one input at a time, the same input twice), skipping and going
// back, and what happens with the finished mapping: added, converted, retried
// when the pad does not become a controller, held while no player is free.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

struct Case {
  const char* expr;
  const char* expected;
};

// The natives the screen calls, recording what they were given. The convert
// stand-in makes the pad player `$join`'s controller (nil: it does not join).
const char* kNatives = R"RUBY(
$calls = []
$join = 0
class FFI::Misc
  def add_controller_config(m); $calls << [:add, m]; nil; end
  def close_raw_joystick(id); $calls << [:close, id]; nil; end
  def convert_rawjoystick_to_controller(id)
    $calls << [:convert, id]
    $rt.__send__(%w[controller_one_connected controller_two_connected controller_three_connected
                    controller_four_connected][$join], "Pad") if $join
    nil
  end
end
G = "0300abcd7777000034120000" + "00000000"
C = QBK::Controller::Config
def cfg; $rt.instance_variable_get(:@controller_config); end
def step_id; p = cfg.current; p ? p.control[0] : nil; end
def plug(id, name = 'Stick'); $rt.rawjoystick_connected(id, name, G); C::SETTLE_TICKS.times { $rt.tick_controller_config }; $rt.args.outputs.reserved.clear; end
def press(id, b); $rt.rawjoystick_button(id, b, true); $rt.rawjoystick_button(id, b, false); end
def texts; $rt.args.outputs.reserved.select { |e| e[:text] }.map { |e| e[:text] }; end
nil
)RUBY";

class ControllerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    ASSERT_EQ(rb.eval("$rt = " + quill_new_runtime() + "; Kernel.tick_count = 5; Kernel.global_tick_count = 5; nil"),
              "nil");
    ASSERT_EQ(rb.eval(kNatives), "nil");
    // A game that is running: only the screen can hold its tick.
    ASSERT_EQ(rb.eval("$rt.instance_variable_set(:@load_status, :ready); $rt.skip_tick_usr_engine?"), "false");
  }
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr);
      EXPECT_EQ(rb.eval(c.expr), c.expected);
    }
  }
  RubyHarness rb;
};

TEST_F(ControllerConfig, MappingText) {
  check({
      // Buttons, a hat direction, a stick from one centred axis.
      {"C.mapping(G, 'Pad', { 'a' => [:button, 0], 'dpup' => [:hat, 0, 1], '-leftx' => [:axis, 0, -1, 0], "
       "'+leftx' => [:axis, 0, 1, 0] })",
       "\"0300abcd777700003412000000000000,Pad,a:b0,dpup:h0.1,leftx:a0,platform:Linux,\""},
      // Up is positive on this pad: the axis is inverted.
      {"C.mapping(G, 'P', { '-lefty' => [:axis, 1, 1, 0], '+lefty' => [:axis, 1, -1, 0] }, 'Linux')",
       "\"0300abcd777700003412000000000000,P,lefty:a1~,platform:Linux,\""},
      // Halves from buttons, from two different axes, one half alone.
      {"C.mapping(G, 'P', { '-rightx' => [:button, 4], '+rightx' => [:button, 5], '-leftx' => [:axis, 0, -1, 0], "
       "'+leftx' => [:axis, 2, 1, 0], '+righty' => [:axis, 3, 1, 0], '-lefty' => [:hat, 0, 1] })",
       "\"0300abcd777700003412000000000000,P,-leftx:-a0,+leftx:+a2,-lefty:h0.1,-rightx:b4,+rightx:b5,"
       "+righty:+a3,platform:Linux,\""},
      // Both halves on one axis in the same direction are not one stick.
      {"C.mapping(G, 'P', { '-leftx' => [:axis, 0, -1, 0], '+leftx' => [:axis, 0, -1, 0] })",
       "\"0300abcd777700003412000000000000,P,-leftx:-a0,+leftx:-a0,platform:Linux,\""},
      // A stick half from an axis resting at one end takes its whole travel.
      {"C.mapping(G, 'P', { '-leftx' => [:axis, 0, 1, -32768], '+leftx' => [:axis, 0, -1, 32767] })",
       "\"0300abcd777700003412000000000000,P,-leftx:a0,+leftx:a0~,platform:Linux,\""},
      // Triggers: resting at the bottom, at the top, centred; a button.
      {"C.mapping(G, 'P', { 'lefttrigger' => [:axis, 2, 1, -32768], 'righttrigger' => [:axis, 5, -1, 32767], "
       "'dpleft' => [:axis, 6, -1, 0], 'dpright' => [:axis, 6, 1, 0] }, nil)",
       "\"0300abcd777700003412000000000000,P,dpleft:-a6,dpright:+a6,lefttrigger:a2,righttrigger:a5~,\""},
      {"C.mapping(G, 'P', { 'righttrigger' => [:button, 7], 'guide' => [:hat, 1, 8] }, 'Steam Deck')",
       "\"0300abcd777700003412000000000000,P,righttrigger:b7,guide:h1.8,platform:Linux,\""},
      // Names lose commas and control characters; an empty one gets a name.
      {"C.mapping(G, \"Pad, Deluxe\\n\", { 'a' => [:button, 0] }).split(',')[1]", "\"Pad  Deluxe\""},
      {"C.mapping(G, '', { 'a' => [:button, 0] }).split(',')[1]", "\"Controller\""},
      {"C.mapping(G, nil, { 'a' => [:button, 0] }).split(',')[1]", "\"Controller\""},
      {"C.mapping(G, 'x' * 500, { 'a' => [:button, 0] }).split(',')[1].length", "120"},
      // No GUID, or nothing assigned: no mapping.
      {"C.mapping('0300', 'P', { 'a' => [:button, 0] })", "nil"},
      {"C.mapping('g' * 32, 'P', { 'a' => [:button, 0] })", "nil"},
      {"C.mapping(nil, 'P', { 'a' => [:button, 0] })", "nil"},
      {"C.mapping(G, 'P', {})", "nil"},
  });
}

TEST_F(ControllerConfig, RawEventsBecomeAnswers) {
  check({
      {"cfg.active?", "false"},
      {"plug(7); [cfg.active?, step_id]", "[true, \"a\"]"},
      {"$rt.skip_tick_usr_engine?", "true"},
      // Events of pads the screen does not know are ignored.
      {"press(99, 0); step_id", "\"a\""},
      {"press(7, 0); step_id", "\"b\""},
      // The same button for a second control is refused with a message.
      {"press(7, 0); [step_id, cfg.current.message]",
       "[\"b\", \"button 0 is already the A button (bottom face button). Use another one, or Space to skip.\"]"},
      {"press(7, 1); [step_id, cfg.current.message]", "[\"x\", nil]"},
      // Nothing counts while another input is held.
      {"$rt.rawjoystick_button(7, 2, true); $rt.rawjoystick_button(7, 3, true); step_id", "\"y\""},
      {"$rt.rawjoystick_button(7, 2, false); press(7, 3); step_id", "\"y\""},
      {"$rt.rawjoystick_button(7, 3, false); press(7, 3); step_id", "\"dpup\""},
      // Hats: a diagonal is no answer, a direction is; the same direction again is taken.
      {"$rt.rawjoystick_hat(7, 0, 3); step_id", "\"dpup\""},
      {"$rt.rawjoystick_hat(7, 0, 0); $rt.rawjoystick_hat(7, 0, 1); step_id", "\"dpdown\""},
      {"$rt.rawjoystick_hat(7, 0, 0); $rt.rawjoystick_hat(7, 0, 1); [step_id, cfg.current.message.to_s[0, 29]]",
       "[\"dpdown\", \"hat 0 up is already D-pad up.\"]"},
      {"$rt.rawjoystick_hat(7, 0, 0); $rt.rawjoystick_hat(7, 0, 4); $rt.rawjoystick_hat(7, 0, 0); "
       "$rt.rawjoystick_hat(7, 0, 8); $rt.rawjoystick_hat(7, 0, 0); $rt.rawjoystick_hat(7, 0, 2); "
       "$rt.rawjoystick_hat(7, 0, 0); [step_id, cfg.current.bindings['dpright']]",
       "[\"-leftx\", [:hat, 0, 2]]"},
      // Axes: the first value is the rest; 16383 away is not yet a push, 16384 is.
      {"$rt.rawjoystick_axis(7, 0, 0); $rt.rawjoystick_axis(7, 0, -16383); step_id", "\"-leftx\""},
      {"$rt.rawjoystick_axis(7, 0, -16384); step_id", "\"+leftx\""},
      // Still pushed: going further or back half way is no new answer.
      {"$rt.rawjoystick_axis(7, 0, -32768); $rt.rawjoystick_axis(7, 0, -8192); step_id", "\"+leftx\""},
      {"$rt.rawjoystick_axis(7, 0, -8191); $rt.rawjoystick_axis(7, 0, 32767); $rt.rawjoystick_axis(7, 0, 0); "
       "step_id",
       "\"-lefty\""},
      // A pushed axis pressed again in the same direction is taken.
      {"$rt.rawjoystick_axis(7, 0, -32768); $rt.rawjoystick_axis(7, 0, 0); cfg.current.message.to_s[0, 31]",
       "\"axis 0 - is already the left st\""},
      {"$rt.rawjoystick_axis(7, 1, 0); $rt.rawjoystick_axis(7, 1, 30000); $rt.rawjoystick_axis(7, 1, 0); "
       "$rt.rawjoystick_axis(7, 1, -30000); $rt.rawjoystick_axis(7, 1, 0); step_id",
       "\"-rightx\""},
      {"cfg.current.bindings['-lefty']", "[:axis, 1, 1, 0]"},
      // A trigger resting at the bottom: its rest is what SDL sent first.
      {"4.times { cfg.skip }; press(7, 4); press(7, 5); $rt.rawjoystick_axis(7, 2, -32768); "
       "$rt.rawjoystick_axis(7, 2, -16385); step_id",
       "\"lefttrigger\""},
      {"$rt.rawjoystick_axis(7, 2, -16384); [step_id, cfg.current.bindings['lefttrigger']]",
       "[\"righttrigger\", [:axis, 2, 1, -32768]]"},
      // Back drops the previous answer; it can then be given again.
      {"cfg.back; [step_id, cfg.current.bindings.key?('lefttrigger')]", "[\"lefttrigger\", false]"},
      {"cfg.back; cfg.back; cfg.back; [step_id, cfg.current.bindings.key?('leftshoulder')]",
       "[\"+righty\", false]"},
      {"5.times { cfg.skip }; step_id", "\"leftstick\""},
      {"$rt.rawjoystick_button(7, 'x', true); $rt.rawjoystick_axis(7, nil, 5); $rt.rawjoystick_hat(7, 0, 'up'); step_id",
       "\"leftstick\""},
  });
}

TEST_F(ControllerConfig, ASettlingPadOnlyLearnsWhereItsAxesRest) {
  check({
      // A stale 0 and then the trigger's real rest: no answer yet.
      {"$rt.rawjoystick_connected(5, 'S', G); $rt.rawjoystick_axis(5, 2, 0); $rt.rawjoystick_axis(5, 2, -32768); "
       "press(5, 0); (C::SETTLE_TICKS - 1).times { $rt.tick_controller_config }; press(5, 0); step_id",
       "\"a\""},
      {"$rt.tick_controller_config; $rt.rawjoystick_axis(5, 2, 0); [step_id, cfg.current.bindings['a']]",
       "[\"b\", [:axis, 2, 1, -32768]]"},
  });
}

TEST_F(ControllerConfig, FinishedMappingIsAddedAndThePadJoins) {
  check({
      {"plug(7, 'Stick'); press(7, 0); press(7, 1); 23.times { cfg.skip }; "
       "[cfg.active?, $calls]",
       "[false, [[:add, \"0300abcd777700003412000000000000,Stick,a:b0,b:b1,platform:Linux,\"], [:convert, 7]]]"},
      {"[$rt.args.inputs.controller_one.connected, cfg.notice]", "[true, \"Stick is player 1's controller.\"]"},
      {"$rt.skip_tick_usr_engine?", "false"},
      // Every control skipped: nothing to add, the pad is closed.
      {"$calls.clear; plug(8, 'Other'); 25.times { cfg.skip }; [cfg.active?, $calls]",
       "[false, [[:close, 8]]]"},
      // Escape gives a pad up at once.
      {"$calls.clear; plug(9, 'Third'); cfg.ignore; [cfg.active?, $calls, cfg.notice]",
       "[false, [[:close, 9]], \"Third is not used.\"]"},
      // A connect without a usable GUID is logged and ignored.
      {"$rt.rawjoystick_connected(10, 'Bad', 'zz'); [cfg.active?, log_has?('has no usable GUID')]", "[false, true]"},
  });
}

TEST_F(ControllerConfig, PadThatDoesNotJoinIsAskedAgain) {
  check({
      {"$join = nil; plug(7, 'Stick'); press(7, 0); 24.times { cfg.skip }; "
       "[cfg.active?, step_id, $calls.map(&:first)]",
       "[true, \"a\", [:add, :convert]]"},
      {"cfg.current.message", "\"That did not work: SDL refused the mapping. Please assign the controls again.\""},
      {"log_has?('was not accepted')", "true"},
      {"$join = 0; $calls.clear; press(7, 0); 24.times { cfg.skip }; [cfg.active?, $calls.map(&:first)]",
       "[false, [:add, :convert]]"},
  });
}

TEST_F(ControllerConfig, TwoPadsUnplugAndNoFreePlayer) {
  check({
      {"plug(7, 'First'); plug(8, 'Second'); "
       "plug(7, 'First'); cfg.pads.map(&:id)",
       "[7, 8]"},
      // Only the pad being configured answers; the other keeps its place.
      {"press(8, 0); [cfg.current.id, step_id]", "[7, \"a\"]"},
      {"press(7, 0); $rt.tick_controller_config; texts.include?('1 more controller waiting to be set up')", "true"},
      // The first is unplugged half way: the second is next, from its start.
      {"$rt.rawjoystick_disconnected(7); [cfg.current.id, step_id, cfg.notice]",
       "[8, \"a\", \"First was unplugged before it was configured.\"]"},
      // All four players taken: the finished pad waits, the game runs.
      {"4.times { |i| $rt.args.inputs.controllers[i].connected = true }; press(8, 3); 24.times { cfg.skip }; "
       "[cfg.active?, cfg.waiting.map(&:id), $calls.map(&:first)]",
       "[false, [8], [:add]]"},
      {"$rt.tick_controller_config; cfg.waiting.length", "1"},
      {"$rt.controller_three_disconnected; $join = 2; $rt.tick_controller_config; "
       "[cfg.waiting.length, $calls.map(&:first), $rt.args.inputs.controller_three.connected]",
       "[0, [:add, :convert], true]"},
      // A pad unplugged while it waits is forgotten.
      {"plug(9, 'Third'); press(9, 2); 24.times { cfg.skip }; cfg.waiting.map(&:id)", "[9]"},
      {"$rt.rawjoystick_disconnected(9); cfg.waiting", "[]"},
  });
}

TEST_F(ControllerConfig, PromptsKeysAndClicks) {
  check({
      {"$rt.tick_controller_config; $rt.args.outputs.reserved.length", "0"},
      {"plug(7, 'Stick'); $rt.tick_controller_config; texts.first(3)",
       "[\"Controller setup: Stick\", \"Control 1 of 25\", \"Press the A button (bottom face button)\"]"},
      // The game's own collections stay untouched.
      {"[$rt.args.outputs.labels.length, $rt.args.outputs.solids.length]", "[0, 0]"},
      {"$rt.key_down_raw(32, 0); $rt.args.outputs.reserved.clear; $rt.tick_controller_config; $rt.clear_inputs; "
       "[step_id, texts.include?('the A button (bottom face button): skipped')]",
       "[\"b\", true]"},
      // The key is read once: a tick without a new press skips nothing.
      {"$rt.args.inputs.keyboard.clear; $rt.tick_controller_config; step_id", "\"b\""},
      {"$rt.key_down_raw(8, 0); $rt.tick_controller_config; $rt.args.inputs.keyboard.clear; step_id", "\"a\""},
      {"press(7, 0); 7.times { cfg.skip }; $rt.args.outputs.reserved.clear; $rt.tick_controller_config; texts[2]",
       "\"Push the left stick to the left\""},
      // A click on the Skip box skips; one outside the boxes does nothing.
      {"r = cfg.button_rects[0][1]; $rt.mouse_move_relative(r[:x] + 5, 720 - r[:y] - 5, 0, 0); "
       "$rt.mouse_button_pressed(1); $rt.tick_controller_config; $rt.clear_inputs; step_id",
       "\"+leftx\""},
      {"$rt.mouse_move_relative(5, 5, 0, 0); $rt.mouse_button_pressed(1); $rt.tick_controller_config; "
       "$rt.clear_inputs; step_id",
       "\"+leftx\""},
      {"$rt.key_down_raw(27, 0); $rt.tick_controller_config; [cfg.active?, $calls]", "[false, [[:close, 7]]]"},
      {"$rt.args.outputs.reserved.clear; $rt.tick_controller_config; texts", "[\"Stick is not used.\"]"},
      {"Kernel.global_tick_count = 500; $rt.args.outputs.reserved.clear; $rt.tick_controller_config; "
       "[texts, cfg.notice]",
       "[[], nil]"},
  });
}

}  // namespace
