// The args object the game's tick receives: members, render targets, pixel
// arrays, shortcuts, the per-tick steps and the missing-method hint.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

class Args : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    // The statement ends in nil so the expected result is "nil" and not the inspected args; $rt
    // and $args are globals so that every later eval string can reach them.
    ASSERT_EQ(rb.eval("$rt = " + quill_new_runtime() + "; $args = $rt.args; nil"), "nil");
  }
  // Test fixtures are constructed anew for each test, so each test gets its own interpreter and
  // globals such as $files, $clicks or $gains do not carry over between tests.
  RubyHarness rb;
};

TEST_F(Args, MembersAndDefaults) {
  struct Case {
    const char* expr;
    const char* expected;
  };
  // The cases share one interpreter and run in order: the tick_count of -1 is checked before the
  // case that sets it to 7. In the last case, a runtime made with 720 before 1280 and :portrait
  // gives ratio_w 9 where the default gives 16.
  const Case cases[] = {
      {"[$args.inputs.class, $args.outputs.class, $args.audio.class, $args.grid.class]",
       "[QBK::Inputs, QBK::TopLevelOutputs, AudioHash, QBK::Grid]"},
      {"[$args.geometry, $args.fn, $args.easing, $args.string]", "[QBK::Geometry, QBK::Fn, QBK::Easing, String]"},
      {"[$args.state.class, $args.state.tick_count, $args.temp_state.class]",
       "[QBK::OpenEntity, -1, QBK::OpenEntity]"},
      {"[$args.runtime.equal?($rt), $args.qbk.equal?($rt), $args.recording.equal?($rt.recording)]",
       "[true, true, true]"},
      {"[$args.events, $args.passes, $args.wizards.class]", "[{:resize_occurred=>false, :raw=>[]}, [], QBK::Wizards]"},
      {"[$layout.equal?($args.layout), $args.layout.w, $args.layout.h, $args.layout.ratio_w, $args.layout.ratio_h]",
       "[true, 1280, 720, 16, 9]"},
      {"[$args.grid.w, $args.grid.h, $args.outputs.args.equal?($args)]", "[1280, 720, true]"},
      {"[$args.solids.equal?($args.outputs.solids), $args.static_sprites.equal?($args.outputs.static_sprites), "
       "$args.mouse.equal?($args.inputs.mouse), $args.controller_four.equal?($args.inputs.controllers[3])]",
       "[true, true, true, true]"},
      {"[$args.destructure.map(&:class)]",
       "[[QBK::Grid, QBK::Inputs, QBK::OpenEntity, QBK::TopLevelOutputs, QBK::Runtime, Array]]"},
      {"$args.tick_count = 7; [$args.tick_count, $args.state.tick_count]", "[7, 7]"},
      {"QBKRuntime.new('Linux', false, 0, 720, 1280, '', '', -43.0, :portrait, false, false).args.layout.ratio_w",
       "9"},
  };
  for (const Case& c : cases) {
    // The trace adds the expression to any failure message, so a failing case can be told apart
    // from the others.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(rb.eval(c.expr), c.expected);
  }
}

TEST_F(Args, RenderTargets) {
  const std::string reserved =
      "RuntimeError: * ERROR: Unable to create render target with name ~NAME~.\n"
      "The render target name ~NAME~ is reserved/used by Quillbrook.\n"
      "Please use another name for your render target.\n";
  for (const char* name : {"pixel", "solid"}) {
    std::string expected = reserved;
    // Every "NAME" is replaced and the tildes are kept, so "~NAME~" becomes "~pixel~"; the loop
    // searches again after each replacement until none is left, and 4 is the length of "NAME".
    for (size_t at; (at = expected.find("NAME")) != std::string::npos;) expected.replace(at, 4, name);
    // A raised error comes back from eval as its class and message, which is why the expected
    // value is the message text itself.
    EXPECT_EQ(rb.eval(std::string("$args.render_target(:") + name + ")"), expected);
  }
  // One target per name and tick, appended to the passes once.
  EXPECT_EQ(rb.eval("a = $args.render_target(:minimap); b = $args.render_target('minimap'); "
                    "[a.equal?(b), $args.passes.length, a.target, a.transient, a.clear_before_render, a.w, a.h]"),
            "[true, 1, \"minimap\", true, true, 1280, 720]");
  // The symbol :minimap and the string 'minimap' share a single entry, kept under the string key.
  EXPECT_EQ(rb.eval("$args.render_targets.keys"), "[\"minimap\"]");
  // A size drawn in one tick is the size of the same name in the next.
  rb.eval("$files['app/main.rb'] = \"def tick args; t = args.render_target(:minimap); $sizes << [t.w, t.h]; "
          "t.w = 100; t.h = 50; end\"; $sizes = []; $rt2 = " +
          quill_new_runtime() + "; 5.times { |k| $rt2.__sdl_tick__(k * 17) }");
  // Five __sdl_tick__ calls record only three sizes. The first is the 1280x720 default, and the
  // later ones are the 100x50 the game set in the tick before.
  EXPECT_EQ(rb.eval("$sizes"), "[[1280, 720], [100, 50], [100, 50]]");
  // After the game's tick the screen is the last pass and has the canvas size.
  EXPECT_EQ(rb.eval("p = $rt2.args.passes; [p.length, p.last.class, p.last.target, p.last.width, p.last.height, "
                    "p.first.background_color]"),
            "[2, QBK::TopLevelOutputs, nil, 1280, 720, [255, 255, 255, 0]]");
  // A colour with three components gains an alpha of 255. The default background of the first pass
  // has an alpha of 0 instead.
  EXPECT_EQ(rb.eval("$rt2.args.outputs.background_color = [10, 20, 30]; $rt2.args.outputs.background_color"),
            "[10, 20, 30, 255]");
  EXPECT_EQ(rb.eval("[$args.clear_render_targets, $args.render_targets_clear, $args.render_targets_render_at]"),
            "[{}, {}, {}]");
}

TEST_F(Args, PixelArraysAndCollections) {
  // A symbol and a string name return the same pixel array, stored under the string key.
  EXPECT_EQ(rb.eval("a = $args.pixel_array(:noise); [a.equal?($args.pixel_array('noise')), a.class, "
                    "$args.pixel_arrays.keys]"),
            "[true, QBK::PixelArray, [\"noise\"]]");
  EXPECT_EQ(rb.eval("[$args.pixel_arrays_clear, $args.pixel_arrays]"), "[{}, {}]");
  // Five values are pushed and four entries remain; only the length is returned, so which pushes
  // were counted is not checked here.
  EXPECT_EQ(rb.eval("s = $args.outputs.solids; s << { x: 1 }; s << nil; s << 5; s << [{ x: 2 }, [{ x: 3 }]]; "
                    "s << [0, 0, 10, 10]; s.length"),
            "4");
}

// Every dynamic collection (and the screenshot list) starts a step empty; the
// static ones keep what they hold.
TEST_F(Args, ClearEmptiesEveryDynamicCollection) {
  // The expected arrays hold eight entries, one for each name in COLLECTIONS. Each collection gets
  // one dynamic and one static_ entry; clear empties the dynamic ones and the screenshots and
  // leaves each static one at 1.
  EXPECT_EQ(rb.eval("o = $args.outputs; QBK::Outputs::COLLECTIONS.each { |n, _| o.__send__(n) << { x: 1 }; "
                    "o.__send__(:\"static_#{n}\") << { x: 2 } }; o.screenshots << { path: 'a.png' }; o.clear; "
                    "[QBK::Outputs::COLLECTIONS.map { |n, _| o.__send__(n).length }, "
                    "QBK::Outputs::COLLECTIONS.map { |n, _| o.__send__(:\"static_#{n}\").length }, o.screenshots]"),
            "[[0, 0, 0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1, 1], []]");
}

// An Array primitive's values come from the positions of its layout; keys
// the layout does not have are nil, and a layout not in the table still works.
TEST_F(Args, ArrayPrimitiveValuesFollowTheirLayout) {
  const char* d = "D = QBK::Runtime::Draw; ";
  // Eight values against the solid layout give eleven results, and the three positions the array
  // does not reach are nil.
  EXPECT_EQ(rb.eval(std::string(d) + "$rt.__values__([1, 2, 3, 4, 5, 6, 7, 8], D::SOLID_KEYS, D::ARRAY_SOLID)"),
            "[1, 2, 3, 4, 5, 6, 7, 8, nil, nil, nil]");
  EXPECT_EQ(rb.eval(std::string(d) + "$rt.__values__([1, 2, 3, 4, 'p', 6, 7], D::SPRITE_KEYS, D::ARRAY_SPRITE)[0, 11]"),
            "[1, 2, 3, 4, \"p\", 6, 7, nil, nil, nil, nil]");
  EXPECT_EQ(rb.eval(std::string(d) + "$rt.__values__([1, 2, 't', 4, 5, 6, 7, 8, 9, 'f'], D::LABEL_KEYS, "
                                     "D::ARRAY_LABEL)[0, 10]"),
            "[1, 2, \"t\", 4, 5, 6, 7, 8, 9, \"f\"]");
  EXPECT_EQ(rb.eval(std::string(d) + "$rt.__values__([1, 2, 3, 4, 5], D::LINE_KEYS, D::ARRAY_LINE)"),
            "[1, 2, 3, 4, 5, nil, nil, nil, nil, nil, nil]");
  // The layout [:a, :b] is not in the table and still works. :b is at 1 and takes 8, :z is absent
  // and gives nil, and :a is at 0 and takes 7.
  EXPECT_EQ(rb.eval(std::string(d) + "$rt.__values__([7, 8, 9], [:b, :z, :a], [:a, :b])"), "[8, nil, 7]");
}

TEST_F(Args, MethodMissingPointsAtState) {
  rb.eval("$args.state.player_x = 5");
  // The hint appears because state has player_x, set on the line before. The arguments are listed
  // as an empty array.
  EXPECT_EQ(rb.eval("$args.player_x"),
            "RuntimeError: * ERROR - :player_x method missing on ~QBK::Args~.\n"
            "The method\n"
            "  :player_x\n"
            "with args\n"
            "  []\n"
            "doesn't exist on #<QBK::Args tick_count: -1>.\n"
            "** POSSIBLE SOLUTION - ~args.state.player_x~ exists.\n"
            "Did you forget ~.state~ before ~.player_x~?\n");
  // player_y is not in state, so the plain NoMethodError comes back with no hint.
  EXPECT_EQ(rb.eval("$args.player_y").rfind("NoMethodError: undefined method 'player_y'", 0), 0u);
  // With arguments and an OpenEntity state the call ends in NoMethodError, while a Hash state
  // (below) still gives the hint.
  EXPECT_EQ(rb.eval("$args.player_x(1, 2)").rfind("NoMethodError", 0), 0u);
  // A Hash state counts too; the arguments are shown.
  EXPECT_NE(rb.eval("$args.state = { player_x: 1 }; $args.player_x(3)").find("with args\n  [3]\n"),
            std::string::npos);
}

TEST_F(Args, ClickAndTickAfter) {
  rb.eval("$files['app/main.rb'] = 'def tick args; $clicks << [args.click, args.click_at]; end'; $clicks = []");
  rb.eval("$rt = " + quill_new_runtime() + "; $rt.__sdl_tick__(0); $rt.__sdl_tick__(17); $rt.__sdl_tick__(34)");
  // The second pair of arguments is not reflected in the expected relative values. Those come from
  // the first pair: 100, and 720 - 201 = 519 with y counted upwards.
  rb.eval("$rt.mouse_move_relative(100, 201, 3, 4); $rt.mouse_button_pressed(1)");
  // Outside relative mode the motion is the difference of grid positions (y up).
  EXPECT_EQ(rb.eval("[$rt.args.mouse.relative_x, $rt.args.mouse.relative_y]"), "[100, 519]");
  rb.eval("$rt.__sdl_tick__(50); $rt.__sdl_tick__(67)");
  // The click was made before the game's tick 1 ran, in tick 0.
  EXPECT_EQ(rb.eval("$clicks"), "[[nil, nil], [{:x=>100, :y=>519}, 0], [nil, nil]]");
  // Once the ticks have run, the relative motion is back at 0.
  EXPECT_EQ(rb.eval("[$rt.args.mouse.relative_x, $rt.args.mouse.relative_y]"), "[0, 0]");

  // Temp state and raw events last one tick; the resize mark is cleared.
  rb.eval("a = $rt.args; a.temp_state.x = 1; a.events[:raw] << {}; a.events[:resize_occurred] = true; a.tick_after");
  // tick_after also adds the orientation_changed mark, set to false.
  EXPECT_EQ(rb.eval("[$rt.args.temp_state.x, $rt.args.events]"),
            "[nil, {:resize_occurred=>false, :raw=>[], :orientation_changed=>false}]");
}

TEST_F(Args, NewSoundsStartSilentThenAtTheirGain) {
  rb.eval("$args.audio[:old] = { input: 'a.wav', gain: 0.5 }; $args.tick_before");
  rb.eval("$args.audio[:new] = { input: 'b.wav', gain: 0.25 }; $audio_syncs = 0; $gains = []");
  rb.eval("class QBK::Runtime; def update_simulation_audio_state; $audio_syncs += 1; "
          "$gains << args.audio.values.map { |e| e[:gain] }; end; end");
  rb.eval("$args.tick_after");
  // Adding a new sound causes two synchronisations. The first carries the new sound at gain 0, and
  // the second carries its own gain of 0.25.
  EXPECT_EQ(rb.eval("[$audio_syncs, $gains]"), "[2, [[0.5, 0], [0.5, 0.25]]]");
  // The new sound's hash has gained a playtime of 0.0.
  EXPECT_EQ(rb.eval("$args.audio[:new]"), "{:input=>\"b.wav\", :gain=>0.25, :playtime=>0.0}");
  // Nothing new: no synchronisation.
  rb.eval("$args.tick_before; $args.tick_after");
  EXPECT_EQ(rb.eval("$audio_syncs"), "2");
}

TEST_F(Args, ResetAndSerialize) {
  // Kernel.tick_count is set just before reset, and state.tick_count follows it.
  rb.eval("$args.state.hp = 3; $args.outputs.static_solids << { x: 1 }; $args.audio[:a] = {}; "
          "$args.render_targets_render_at[:t] = 1; Kernel.tick_count = 9; $args.reset");
  EXPECT_EQ(rb.eval("[$args.state.tick_count, $args.outputs.static_solids.length, $args.audio.length, "
                    "$args.render_targets_render_at]"),
            "[9, 0, 0, {}]");
  // State survives reset: serialize still shows hp 3 next to the tick_count of 9.
  EXPECT_EQ(rb.eval("s = $args.serialize; [s.keys, s[:state]]"),
            "[[:state, :temp_state, :inputs, :passes, :outputs, :grid], {:tick_count=>9, :hp=>3}]");
}

}  // namespace
