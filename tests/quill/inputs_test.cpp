// The framework's keyboard, mouse and controller state, driven through the
// runtime's input callbacks in a bare interpreter: key names and shift maps,
// codes without names, the key-set helpers, stick values and dead zone,
// button names, and mouse clicks across ticks.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

struct Case {
  const char* expr;
  const char* expected;
};

class Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    ASSERT_EQ(rb.eval("$rt = " + quill_new_runtime() +
                      "; $in = $rt.args.inputs; $kb = $in.keyboard; K = QBK::KeyboardKeys; "
                      "Kernel.tick_count = 10; Kernel.global_tick_count = 10; nil"),
              "nil");
  }
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr);
      EXPECT_EQ(rb.eval(c.expr), c.expected);
    }
  }
  RubyHarness rb;
};

TEST_F(Inputs, KeyCodesToNames) {
  check({
      {"K.sdl_to_key(97, 0)", "[:a]"},
      {"K.sdl_to_key(97, 1)", "[:a, :shift]"},
      {"K.sdl_to_key(49, 2)", "[:exclamation_point, :shift]"},
      {"K.sdl_to_key(0x400000E0, 64)", "[:control_left, :control, :control]"},
      {"K.sdl_to_key(0x400000E6, 512)", "[:alt_right, :alt, :alt]"},
      {"K.sdl_to_key(13, 0)", "[:enter]"},
      {"K.sdl_to_key(8, 0)", "[:backspace]"},
      {"K.sdl_to_key(127, 0)", "[:delete]"},
      {"K.sdl_to_key(0x4000003A, 0)", "[:f1]"},
      {"K.sdl_to_key(0x40000045, 0)", "[:f12]"},
      {"K.sdl_to_key(0x4000004D, 0)", "[:end]"},
      {"K.sdl_to_key(0x40000052, 0)", "[:up_arrow]"},
      {"K.sdl_to_key(0x40000062, 0)", "[:kp_zero]"},
      {"K.sdl_to_key(0x40000067, 0)", "[:kp_equals]"},
      {"K.sdl_to_key(0x40000112, 0)", "[:ac_bookmarks]"},
      {"K.sdl_to_key(178, 0)", "[:superscript_two]"},
      {"K.sdl_to_key(96, 1)", "[:tilde, :shift]"},
      // Codes with no name in the table get no method names.
      {"K.sdl_to_key(228, 0)", "[]"},
      {"K.sdl_to_key(1, 0)", "[]"},
      {"K.sdl_to_key(0x40000999, 0)", "nil"},
  });
}

TEST_F(Inputs, CharactersAndShiftMaps) {
  check({
      {"K.char_with_shift(228, 0) == 'ä'", "true"},
      {"K.char_with_shift(233, 0) == 'é'", "true"},
      {"K.char_with_shift(223, 0) == 'ß'", "true"},
      {"K.char_with_shift(49, 1)", "\"!\""},
      {"K.char_with_shift(97, 2)", "\"A\""},
      {"K.char_with_shift(91, 1)", "\"{\""},
      {"K.char_with_shift(300, 0)", "nil"},
      {"K.shift_char_to_char_hash[:exclamation_point]", ":one"},
      {"K.shift_char_to_char_hash[:question_mark]", ":forward_slash"},
      {"K.char_to_shift_char_hash[:period]", ":greater_than"},
      {"K.char_to_shift_char_hash.size", "21"},
      {"K.sdl_modifier_key_methods(1 | 128 | 2048)", "[:shift_left, :shift, :meta, :meta_right, :control, :control_right]"},
      {"[K.sdl_shift_key?(0x400000E5), K.sdl_modifier_key?(0x400000E8), K.modifier_meta?(1024)]",
       "[true, false, true]"},
  });
}

TEST_F(Inputs, KeyEventsThroughTheRuntime) {
  check({
      // A Latin-1 key code neither raises nor names a method.
      {"$rt.key_down_raw(228, 0); [$kb.key_down.char == 'ä', $kb.key_down.truthy_keys.sort, $kb.key_down.keycodes]",
       "[true, [:char, :raw_key], {228=>10}]"},
      {"$kb.clear; $rt.key_down_raw(0x400000E1, 1); $rt.inputs_tick_after; Kernel.tick_count = 11; "
       "$rt.key_down_raw(49, 1); [$kb.key_down.exclamation_point, $kb.key_down.one, $kb.key_down.char, "
       "$kb.key_held.shift]",
       "[11, 11, \"!\", 10]"},
      {"$kb.clear; $rt.key_down_raw(0x400000E0, 64); [$kb.key_down.ctrl, $kb.key_down.left_ctrl, $kb.key_down.control_left]",
       "[11, 11, 11]"},
      {"$rt.key_down_raw(115, 64); $kb.ctrl_s", "true"},
      {"$kb.shift_s", "false"},
      {"$kb.clear; $rt.key_down_raw(32, 0); [$kb.key_down.space!, $kb.key_down.space]", "[11, nil]"},
      {"$kb.clear; $kb.key_held.right_arrow = 3; $rt.key_down_raw(0x40000050, 0); $kb.left_right", "-1"},
      {"$kb.clear; $kb.key_held.up_arrow = 3; $kb.key_held.right_arrow = 3; v = $kb.directional_vector; "
       "[(v[:x] - 0.70710678).abs < 1e-6, (v[:y] - 0.70710678).abs < 1e-6]",
       "[true, true]"},
      // A repeat while held is a repeat, not a new press.
      {"$kb.clear; $rt.key_down_raw(97, 0); $rt.inputs_tick_after; Kernel.tick_count = 12; $rt.inputs_tick_before; "
       "$rt.key_down_raw(97, 0); r = [$kb.key_down.a, $kb.key_held.a, $kb.key_repeat.a]; Kernel.tick_count = 11; r",
       "[false, 11, 12]"},
      {"$kb.clear; $rt.scancode_down_raw(26, 0); [$kb.up, $kb.key_down.w_scancode]", "[11, 11]"},
      {"[$kb.key_down.back_slash = 4, $kb.key_down.backslash, K.aliases[:break]]", "[4, 4, :pause]"},
  });
}

// A script of key events with tick boundaries ("|"); after it one more tick
// passes, and the keys still down or held are listed. A release must clear
// every name its press set, whatever happened to shift in between.
TEST_F(Inputs, AReleaseClearsEveryNameItsPressSet) {
  ASSERT_EQ(rb.eval(R"RUBY(
    $run = lambda do |script|
      $kb.clear
      tick = lambda do
        Kernel.tick_count += 1
        $rt.inputs_tick_before
        $rt.inputs_tick_after
      end
      script.split(" ").each do |step|
        if step == "|"
          tick.call
        else
          kind, code, mask = step.split(":")
          code = Integer(code)
          mask = Integer(mask || "0")
          kind == "d" ? $rt.key_down_raw(code, mask) : $rt.key_up_raw(code, mask)
        end
      end
      tick.call
      ($kb.key_down.truthy_keys + $kb.key_held.truthy_keys - [:char, :raw_key]).uniq.sort
    end
    nil
  )RUBY"),
            "nil");
  // 0x400000E1 is left shift (mask 1), 0x400000E5 right shift (mask 2), 0x400000E0 left control (64).
  check({
      // "1" pressed, shift pressed, "1" released: one goes, shift stays.
      {"$run.call('d:49 | d:1073742049:1 | u:49:1')", "[:shift, :shift_left]"},
      // "!" typed with shift let go in the tick of the press.
      {"$run.call('d:1073742049:1 | d:49:1 u:1073742049:0 | u:49:0')", "[]"},
      // "Hi!" typed quickly, everything within one tick.
      {"$run.call('d:1073742049:1 d:104:1 u:104:1 u:1073742049:0 d:105:0 u:105:0 "
       "d:1073742049:1 d:49:1 u:1073742049:0 u:49:0')",
       "[]"},
      // Right shift and "/": question_mark and forward_slash both go.
      {"$run.call('d:1073742053:2 | d:47:2 | u:1073742053:0 | u:47:0')", "[]"},
      // A repeat under shift adds exclamation_point; the release clears it.
      {"$run.call('d:49 | d:1073742049:1 | d:49:1 | u:1073742049:0 | u:49:0')", "[]"},
      // Shift still held when "1" is released: shift stays held.
      {"$run.call('d:1073742049:1 | d:49:1 | u:49:1')", "[:shift, :shift_left]"},
      // Control held over a letter: the letter goes, control stays.
      {"$run.call('d:1073742048:64 | d:115:64 | u:115:64')", "[:control, :control_left]"},
  });
}

TEST_F(Inputs, UnknownKeyNameRaisesWithSuggestions) {
  std::string text = rb.eval("$kb.key_down.spacebar");
  EXPECT_EQ(text.rfind("NoMethodError: * ERROR:\n** :", 0), 0u) << text;
  EXPECT_NE(text.find("** :a \"A\"\n"), std::string::npos);
  EXPECT_NE(text.find("** :f1 raw_key == 1073741882\n"), std::string::npos);
  EXPECT_NE(text.find("There is no key on the keyboard called :spacebar. Did you mean :space (\"\")?.\n"
                      "Full list of available keys =:points_up:=.\n"),
            std::string::npos);
}

TEST_F(Inputs, StickValuesDeadZoneAndButtonNames) {
  check({
      {"$rt.left_analog_x_player_1(3000); $c = $in.controller_one; [$c.left_analog_x_raw, $c.left_analog_x_perc]",
       "[0, 0.0]"},
      {"$rt.left_analog_x_player_1(16384); [$c.left_analog_x_raw, $c.left_analog_x_perc]", "[16384, 0.5]"},
      {"$rt.left_analog_x_player_1(3600); $c.left_analog_x_raw", "0"},
      {"$rt.left_analog_x_player_1(3601); [$c.left_analog_x_raw, $c.left_analog_x_perc]", "[3601, 0.11]"},
      {"$rt.left_analog_y_player_1(-32767); [$c.left_analog_y_raw, $c.left_analog_y_perc]", "[32767, 1.0]"},
      {"$rt.left_analog_x_player_1(0); $c.left_analog_angle", "90.0"},
      {"$rt.left_analog_y_player_1(0); $c.left_analog_angle", "nil"},
      {"$rt.right_analog_x_player_4(-20000); $in.controller_four.right_analog_x_perc", "-0.61"},
      {"$rt.controller_key_down(2, 28); $t = $in.controller_two; [$t.back, $t.select, $t.key_down.back]",
       "[11, 11, 11]"},
      {"$rt.controller_key_held(2, 26); [$t.dpad_left, $t.directional_left, $t.left_dpad, $t.key_held.dpad_left]",
       "[11, 11, 11, 11]"},
      {"$rt.controller_key_down(1, 7)", "KeyError: Key not found: 7"},
      {"$rt.controller_one_connected('Pad'); $rt.controller_key_down(1, 15); "
       "[$c.connected, $c.name, $c.a, $in.last_active]",
       "[true, \"Pad\", 11, :controller]"},
      {"$rt.controller_one_disconnected; [$c.connected, $in.last_active]", "[false, :keyboard]"},
  });
}

TEST_F(Inputs, ControllerButtonAcrossTicks) {
  // Reports of three ticks: down, held, up; clear_inputs runs after each game tick.
  check({
      {"$rt.controller_key_down(2, 15); $c = $in.controller_two; r = [$c.key_down.a, $c.a]; $rt.clear_inputs; r",
       "[11, 11]"},
      {"Kernel.tick_count = 11; $rt.controller_key_held(2, 15); r = [$c.key_down.a, $c.key_held.a]; "
       "$rt.clear_inputs; r",
       "[nil, 12]"},
      {"Kernel.tick_count = 12; $rt.controller_key_held(2, 15); $c.key_held.a", "12"},
      {"Kernel.tick_count = 13; $rt.controller_key_up(2, 15); [$c.key_up.a, $c.key_held.a, $c.a]", "[14, nil, nil]"},
      {"k = QBK::Controller::Keys.new; QBK::Controller::Keys::LABELS.each { |l| k.activate(l) }; "
       "n = k.truthy_keys.length; k.clear; [n, k.truthy_keys]",
       "[21, []]"},
  });
}

TEST_F(Inputs, MouseButtonsAndBufferedClicks) {
  check({
      // Buttons 0 and above 5 are ignored.
      {"$rt.mouse_button_pressed(0); $rt.mouse_button_pressed(6); $in.mouse.button_bits", "0"},
      {"$rt.mouse_move_relative(100, 101, 0, 0); $m = $in.mouse; [$m.x, $m.y]", "[100, 619]"},
      // Pressed and released in one tick: a buffered click, no held point.
      {"$rt.mouse_button_pressed(1); $rt.mouse_button_up(1); $b = $m.buttons.left; "
       "[$b.buffered_click.class, $b.held, $m.key_down.left.x]",
       "[QBK::MousePoint, nil, 100]"},
      {"$rt.clear_inputs; Kernel.tick_count = 11; Kernel.global_tick_count = 11; $rt.mouse_button_pressed(1); "
       "$rt.clear_inputs; Kernel.tick_count = 16; Kernel.global_tick_count = 16; $b.held.created_at",
       "12"},
      {"$rt.mouse_move_relative(102, 101, 0, 0); $rt.mouse_button_up(1); $b.buffered_click.class", "QBK::MousePoint"},
      {"$rt.clear_inputs; Kernel.tick_count = 20; Kernel.global_tick_count = 20; $rt.mouse_button_pressed(1); "
       "$rt.clear_inputs; Kernel.tick_count = 40; Kernel.global_tick_count = 40; $rt.mouse_button_up(1); "
       "$b.buffered_click",
       "nil"},
      {"$rt.mouse_wheel(0, 1); $rt.mouse_wheel(0, 2); $m.wheel[:y]", "3"},
      // Relative mode hands on the system's motion, y upwards.
      {"$rt.instance_variable_set(:@mouse_grab, 2); $rt.mouse_move_relative(0, 0, 5, 7); [$m.relative_x, $m.relative_y]",
       "[5, -7]"},
  });
}

// A button serializes the mouse's place, pressed or not.
TEST_F(Inputs, AButtonSerializesWhereTheMouseIs) {
  check({
      {"$m = $in.mouse; $rt.mouse_move_relative(300, 101, 0, 0); $rt.mouse_button_pressed(3); "
       "s = $m.buttons.right.serialize; [s[:id], s[:x], s[:y], s[:click][:x], s[:up]]",
       "[:right, 300, 619, 300, nil]"},
      {"$rt.mouse_move_relative(-7, 720, 0, 0); [$m.buttons.middle.serialize, $m.serialize[:x], $m.serialize[:y]]",
       "[{:id=>:middle, :x=>-7, :y=>0, :click=>nil, :up=>nil}, -7, 0]"},
  });
}

// The grab mode the game set decides where relative motion comes from.
TEST_F(Inputs, RelativeMotionFollowsTheGrabModeTheGameSet) {
  ASSERT_EQ(rb.eval("class FFI::Draw; def set_mouse_grab(mode); ($grabs ||= []) << mode; nil; end; end; "
                    "$m = $in.mouse; $rt.mouse_move_relative(100, 101, 0, 0); nil"),
            "nil");
  check({
      {"$rt.mouse_grab", "0"},
      // Relative mode: the system's values, y upwards, whatever the positions did.
      {"$rt.set_mouse_grab(2); $rt.mouse_move_relative(100, 101, 5, 7); [$rt.mouse_grab, $m.relative_x, $m.relative_y]",
       "[2, 5, -7]"},
      {"$rt.mouse_move_relative(90, 111, -3, 2); [$m.x, $m.y, $m.relative_x, $m.relative_y, "
       "$m.buttons.left.relative_x]",
       "[90, 609, -3, -2, -3]"},
      // A mode outside 0..2 is refused before it reaches the renderer and is not recorded.
      {"begin; $rt.set_mouse_grab(7); rescue ArgumentError; end; $rt.mouse_move_relative(90, 111, 4, 4); "
       "[$rt.mouse_grab, $m.relative_x, $grabs]",
       "[2, 4, [2]]"},
      // Grab 1 keeps the pointer in the window: motion is the change of position.
      {"$rt.set_mouse_grab(1); $rt.mouse_move_relative(95, 101, 50, 50); [$rt.mouse_grab, $m.relative_x, $m.relative_y]",
       "[1, 5, 10]"},
      {"$rt.set_mouse_grab(0); $rt.mouse_move_relative(85, 121, 50, 50); [$rt.mouse_grab, $m.relative_x, $m.relative_y]",
       "[0, -10, -20]"},
      {"['2', nil].map { |v| begin; $rt.set_mouse_grab(v); rescue TypeError; :refused; end } << $rt.mouse_grab",
       "[:refused, :refused, 0]"},
  });
}

// Buttons held when the window loses the mouse are released then, and their
// late real release is not a second one.
TEST_F(Inputs, LosingTheMouseReleasesHeldButtons) {
  check({
      {"$m = $in.mouse; $rt.mouse_move_relative(300, 101, 0, 0); $rt.mouse_button_pressed(1); "
       "$rt.mouse_button_pressed(3); $rt.clear_inputs; Kernel.tick_count = 11; Kernel.global_tick_count = 11; "
       "$rt.window_mouse_focus_changed(false); "
       "[$m.has_focus, $m.button_bits, $m.up_at, $m.key_up.left.class, $m.key_up.right.class, $m.key_up.middle]",
       "[false, 0, 11, QBK::MousePoint, QBK::MousePoint, nil]"},
      {"$rt.clear_inputs; Kernel.tick_count = 12; Kernel.global_tick_count = 12; [$m.left, $m.right, $m.held]",
       "[nil, nil, nil]"},
      // The real releases arrive later: nothing happens.
      {"$rt.mouse_button_up(1); $rt.mouse_button_up(3); [$m.up, $m.key_up.left, $m.key_up.right]", "[nil, nil, nil]"},
      // A new press and release work as always.
      {"$rt.mouse_button_pressed(1); $rt.mouse_button_up(1); [$m.button_bits, $m.key_up.left.class]",
       "[0, QBK::MousePoint]"},
      // Focus gained keeps the buttons; with none held, a loss releases nothing.
      {"$rt.clear_inputs; $rt.mouse_button_pressed(5); $rt.window_mouse_focus_changed(true); $m.button_bits", "16"},
      {"$rt.mouse_button_up(5); $rt.clear_inputs; $rt.window_mouse_focus_changed(false); [$m.button_bits, $m.up]",
       "[0, nil]"},
  });
}

// The sets cleared every step skip the work while nothing was written to
// them; what a game writes itself (tests simulating input do) is cleared like
// what the engine reports, however often the set was found empty before.
TEST_F(Inputs, WhatAGameWritesIsClearedAfterTheStep) {
  check({
      {"$c = $in.controller_one; $rt.clear_inputs; $c.key_down.a = 3; $c.key_up.dpad_up = 4; "
       "r = [$c.key_down.truthy_keys, $c.key_up.truthy_keys]; $rt.clear_inputs; "
       "r + [$c.key_down.a, $c.key_up.directional_up]",
       "[[:a], [:directional_up], nil, nil]"},
      {"$rt.clear_inputs; $c.key_down.start = 1; $rt.clear_inputs; $c.key_down.start", "nil"},
      {"$rt.inputs_tick_after; $kb.key_up.space = 10; $kb.key_repeat.b = 10; r = $kb.key_up.truthy_keys; "
       "$rt.inputs_tick_after; r + [$kb.key_up.truthy_keys, $kb.key_repeat.b]",
       "[:space, [], false]"},
      // A set whose keys all went false answers none, and then the next one written.
      {"$kb.key_held.x = 1; $kb.key_held.x = false; r = $kb.key_held.truthy_keys; $kb.key_held.set([:y]); "
       "[r, $kb.key_held.truthy_keys]",
       "[[], [:y]]"},
      {"$m = $in.mouse; $m.buttons.right.press_at!(4, 5); $rt.clear_inputs; "
       "[$m.buttons.right.click, $m.buttons.right.previous_click.x, $m.click]",
       "[nil, 4, nil]"},
      {"$m.wheel = { x: 0, y: 2 }; $rt.clear_inputs; $m.wheel", "nil"},
      {"$m.relative_y = 3; $rt.clear_inputs; $m.relative_y", "0"},
  });
}

}  // namespace

// Key codes whose value went false or nil leave all three sets at the start
// and the end of a step; truthy ones stay, and empty sets stay empty.
TEST_F(Inputs, FalsyKeyCodesAreDroppedFromEverySet) {
  check({
      {"$kb.key_down.keycodes = { 1 => 5, 2 => false }; $kb.key_held.keycodes = { 3 => nil, 4 => 7 }; "
       "$kb.key_up.keycodes = {}; $rt.__drop_falsy_keycodes__($kb); "
       "[$kb.key_down.keycodes, $kb.key_held.keycodes, $kb.key_up.keycodes]",
       "[{1=>5}, {4=>7}, {}]"},
      {"$kb.key_up.keycodes = { 9 => false }; $kb.key_held.keycodes = { 4 => 7 }; h = $kb.key_held.keycodes; "
       "$rt.__drop_falsy_keycodes__($kb); [$kb.key_up.keycodes, $kb.key_held.keycodes.equal?(h)]",
       "[{}, true]"},
  });
}
