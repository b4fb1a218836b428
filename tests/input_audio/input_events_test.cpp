// Real SDL events pushed into a running engine (real frame, real tick, the
// framework's input state) and what a small game sees, tick by tick:
// keyboard, mouse at a scale with a letterbox, wheel, clicks, touch, drops,
// focus, and raw events.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/input_audio/input_events.h"
#include "engine/render/render_context.h"
#include "tests/support/input_engine.h"

namespace {

// Each tick appends what the game read, as a small Hash.
const char* kGame = R"RUBY(
$seen = []
def tick args
  $raws = args.events[:raw].dup
  kb = args.inputs.keyboard
  m = args.inputs.mouse
  $seen << {
    down: kb.key_down.a, held: kb.key_held.a, up: kb.key_up.a, char: kb.key_down.char,
    x: m.x, y: m.y, click: m.click && [m.click.x, m.click.y], left_click: m.buttons.left.click && true,
    held_point: m.held && true, up_point: m.up && true, wheel: m.wheel && m.wheel[:y], inverted: m.wheel && m.wheel[:inverted], bits: m.button_bits,
    touch: args.inputs.touch.map { |n, p| [n, p.x, p.y] }.sort, pinch: args.inputs.pinch_zoom,
    raw: args.events[:raw].map { |e| e[:type] }, raw_text: args.events[:raw].map { |e| e[:text] }.compact,
    files: args.events[:raw].map { |e| e[:file] }.compact,
    text: args.inputs.text.dup, kfocus: kb.has_focus, mfocus: m.has_focus,
    backspace: kb.key_repeat.backspace && true
  }
end
)RUBY";

class InputEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.error, "");
    ASSERT_EQ(engine.install_game(kGame), "nil");
    engine.step();  // the game boots
    engine.eval("$seen.clear");
  }
  // What the game saw in the last tick, for one key.
  std::string last(const char* key) { return engine.eval(std::string("$seen.last[:") + key + "]"); }
  void key(Uint32 type, SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod = 0) {
    engine.push(type, [&](SDL_Event& e) {
      e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.sym = sym;
      e.key.keysym.scancode = scancode;
      e.key.keysym.mod = mod;
    });
  }
  void motion(int x, int y, Uint32 which = 0) {
    engine.push(SDL_MOUSEMOTION, [&](SDL_Event& e) {
      e.motion.which = which;
      e.motion.x = x;
      e.motion.y = y;
    });
  }
  void button(Uint32 type, int b, Uint32 which = 0) {
    engine.push(type, [&](SDL_Event& e) {
      e.button.which = which;
      e.button.button = static_cast<Uint8>(b);
    });
  }
  void finger(Uint32 type, SDL_FingerID id, float x, float y, SDL_TouchID touch = 7) {
    engine.push(type, [&](SDL_Event& e) {
      e.tfinger.touchId = touch;
      e.tfinger.fingerId = id;
      e.tfinger.x = x;
      e.tfinger.y = y;
    });
  }
  InputEngine engine;
};

TEST_F(InputEvents, KeyDownOnceHeldWhileHeldUpOnce) {
  key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A);
  std::string rows;
  for (int i = 0; i < 4; ++i) {
    engine.step();
    rows += engine.eval("s = $seen.last; [s[:down] ? 'D' : '-', s[:held] ? 'H' : '-', s[:up] ? 'U' : '-'].join") +
            " ";
  }
  key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A);
  for (int i = 0; i < 2; ++i) {
    engine.step();
    rows += engine.eval("s = $seen.last; [s[:down] ? 'D' : '-', s[:held] ? 'H' : '-', s[:up] ? 'U' : '-'].join") +
            " ";
  }
  EXPECT_EQ(rows, "\"D--\" \"-H-\" \"-H-\" \"-H-\" \"--U\" \"---\" ");
  // The values are the ticks: held keeps the tick in which the press was seen.
  EXPECT_EQ(engine.eval("$seen[1][:held] == $seen[3][:held] && $seen[1][:held].is_a?(Integer)"), "true");
}

TEST_F(InputEvents, PressAndReleaseInOneTickIsOnlyUp) {
  key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A);
  key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A);
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:down], s[:held], s[:up].is_a?(Integer)]"), "[false, false, true]");
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:down], s[:held], s[:up]]"), "[false, false, false]");
}

TEST_F(InputEvents, LatinOneKeyCodeGivesItsCharacterWithoutRaising) {
  key(SDL_KEYDOWN, 228, SDL_SCANCODE_APOSTROPHE);
  engine.step();
  EXPECT_EQ(last("char"), "\"\\xc3\\xa4\"");  // "ä" as UTF-8
  EXPECT_EQ(engine.eval("$qbk.args.inputs.keyboard.key_held.keycodes.keys"), "[228]");
}

TEST_F(InputEvents, MouseMotionAtScaleTwoWithLetterboxLandsOnTheGrid) {
  engine.ctx->scale = 2.0f;
  engine.ctx->offset_x = 40;
  engine.ctx->offset_y = 10;
  motion(1000, 410);
  engine.step();
  // x = 1000/2 - 40/2 = 480; y from the top = 410/2 - 10/2 + 1 = 201; the grid's y grows upwards.
  EXPECT_EQ(engine.eval("[$seen.last[:x], $seen.last[:y]]"), "[480, 519]");
  // Motion synthesised from touches is ignored after its raw event.
  motion(0, 0, SDL_TOUCH_MOUSEID);
  engine.step();
  EXPECT_EQ(engine.eval("[$seen.last[:x], $seen.last[:y], $seen.last[:raw]]"), "[480, 519, [:mouse_motion]]");
}

TEST_F(InputEvents, ClickWheelAndOddButtons) {
  motion(100, 99);
  button(SDL_MOUSEBUTTONDOWN, 1);
  button(SDL_MOUSEBUTTONDOWN, 0);
  button(SDL_MOUSEBUTTONDOWN, 9);
  engine.push(SDL_MOUSEWHEEL, [](SDL_Event& e) { e.wheel.y = 1; });
  engine.push(SDL_MOUSEWHEEL, [](SDL_Event& e) { e.wheel.y = 2; });
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:click], s[:left_click], s[:wheel], s[:bits]]"), "[[100, 620], true, 3, 1]");
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:click], s[:held_point], s[:wheel], s[:bits]]"), "[nil, true, nil, 1]");
  button(SDL_MOUSEBUTTONUP, 1);
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:held_point], s[:up_point], s[:bits]]"), "[nil, true, 0]");
  EXPECT_EQ(engine.eval("$qbk.args.inputs.mouse.buttons.left.held"), "nil");
}

// A button held when the mouse leaves the window, or the window is hidden, is
// released in that tick and is not held afterwards; its late release is ignored.
TEST_F(InputEvents, LeavingOrHidingReleasesHeldButtons) {
  for (Uint8 event : {SDL_WINDOWEVENT_LEAVE, SDL_WINDOWEVENT_HIDDEN}) {
    SCOPED_TRACE(static_cast<int>(event));
    engine.ctx->mouse_focus = 1;
    button(SDL_MOUSEBUTTONDOWN, 1);
    button(SDL_MOUSEBUTTONDOWN, 3);
    engine.step();
    engine.step();
    ASSERT_EQ(engine.eval("s = $seen.last; [s[:held_point], s[:bits]]"), "[true, 5]");
    engine.push(SDL_WINDOWEVENT, [&](SDL_Event& e) {
      e.window.windowID = engine.ctx->window_id;
      e.window.event = event;
    });
    engine.step();
    EXPECT_EQ(engine.eval("s = $seen.last; [s[:held_point], s[:up_point], s[:bits], s[:mfocus]]"),
              "[nil, true, 0, false]");
    EXPECT_EQ(engine.ctx->mouse_focus.load(), 0);
    engine.step();
    EXPECT_EQ(engine.eval("s = $seen.last; [s[:held_point], s[:up_point], s[:bits]]"), "[nil, nil, 0]");
    button(SDL_MOUSEBUTTONUP, 1);
    button(SDL_MOUSEBUTTONUP, 3);
    engine.step();
    EXPECT_EQ(engine.eval("s = $seen.last; [s[:held_point], s[:up_point], s[:bits]]"), "[nil, nil, 0]");
  }
}

TEST_F(InputEvents, TwoFingersMoveLiftAndAFingerDownTwiceLeavesNoGhost) {
  finger(SDL_FINGERDOWN, 10, 0.5f, 0.5f);
  finger(SDL_FINGERDOWN, 11, 0.25f, 0.25f);
  engine.step();
  EXPECT_EQ(last("touch"), "[[1, 640, 360], [2, 320, 540]]");
  // Finger 1 moves 320 to the right: the fingers spread from 367.1 to 664.8 apart.
  finger(SDL_FINGERMOTION, 10, 0.75f, 0.5f);
  engine.step();
  EXPECT_EQ(engine.eval("$seen.last[:pinch].round"), "298");
  EXPECT_EQ(engine.eval("[$seen.last[:x], $seen.last[:y]]"), "[960, 360]");
  finger(SDL_FINGERUP, 11, 0, 0);
  finger(SDL_FINGERUP, 99, 0, 0);  // unknown finger: nothing
  engine.step();
  EXPECT_EQ(last("touch"), "[[1, 960, 360]]");
  // Finger 10 goes down again without its up: the old one is lifted first.
  finger(SDL_FINGERDOWN, 10, 0.0f, 0.0f);
  engine.step();
  EXPECT_EQ(last("touch"), "[[3, 0, 720]]");
  // Touches synthesised from the mouse are ignored.
  finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f, SDL_MOUSE_TOUCHID);
  engine.step();
  EXPECT_EQ(last("touch"), "[[3, 0, 720]]");
}

// Fingers at an HD output size with scale 2 and a letterbox: the offsets are
// taken off in canvas units, nothing is added to y, and the results are
// truncated toward zero before the grid turns y upwards.
TEST_F(InputEvents, TouchAtScaleTwoWithLetterboxLandsOnTheGrid) {
  engine.ctx->scale = 2.0f;
  engine.ctx->offset_x = 40;
  engine.ctx->offset_y = 10;
  engine.ctx->render_w = 2640;  // 1280 * 2 + 2 * 40
  engine.ctx->render_h = 1460;  // 720 * 2 + 2 * 10
  struct Row {
    float x, y;
    const char* seen;  // [number, grid x, grid y]
  };
  const Row rows[] = {
      {0.5f, 0.5f, "[[1, 640, 360]]"},     // 1320 - 20, 730 - 5 = 725 from the top
      {0.25f, 0.75f, "[[2, 310, 178]]"},   // 330 - 20, 547.5 - 5 = 542.5 -> 542
      {0.0f, 0.0f, "[[3, -20, 725]]"},     // the letterbox corner lies off the canvas
      {1.0f, 1.0f, "[[4, 1300, -5]]"},
      {0.3f, 0.1f, "[[5, 376, 652]]"},     // 396 - 20, 73 - 5 = 68
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seen);
    finger(SDL_FINGERDOWN, 20, r.x, r.y);
    engine.step();
    EXPECT_EQ(last("touch"), r.seen);
    finger(SDL_FINGERUP, 20, 0, 0);
    engine.step();
  }
}

TEST_F(InputEvents, TouchCounterWrapsToOne) {
  engine.ctx->touch_counter = INT32_MAX;
  finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f);
  engine.step();
  EXPECT_EQ(last("touch"), "[[1, 640, 360]]");
}

TEST_F(InputEvents, DroppedFileTextAndFocusReachTheGame) {
  engine.push(SDL_DROPFILE, [](SDL_Event& e) { e.drop.file = SDL_strdup("/games/level 1.txt"); });
  engine.push(SDL_DROPFILE, [](SDL_Event& e) { e.drop.file = nullptr; });
  engine.push(SDL_TEXTINPUT, [](SDL_Event& e) { SDL_strlcpy(e.text.text, "hé", sizeof e.text.text); });
  engine.push(SDL_WINDOWEVENT, [&](SDL_Event& e) {
    e.window.windowID = engine.ctx->window_id;
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  });
  engine.push(SDL_WINDOWEVENT, [&](SDL_Event& e) {
    e.window.windowID = engine.ctx->window_id + 1;  // another window: nothing
    e.window.event = SDL_WINDOWEVENT_ENTER;
  });
  engine.step();
  EXPECT_EQ(last("files"), "[\"/games/level 1.txt\", \"\"]");
  EXPECT_EQ(last("text"), "[\"h\\xc3\\xa9\"]");
  EXPECT_EQ(last("raw_text"), "[\"h\\xc3\\xa9\"]");
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:kfocus], s[:mfocus]]"), "[true, false]");
  EXPECT_EQ(last("raw"), "[:drop_file, :drop_file, :text_input, :unknown, :unknown]");
}

// Text and a backspace typed within one tick: the text keeps its order, the
// backspace is only a mark on the tick, so a game that applies the text
// first ends with "a" for "a", backspace, "b"; the raw events of the tick
// keep the order, and walked in it they give "b".
TEST_F(InputEvents, WithinOneTickTheTextKeepsItsOrderButNotItsPlaceAmongTheKeys) {
  const auto text = [&](const char* t) {
    engine.push(SDL_TEXTINPUT, [&](SDL_Event& e) { SDL_strlcpy(e.text.text, t, sizeof e.text.text); });
  };
  key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A);
  text("a");
  key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A);
  key(SDL_KEYDOWN, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
  key(SDL_KEYUP, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
  key(SDL_KEYDOWN, SDLK_b, SDL_SCANCODE_B);
  text("b");
  key(SDL_KEYUP, SDLK_b, SDL_SCANCODE_B);
  engine.step();
  EXPECT_EQ(last("text"), "[\"a\", \"b\"]");
  EXPECT_EQ(last("backspace"), "true");
  EXPECT_EQ(engine.eval("name = $seen.last[:text].join; name = name[0..-2] if $seen.last[:backspace]; name"), "\"a\"");
  EXPECT_EQ(engine.eval("name = ''; $raws.each do |e|\n"
                        "  if e[:type] == :text_input then name += e[:text]\n"
                        "  elsif e[:type] == :key_down && e[:state] == 1 && e[:keysym][:sym] == 8 then name = name[0..-2]\n"
                        "  end\n"
                        "end; name"),
            "\"b\"");
  // Typed with each in a tick of its own, the same game shows "b".
  std::string name;
  engine.eval("$name = ''");
  for (int i = 0; i < 3; ++i) {
    if (i == 0) text("a");
    if (i == 1) key(SDL_KEYDOWN, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
    if (i == 2) key(SDL_KEYUP, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE), text("b");
    engine.step();
    name = engine.eval("$name += $seen.last[:text].join; $name = $name[0..-2] if $seen.last[:backspace]; $name");
  }
  EXPECT_EQ(name, "\"b\"");
}

TEST_F(InputEvents, RawEventHashes) {
  key(SDL_KEYUP, SDLK_b, SDL_SCANCODE_B, KMOD_LSHIFT);
  engine.push(SDL_MOUSEWHEEL, [](SDL_Event& e) {
    e.wheel.x = -2;
    e.wheel.y = 3;
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  });
  engine.push(SDL_MOUSEWHEEL, [](SDL_Event& e) {
    e.wheel.which = SDL_TOUCH_MOUSEID;
    e.wheel.y = 100;
  });
  button(SDL_MOUSEBUTTONDOWN, 3, SDL_TOUCH_MOUSEID);
  engine.push(SDL_USEREVENT, [](SDL_Event&) {});
  engine.step();
  EXPECT_EQ(engine.eval("$raws[0]"),
            "{:type_enum=>769, :type=>:key_down, :state=>0, :repeat=>0, :keysym=>{:scancode=>5, :sym=>98, :mod=>1}}");
  EXPECT_EQ(engine.eval("$raws[1]"),
            "{:type_enum=>1027, :type=>:mouse_wheel, :which=>0, :x=>-2, :y=>3, :direction=>1, :precise_x=>-2.0, "
            ":precise_y=>3.0}");
  EXPECT_EQ(engine.eval("[$raws[2][:which], $raws[3][:which], $raws[3][:button], $raws[4]]"),
            "[4294967295, 4294967295, 3, {:type_enum=>32768, :type=>:unknown}]");
  // The flipped wheel reaches the mouse as inverted; the touch-made wheel and click do not.
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:wheel], s[:inverted], s[:bits]]"), "[3, true, 0]");
}

TEST_F(InputEvents, QuitEndsTheLoopAfterACompleteTick) {
  engine.push(SDL_QUIT, [](SDL_Event&) {});
  EXPECT_EQ(engine.step(), 0);
  EXPECT_EQ(engine.eval("$seen.length"), "1");
}

// A batch thrown away undispatched still frees the paths it holds (the leak
// checker sees it otherwise).
TEST_F(InputEvents, UndispatchedBatchesFreeTheirDropPaths) {
  engine.push(SDL_DROPFILE, [](SDL_Event& e) { e.drop.file = SDL_strdup("/never/dispatched"); });
  engine.push(SDL_DROPTEXT, [](SDL_Event& e) { e.drop.file = SDL_strdup("some text"); });
  engine.push(SDL_FINGERDOWN, [](SDL_Event& e) { e.tfinger.touchId = 3; });
  engine.step();  // the finger stays down: freed at shutdown
  engine.push(SDL_DROPFILE, [](SDL_Event& e) { e.drop.file = SDL_strdup("/left/in/queue"); });
  SDL_Event e;
  ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_DROPFILE, SDL_DROPFILE), 1);
  MessageBuffer* batch = msgbuf_acquire();
  ASSERT_NE(batch, nullptr);
  uint64_t count = 1;
  ASSERT_TRUE(msgbuf_reserve(batch, 8 + sizeof e));
  SDL_PollEvent(&e);
  std::memcpy(batch->data, &count, 8);
  std::memcpy(batch->data + 8, &e, sizeof e);
  batch->length = 8 + sizeof e;
  msgqueue_push(engine.ctx->event_queue, batch);
  // The fixture's shutdown discards the queued batch and the touch point.
}

}  // namespace
