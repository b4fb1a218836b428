// Input recording and replay in a bare interpreter: what a recording keeps and
// the text it saves, files that lie, and a game recorded under one set of
// inputs and replayed under another (the live ones must not get through) that
// ends in the same state, at speed 1 and 3.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

// SetUp evaluates this once per test, and its last expression defines record_game, so the
// evaluation returns :record_game. drive sends inputs[k] just before call k and gives that call
// the time start + k * 1000 / 60 in integer arithmetic, so call 3 runs at 50. The saved text
// stamps the inputs sent before call 3 with tick 0, so each recorded tick is the call index minus
// 3, and twenty calls end at tick 17.
const char* kHelpers = R"RUBY(
R = QBK::Recording
def runtime(argv)
  QBKRuntime.new('Linux', false, 0, 1280, 720, argv, '/opt/qb/quillbrook', -43.0, :landscape, false, false)
end

# A game that writes down what it sees every tick, random numbers included.
$files["app/main.rb"] = <<~GAME
  def tick args
    kb = args.inputs.keyboard
    m = args.inputs.mouse
    c = args.inputs.controller_one
    args.state.log ||= [rand(1_000_000)]
    args.state.log << [Kernel.tick_count, (kb.key_down.truthy_keys + kb.key_held.truthy_keys).sort,
                       args.inputs.text.dup, m.x, m.y, m.relative_x, m.button_bits, m.wheel && m.wheel[:y],
                       c.a, c.left_analog_x_raw, args.inputs.touch.keys, rand(100)]
  end
GAME

# Calls the runtime's input hooks before the given __sdl_tick__ calls, as the
# engine's event dispatch does, then runs the calls.
def drive(rt, calls, inputs = {}, start = 0)
  calls.times do |k|
    (inputs[k] || []).each { |name, *values| rt.__send__(name, *values) }
    rt.__sdl_tick__(start + k * 1000 / 60)
  end
end

RECORDED_INPUTS = {
  3 => [[:key_down_raw, 97, 0], [:scancode_down_raw, 4, 0], [:textinput, "a"]],
  5 => [[:mouse_move_relative, 300, 200, 7, -3], [:mouse_button_pressed, 1]],
  6 => [[:key_up_raw, 97, 0], [:scancode_up_raw, 4, 0], [:mouse_wheel, 0, -2, true]],
  8 => [[:key_down_player_one, 15], [:left_analog_x_player_1, 20000], [:finger_down, 1, 640, 360]],
  9 => [[:key_held_player_one, 15], [:finger_move, 1, 650, 370], [:textinput, "h\u00e9 %\""]],
  10 => [[:key_up_player_one, 15], [:finger_up, 1], [:mouse_button_up, 1], [:key_down_raw, 0x400000E1, 1]],
  11 => [[:key_down_raw, 49, 1]],
  14 => [[:key_up_raw, 0x400000E1, 0], [:key_down_raw, 98, 0]]
}

# Live input during a replay: all of it must be ignored (losing the mouse
# does not let go of the replay's buttons either).
LIVE_INPUTS = {
  2 => [[:key_down_raw, 122, 0], [:scancode_down_raw, 7, 0], [:textinput, "z"], [:mouse_button_pressed, 3]],
  7 => [[:mouse_move_relative, 10, 10, 1, 1], [:left_analog_x_player_1, -30000], [:key_down_player_one, 14],
        [:window_mouse_focus_changed, false]],
  12 => [[:finger_down, 4, 1, 1], [:mouse_wheel, 0, 5, false], [:key_up_raw, 98, 0]]
}

def record_game(calls, inputs = RECORDED_INPUTS)
  $written.clear
  rt = runtime('/opt/qb/quillbrook mygame --record --seed 42 ')
  drive(rt, calls, inputs)
  rt.quit!
  $recorded_log = rt.args.state.log
  $recorded_text = $written.find { |name, _| name.start_with?("replay_") }[1]
end
)RUBY";

// This fixture gives each test its own interpreter with the helpers above already defined, so the
// game, the input tables and record_game are rebuilt for every test.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    // If a helper definition fails, the result is "Class: message" instead of :record_game, and
    // the test stops before anything is recorded.
    ASSERT_EQ(rb.eval(kHelpers), ":record_game");
  }
  RubyHarness rb;
};

TEST_F(Recording, SavesEveryCallWithItsTickAndTheSeed) {
  rb.eval("record_game(20)");
  // Call indices 3, 5, 6, 8, 9, 10, 11 and 14 become ticks 0, 2, 3, 5, 6, 7, 8 and 11. Text is
  // saved percent-encoded byte by byte, so the space, the percent sign, the quote and the two
  // UTF-8 bytes of é become %20, %25, %22 and %C3%A9, which keeps each call on one space-separated
  // line.
  EXPECT_EQ(rb.eval("$recorded_text"),
            "\"quillbrook input recording 1\\nseed 42\\nend 17\\n"
            "0 key_down_raw 97 0\\n0 scancode_down_raw 4 0\\n0 textinput a\\n"
            "2 mouse_move_relative 300 200 7 -3\\n2 mouse_button_pressed 1\\n"
            "3 key_up_raw 97 0\\n3 scancode_up_raw 4 0\\n3 mouse_wheel 0 -2 true\\n"
            "5 key_down_player_one 15\\n5 left_analog_x_player_1 20000\\n5 finger_down 1 640 360\\n"
            "6 key_held_player_one 15\\n6 finger_move 1 650 370\\n6 textinput h%C3%A9%20%25%22\\n"
            "7 key_up_player_one 15\\n7 finger_up 1\\n7 mouse_button_up 1\\n7 key_down_raw 1073742049 1\\n"
            "8 key_down_raw 49 1\\n"
            "11 key_up_raw 1073742049 0\\n11 key_down_raw 98 0\\n\"");
  EXPECT_EQ(rb.eval("log_has?('Input recording saved to replay_')"), "true");
  // What was saved reads back as the calls that were made.
  EXPECT_EQ(rb.eval("s, e, entries = R.parse($recorded_text); [s, e, entries.length, entries[13]]"),
            "[42, 17, 21, [6, :textinput, [\"h\\xc3\\xa9 %\\\"\"]]]");
  // This round trip tests the edges: a negative seed, tick -1, an empty text, and the smallest and
  // largest signed 32-bit values for mouse_wheel all come back unchanged.
  EXPECT_EQ(rb.eval("R.parse(R.format(-5, 3, [[-1, :textinput, ['']], [3, :mouse_wheel, [-2147483648, 2147483647, false]]]))"),
            "[-5, 3, [[-1, :textinput, [\"\"]], [3, :mouse_wheel, [-2147483648, 2147483647, false]]]]");
}

TEST_F(Recording, CallsItCannotKeepAreLeftOutWithOneLogLine) {
  // 97.5, 2**40 and the 1.5 wheel step are refused, so only the last key_down_raw is kept. Three
  // calls are left out but only two lines are logged, because the two refused key_down_raw calls
  // share one line.
  EXPECT_EQ(rb.eval("$rt = runtime('/opt/qb/quillbrook mygame --record '); $rt.recording.start_recording(1); "
                    "$rt.key_down_raw(97.5, 0); $rt.key_down_raw(2**40, 0); $rt.mouse_wheel(0, 1.5); "
                    "$rt.key_down_raw(98, 0); "
                    "[$rt.recording.entries.map { |e| e[1] }, $log.count { |l| l[2].include?('leaves out') }]"),
            "[[:key_down_raw], 2]");
  // The seed must fit a signed 32-bit integer, and 2**40 is refused with an ArgumentError before
  // recording starts.
  EXPECT_EQ(rb.eval("$rt.recording.start_recording(2**40)"),
            "ArgumentError: the seed must be an Integer from -2147483648 to 2147483647, not 1099511627776");
}

// Each case is a replay file that must be refused, together with the text its refusal log line
// must contain.
struct LieCase {
  const char* text;    // Ruby expression of the file's text (nil: no file)
  const char* reason;  // part of the log line
};

TEST_F(Recording, AFileThatLiesLeavesLiveInputAlone) {
  // Worked bounds: 4294967296 is 2**32 and -2 is negative, so both are refused as tick counts.
  // 2147483648 is one past the largest signed 32-bit int. 1e3 is refused although it names a whole
  // number, and in a%G1 the escape holds a G, which is not a hexadecimal digit.
  const LieCase cases[] = {
      {"nil", "could not be read"},
      {"''", "is empty"},
      {"\"seed 1\\n\"", "is not an input recording"},
      {"\"quillbrook input recording 1\\nend 4\\n\"", "has no seed line"},
      {"\"quillbrook input recording 1\\nseed 99999999999999999999\\n\"", "line 2: \"seed\" needs one whole number"},
      {"\"quillbrook input recording 1\\nseed 1\\n4294967296 key_down_raw 97 0\\n\"", "line 3: the tick count must be"},
      {"\"quillbrook input recording 1\\nseed 1\\n-2 key_down_raw 97 0\\n\"", "line 3: the tick count must be"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 key_down_raw 2147483648 0\\n\"",
       "line 3: \"2147483648\" is not a valid int value for key_down_raw"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 key_down_raw 1e3 0\\n\"", "line 3: \"1e3\" is not a valid int"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 system rm\\n\"", "line 3: \"system\" is not an input call"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 key_down_raw 97\\n\"", "line 3: key_down_raw takes 2 values, not 1"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 key_down_player_two 7\\n\"",
       "line 3: \"7\" is not a valid slot value for key_down_player_two"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 mouse_wheel 0 1 yes\\n\"", "line 3: \"yes\" is not a valid bool"},
      {"\"quillbrook input recording 1\\nseed 1\\n1 textinput a%G1\\n\"", "line 3: \"a%G1\" is not a valid text"},
      {"\"quillbrook input recording 1\\nseed 1\\n5 mouse_button_pressed 1\\n4 mouse_button_up 1\\n\"",
       "line 4: the tick count goes backwards"},
      {"\"quillbrook input recording 1\\nseed 1\\nend 3\\n5 mouse_button_pressed 1\\n\"",
       "ends (tick 3) before its last input (tick 5)"},
  };
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts a fresh runtime that asks for a replay at speed 3, then gives it six calls,
    // in which the replay is tried and refused.
    rb.eval(std::string("$log.clear; $files['lies.txt'] = ") + c.text +
            "; $rt = runtime('/opt/qb/quillbrook mygame --replay lies.txt --speed 3 '); drive($rt, 6)");
    // A refused replay also drops the requested speed, so the game runs at 1.
    EXPECT_EQ(rb.eval("[$rt.recording.replaying?, $rt.simulation_speed]"), "[false, 1]");
    EXPECT_EQ(rb.eval(std::string("log_has?('* The replay did not start: lies.txt ") + c.reason + "')"), "true")
        << rb.eval("log_texts.select { |t| t.include?('replay') }");
    // Live input reaches the game.
    rb.eval("$rt.key_down_raw(97, 0); drive($rt, 1, {}, 200)");
    // The press sent before the extra call at time 200 appears in the game's last log entry as :a,
    // together with the :char and :raw_key names the press also set.
    EXPECT_EQ(rb.eval("$rt.args.state.log.last[1]"), "[:a, :char, :raw_key]");
  }
}

TEST_F(Recording, AReplayedGameEndsInTheRecordedStateAndLiveInputReturns) {
  rb.eval("record_game(20)");
  // The count is one rand entry plus one entry for each of ticks 0 to 17, so 1 + 18 = 19.
  ASSERT_EQ(rb.eval("$recorded_log.length"), "19");  // ticks 0..17 and the first random number
  for (const char* speed : {"1", "3"}) {
    SCOPED_TRACE(speed);
    rb.eval(std::string("$files['rec.txt'] = $recorded_text; $log.clear; "
                        "$rt = runtime('/opt/qb/quillbrook mygame --replay rec.txt --speed ") +
            speed + " ')");
    // Under a speed of 3 each call runs three steps: the replay is over in a third of the calls.
    rb.eval(std::string("drive($rt, ") + (std::string(speed) == "1" ? "20" : "8") + ", LIVE_INPUTS)");
    // The log holds both kinds of rand call, so equality needs the seed from the file as well as
    // every recorded input. It also shows that LIVE_INPUTS, such as the z key at call 2 and the
    // right button, never reached the game.
    EXPECT_EQ(rb.eval("$rt.args.state.log.first(19) == $recorded_log"), "true")
        << rb.eval("$rt.args.state.log.first(19)") << "\n" << rb.eval("$recorded_log");
    EXPECT_EQ(rb.eval("[$rt.recording.replaying?, log_has?('Replay of rec.txt finished; live input is back.')]"),
              "[false, true]");
    // What the replay left pressed ("b", from tick 12) was let go, and the speed is back to 1.
    rb.eval("drive($rt, 2, {}, 1000)");
    // The live key_up_raw for 98 at call 12 was ignored, so the empty key list shows that the end
    // of the replay released b itself.
    EXPECT_EQ(rb.eval("[$rt.args.state.log.last[1], $rt.simulation_speed]"), "[[], 1]");
    // Live input is back.
    rb.eval("$rt.key_down_raw(122, 0); $rt.mouse_button_pressed(3); drive($rt, 1, {}, 2000)");
    // l[6] is button_bits: button 3, the right one, sets bit 2, which gives 4.
    EXPECT_EQ(rb.eval("l = $rt.args.state.log.last; [l[1], l[6]]"), "[[:char, :raw_key, :z], 4]");
  }
}

// A game that ignores the requests of the built-in server: requests that
// arrived while it was recorded, and none while it is replayed.
TEST_F(Recording, RequestsArrivingDuringTheRecordingDoNotTurnTheReplayAside) {
  // The two requests arrive before calls 4 and 7, between the recorded inputs, and are merged into
  // the same table.
  rb.eval("with_requests = RECORDED_INPUTS.merge(4 => [[:new_http_request, '127.0.0.1', 'GET', '/a', {}, '', :h1]], "
          "7 => [[:new_http_request, '127.0.0.1', 'POST', '/b', {}, 'x', :h2]]); "
          "$responses = []; record_game(20, with_requests)");
  // Both reached the game, which left them to be turned away at quit.
  ASSERT_EQ(rb.eval("[$recorded_log.length, $responses.map { |r| r[0, 2] }]"), "[19, [[:h1, 400], [:h2, 400]]]");
  // The replay receives no requests, and LIVE_INPUTS is its only outside input.
  rb.eval("$files['rec.txt'] = $recorded_text; $rt = runtime('/opt/qb/quillbrook mygame --replay rec.txt ')");
  rb.eval("drive($rt, 20, LIVE_INPUTS)");
  // The replay gives the same 19 entries as the recording, even though it runs without the two
  // requests.
  EXPECT_EQ(rb.eval("$rt.args.state.log.first(19) == $recorded_log"), "true")
      << rb.eval("$rt.args.state.log.first(19)") << "\n" << rb.eval("$recorded_log");
  EXPECT_EQ(rb.eval("log_has?('Replay of rec.txt finished; live input is back.')"), "true");
}

TEST_F(Recording, ControlRStopsAReplayAndTheResetOptionWorks) {
  rb.eval("record_game(20); $files['rec.txt'] = $recorded_text");
  rb.eval("$rt = runtime('/opt/qb/quillbrook mygame --replay rec.txt '); drive($rt, 6)");
  // After six calls the replay is still running, because the recording reaches tick 17.
  ASSERT_EQ(rb.eval("$rt.recording.replaying?"), "true");
  // A live key that is not control+R is ignored; control+R ends the replay and goes on.
  EXPECT_EQ(rb.eval("$rt.key_down_raw(114, 0); r1 = $rt.recording.replaying?; $rt.key_down_raw(114, 64); "
                    "[r1, $rt.recording.replaying?, log_has?('Replay of rec.txt stopped by control+R'), "
                    "$rt.args.inputs.keyboard.key_down.r.is_a?(Integer)]"),
            "[true, false, true, true]");
  // With the reset option on, control and r held reset the game on the next tick.
  rb.eval("$rt.args.state.marker = 1; $rt.key_down_raw(0x400000E0, 64); drive($rt, 2, {}, 500)");
  // Left control is held after the r press, but the reset option is off, so two calls leave the
  // state alone.
  EXPECT_EQ(rb.eval("$rt.args.state.marker"), "1");
  rb.eval("$rt.reset_via_ctrl_r = true; drive($rt, 3, {}, 1000)");
  // With the option on, the following calls reset the game, so args.state no longer has marker.
  EXPECT_EQ(rb.eval("[$rt.args.state.marker, log_has?('Resetting the game (control+r).')]"), "[nil, true]");
  // With shift as well, the runtime reboots.
  rb.eval("$rt.key_down_raw(0x400000E1, 65); drive($rt, 2, {}, 2000)");
  // Mask 65 is 64 | 1, which is control and left shift together, and this requests a reboot
  // instead of a reset.
  EXPECT_EQ(rb.eval("$rt.reboot_requested"), "true");
}

}  // namespace
