// The runtime's window, cursor and display methods ($qbk, args.runtime):
// the command each writes for the renderer, the values they refuse, the
// mouse grab mode they keep; and the accessibility entries of args.outputs
// sent at the end of a simulation step.
#include <gtest/gtest.h>

#include <string>

#include "engine/render/render_context.h"
#include "tests/support/draw_host.h"

namespace {

// Google Test builds a new fixture object for each test, so every test starts from the DrawHost
// this member constructs, with nothing left over from the test before.
class RuntimeWindow : public ::testing::Test {
 protected:
  // An ASSERT here ends the test before its body runs, so no row is checked against a host that
  // did not boot.
  void SetUp() override { ASSERT_TRUE(host.booted()); }
  // Every record `code` writes outside a pass, one per line; an exception
  // is appended as "Class: message".
  std::string run(const std::string& code) {
    std::string result;
    // Any raise is turned into a String by the rescue, so the capture itself always completes and
    // the stream can still be checked.
    DecodedStream s = host.capture(
        [&] {
          // A clean run ends on the symbol :done, so `result` is ":done" and the value of the
          // caller's own last expression is thrown away; for example, `window_fullscreen?.inspect`
          // in one row adds nothing to the output.
          result = host.eval("begin; " + code + "; :done; rescue Exception => e; \"#{e.class}: #{e.message}\"; end");
        },
        false);
    // A stream that fails to decode fails the test here, even when the records that were read
    // match.
    EXPECT_TRUE(s.ok) << s.dump();
    std::string out;
    for (const StreamRecord& r : s.records) out += r.text() + "\n";
    // `result` is an inspected String, so only its outer quotes are cut off and inner escapes
    // stay. That is why the unknown cursor row expects backslash-quote around "finger". The error
    // text has no trailing newline and comes after any records written before the raise.
    if (result != ":done") out += result.substr(1, result.size() - 2);
    return out;
  }
  DrawHost host;
};

TEST_F(RuntimeWindow, EachMethodWritesItsCommand) {
  // Each row pairs code with its expected output. A success row shows one newline-ended record per
  // command, and an error row shows just "Class: message". Number handling can be read off the
  // rows: hot_y 2.9 becomes 2, aspect 4.0 becomes 4, and 1:12 is accepted while 1:13 and 2000:9
  // are refused.
  const std::pair<const char*, const char*> rows[] = {
      {"$qbk.set_window_title('Flockward')", "SET_WINDOW_TITLE title=Flockward\n"},
      {"$qbk.args.runtime.set_window_title(:menu)", "SET_WINDOW_TITLE title=menu\n"},
      // Ill-formed UTF-8 is repaired before the window gets it.
      {"$qbk.set_window_title(\"score 7 \\xff\\xc3\")", "SET_WINDOW_TITLE title=score 7 \xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"$qbk.set_window_title(\"h\\xc3\\xa9\")", "SET_WINDOW_TITLE title=h\xC3\xA9\n"},
      {"$qbk.set_window_title(5)", "TypeError: window title must be a String, not Integer"},
      {"$qbk.set_window_title(\"a\\0b\")", "ArgumentError: window title must not contain NUL bytes"},
      {"$qbk.set_window_scale(1.5)", "SET_WINDOW_SCALE scale=1.5 aspect_w=16 aspect_h=9\n"},
      {"$qbk.set_window_scale(2, 4, 3)", "SET_WINDOW_SCALE scale=2 aspect_w=4 aspect_h=3\n"},
      {"$qbk.set_window_scale(1.5, 4.0, 3.0)", "SET_WINDOW_SCALE scale=1.5 aspect_w=4 aspect_h=3\n"},
      {"$qbk.set_window_scale(0.1, 21, 9)", "SET_WINDOW_SCALE scale=0.1 aspect_w=21 aspect_h=9\n"},
      {"$qbk.set_window_scale('big')", "TypeError: window scale must be a number, not String"},
      {"$qbk.set_window_scale(nil, 4, 3)", "TypeError: window scale must be a number, not NilClass"},
      {"$qbk.set_window_scale(-1)", "ArgumentError: window scale must be a finite number above 0, not -1"},
      {"$qbk.set_window_scale(0)", "ArgumentError: window scale must be a finite number above 0, not 0"},
      {"$qbk.set_window_scale(0.0 / 0)", "ArgumentError: window scale must be a finite number above 0, not NaN"},
      {"$qbk.set_window_scale(1.0 / 0)", "ArgumentError: window scale must be a finite number above 0, not Infinity"},
      {"$qbk.set_window_scale(1, 'w', 9)", "TypeError: window aspect_w must be a number, not String"},
      {"$qbk.set_window_scale(1, 0, 9)", "ArgumentError: window aspect 0:9 gives no usable window"},
      {"$qbk.set_window_scale(1, 16, -9)", "ArgumentError: window aspect 16:-9 gives no usable window"},
      {"$qbk.set_window_scale(1, 2000, 9)", "ArgumentError: window aspect 2000:9 gives no usable window"},
      {"$qbk.set_window_scale(1, 1, 13)", "ArgumentError: window aspect 1:13 gives no usable window"},
      {"$qbk.set_window_scale(1, 1, 12)", "SET_WINDOW_SCALE scale=1 aspect_w=1 aspect_h=12\n"},
      {"$qbk.set_window_fullscreen(true)", "TOGGLE_FULLSCREEN on=1\n"},
      {"$qbk.set_window_fullscreen(true); $qbk.toggle_window_fullscreen; $qbk.window_fullscreen?.inspect",
       "TOGGLE_FULLSCREEN on=1\nTOGGLE_FULLSCREEN on=0\n"},
      {"$qbk.set_window_fullscreen(nil)", "TOGGLE_FULLSCREEN on=0\n"},
      {"$qbk.set_window_fullscreen('yes')", "TypeError: window fullscreen must be true or false, not String"},
      {"$qbk.set_window_fullscreen(1)", "TypeError: window fullscreen must be true or false, not Integer"},
      {"$qbk.maximize_window; $qbk.move_window_to_next_display",
       "MAXIMIZE_WINDOW\nMOVE_WINDOW_TO_NEXT_DISPLAY\n"},
      {"$qbk.set_cursor('sprites/hand.png', 4, 2.9)", "SET_CURSOR path=sprites/hand.png hot_x=4 hot_y=2\n"},
      {"$qbk.set_cursor(nil)", "SET_CURSOR path=<none> hot_x=0 hot_y=0\n"},
      {"$qbk.set_cursor('c.png', nil, 0)", "TypeError: cursor hot_x must be a number, not NilClass"},
      {"$qbk.set_cursor('c.png', 0, 2**40)", "ArgumentError: cursor hot_y is out of range: 1099511627776"},
      {"$qbk.set_cursor('c.png', 1.0 / 0, 0)", "ArgumentError: cursor hot_x is out of range: Infinity"},
      {"$qbk.set_cursor('c.png', -1, 0)", "ArgumentError: cursor hot spot must not be negative: -1, 0"},
      {"$qbk.set_cursor(:hand, 0, 3.0)", "SET_CURSOR path=hand hot_x=0 hot_y=3\n"},
      {"$qbk.set_system_cursor(:hand); $qbk.set_system_cursor('ibeam')",
       "SET_SYSTEM_CURSOR name=hand\nSET_SYSTEM_CURSOR name=ibeam\n"},
      {"$qbk.set_system_cursor('finger')",
       "ArgumentError: unknown system cursor \\\"finger\\\" (known: arrow, ibeam, wait, hand)"},
      {"$qbk.hide_cursor; $qbk.show_cursor", "TOGGLE_CURSOR show=0\nTOGGLE_CURSOR show=1\n"},
      {"$qbk.set_mouse_grab(1)", "SET_MOUSE_GRAB mode=1\n"},
      {"$qbk.set_mouse_grab(3)", "ArgumentError: mouse grab mode must be 0 (free), 1 (grab) or 2 (relative), not 3"},
      {"$qbk.set_mouse_grab(2.0)", "SET_MOUSE_GRAB mode=2\n"},
      {"$qbk.set_mouse_grab(1.5)", "ArgumentError: mouse grab mode must be 0 (free), 1 (grab) or 2 (relative), not 1.5"},
      {"$qbk.set_mouse_grab(:relative)",
       "TypeError: mouse grab mode must be an Integer (0 free, 1 grab, 2 relative), not Symbol"},
      {"$qbk.set_scale_quality(1)", "SET_SCALE_QUALITY quality=1\n"},
      {"$qbk.set_scale_quality(7)", "ArgumentError: Invalid scale quality. Must be 0, 1, or 2."},
      {"$qbk.set_scale_quality(2.0)", "SET_SCALE_QUALITY quality=2\n"},
      {"$qbk.set_scale_quality(1.5)", "ArgumentError: Invalid scale quality. Must be 0, 1, or 2."},
      {"$qbk.set_scale_quality(-1)", "ArgumentError: Invalid scale quality. Must be 0, 1, or 2."},
      {"$qbk.set_scale_quality(nil)", "TypeError: scale quality must be a number (0, 1 or 2), not NilClass"},
      {"$qbk.set_scale_quality('1')", "TypeError: scale quality must be a number (0, 1 or 2), not String"},
      {"$qbk.set_hd_max_scale(250)", "SET_HD_MAX_SCALE class=250\n"},
      {"$qbk.set_hd_max_scale(0)", "SET_HD_MAX_SCALE class=0\n"},
      {"$qbk.set_hd_max_scale(nil)", "SET_HD_MAX_SCALE class=0\n"},
      {"$qbk.set_hd_max_scale(150.0)", "SET_HD_MAX_SCALE class=150\n"},
      {"$qbk.set_hd_max_scale(150.5)",
       "ArgumentError: Invalid HD max scale. Must be 0 (no cap), 100, 125, 150, 175, 200, 250, 300 or 400."},
      {"$qbk.set_hd_max_scale('150')", "TypeError: HD max scale must be a number, not String"},
      {"$qbk.set_hd_max_scale(120)",
       "ArgumentError: Invalid HD max scale. Must be 0 (no cap), 100, 125, 150, 175, 200, 250, 300 or 400."},
      {"$qbk.toggle_hd_letterbox", "TOGGLE_HD_LETTERBOX\n"},
      {"$qbk.toggle_orientation; $qbk.toggle_orientation_no_resize",
       "TOGGLE_ORIENTATION\nTOGGLE_ORIENTATION_NO_RESIZE\n"},
      {"$qbk.openurl('https://example.org/a'); $qbk.open_url(:x)",
       "OPENURL url=https://example.org/a\nOPENURL url=x\n"},
      {"$qbk.openurl(nil)", "TypeError: url must be a String, not NilClass"},
      {"$qbk.unload_sprite('sprites/ship.png')", "UNLOAD_SPRITE path=sprites/ship.png\n"},
      {"$qbk.unload_sprite([])", "TypeError: sprite path must be a String, not Array"},
  };
  // Streaming `code` into the failure message names the row that failed, because all rows share
  // one EXPECT.
  for (const auto& [code, expected] : rows) EXPECT_EQ(run(code), expected) << code;
}

TEST_F(RuntimeWindow, TheRuntimeKeepsWhatItSet) {
  // Before any call, the grab mode is 0 and the cursor is shown.
  EXPECT_EQ(host.eval("[$qbk.mouse_grab, $qbk.cursor_shown?]"), "[0, true]");
  // `run` captures the records but only the state it leaves behind is checked, so its output is
  // ignored.
  run("$qbk.set_mouse_grab(2); $qbk.hide_cursor");
  EXPECT_EQ(host.eval("[$qbk.mouse_grab, $qbk.cursor_shown?]"), "[2, false]");
  // A refused mode keeps the mode set before.
  run("$qbk.set_mouse_grab(-1)");
  // Mode -1 is refused, and the mode set by the earlier `run` is still 2.
  EXPECT_EQ(host.eval("$qbk.mouse_grab"), "2");
  // Relative motion is reported while the grab is 2.
  EXPECT_EQ(host.eval("m = $qbk.args.inputs.mouse; $qbk.mouse_move_relative(100, 100, 5, 7); "
                      "[m.relative_x, m.relative_y]"),
            "[5, -7]");
  // Mode 0 is set through `run` so the change goes through the same command path as in the rows
  // above.
  run("$qbk.set_mouse_grab(0)");
  // In mode 0, the relative motion comes from the change in absolute position and not from the
  // values passed in. The earlier call left the mouse at (100, 100), so moving to (110, 100) gives
  // 10, 0, and the 5, 7 in the call are ignored.
  EXPECT_EQ(host.eval("m = $qbk.args.inputs.mouse; $qbk.mouse_move_relative(110, 100, 5, 7); "
                      "[$qbk.mouse_grab, m.relative_x, m.relative_y]"),
            "[0, 10, 0]");
  // This evaluates directly, without capture, so only the returned value is checked and the
  // command it writes is not.
  EXPECT_EQ(host.eval("$qbk.set_window_fullscreen(false); $qbk.window_fullscreen?"), "false");
}

// The accessibility record of one end of a step at global tick `tick`.
std::string a11y_of(DrawHost& host, int tick, const std::string& entries) {
  // Returns every record written while one step ends at the given global tick. Nothing here
  // rescues errors, and the value of `eval` is dropped.
  std::string out;
  DecodedStream s = host.capture(
      [&] {
        // The global tick is set first, because the after-step hook decides from it whether a
        // periodic send is due.
        host.eval("Kernel.global_tick_count = " + std::to_string(tick) + "; $qbk.args.outputs.a11y = " + entries +
                  "; $qbk.a11y_tick_qbk_engine_after");
      },
      false);
  // Each record becomes one line, so "" means nothing was sent at that tick.
  for (const StreamRecord& r : s.records) out += r.text() + "\n";
  return out;
}

// The Hash's key order is play, title, left, but the expected output lists title, left, play. So
// the output order must not be taken from the Hash.
TEST_F(RuntimeWindow, AccessibilityEntriesGoOutEveryThirtiethTickAndForNotifications) {
  // A 1280x720 window shows the canvas at scale 1, y from the top.
  host.eval("g = $qbk.args.grid; g.window_width = 1280; g.window_height = 720");
  // The rects are in canvas space with y from the bottom. The records flip y as 720 - y - h: for
  // title, 720 - 650 - 20 = 50, and for play, 720 - 600 - 50 = 70. The newline in "Play\nnow"
  // turns into a space, the button trait appends " . Button.", and the Integer text 42 comes out
  // as "42".
  const std::string two =
      "{ play: { x: 100, y: 600, w: 200, h: 50, a11y_text: \"Play\\nnow\", a11y_trait: :button },"
      "  title: { x: 10, y: 650, w: 30, h: 20, a11y_text: 'Flockward', a11y_trait: 'header' },"
      "  'left' => { x: 5, y: 600, w: 10, h: 50, a11y_text: 42 } }";
  // Tick 29 is not a multiple of 30 and there is no notification, so nothing is written.
  EXPECT_EQ(a11y_of(host, 29, two), "");
  EXPECT_EQ(a11y_of(host, 30, two),
            "DRAW_A11YS n=3\n"
            "A11Y_NODE a11y_id=title a11y_text=Flockward a11y_trait=header a11y_notification_target=<none> "
            "x=10 y=50 w=30 h=20\n"
            "A11Y_NODE a11y_id=left a11y_text=42 a11y_trait=<none> a11y_notification_target=<none> "
            "x=5 y=70 w=10 h=50\n"
            "A11Y_NODE a11y_id=play a11y_text=Play now . Button. a11y_trait=button a11y_notification_target=<none> "
            "x=100 y=70 w=200 h=50\n");
  // Tick 31 is off the 30-tick cycle, but the notification trait sends it anyway. Here y is 720 -
  // 0 - 1 = 719.
  EXPECT_EQ(a11y_of(host, 31, "{ note: { x: 0, y: 0, w: 1, h: 1, a11y_text: 'Saved', a11y_trait: :notification, "
                              "a11y_notification_target: 'play' } }"),
            "DRAW_A11YS n=1\n"
            "A11Y_NODE a11y_id=note a11y_text=Saved a11y_trait=notification a11y_notification_target=play "
            "x=0 y=719 w=1 h=1\n");
  // The list empties once after the last entry went, then nothing is sent.
  EXPECT_EQ(a11y_of(host, 60, "{}"), "DRAW_A11YS n=0\n");
  // Tick 90 sends nothing, because the empty list already went out once at tick 60.
  EXPECT_EQ(a11y_of(host, 90, "{}"), "");
  // Entries that are not Hashes are left out; a window of twice the size
  // and a centred grid scale and move the rects.
  host.eval("g = $qbk.args.grid; g.window_width = 2560; g.window_height = 1600; g.origin_center!");
  // Entry `a` is not a Hash, so n=1. The scale is min(2560/1280, 1600/720) = 2, which leaves (1600
  // - 1440) / 2 = 80 pixels above the canvas. The centred origin maps (-640, -360) to canvas (0,
  // 0). Then y = (720 - 0 - 10.5) * 2 + 80 = 1499, w = 10 * 2 = 20, and h = 10.5 * 2 = 21.
  EXPECT_EQ(a11y_of(host, 120, "{ a: 5, b: { x: -640, y: -360, w: 10, h: 10.5 } }"),
            "DRAW_A11YS n=1\n"
            "A11Y_NODE a11y_id=b a11y_text=<empty> a11y_trait=<none> a11y_notification_target=<none> "
            "x=0 y=1499 w=20 h=21\n");
  // A replaced collection is no error: it counts as no entries.
  EXPECT_EQ(a11y_of(host, 150, "[1, 2]"), "DRAW_A11YS n=0\n");
  // With nil and with the Array, both count as no entries. Tick 150 already sent the empty list,
  // so tick 180 sends nothing.
  EXPECT_EQ(a11y_of(host, 180, "nil"), "");
}

}  // namespace
