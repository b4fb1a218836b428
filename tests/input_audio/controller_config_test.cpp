// The controller configuration screen end to end: with controller.config_ui
// at 1 a virtual joystick (HIDAPI off) arrives raw, the test answers every
// prompt with the pad's own buttons, hat and axes through real frames and
// ticks, and the pad then plays as an ordinary controller; also a pad
// unplugged half way with a second one waiting, and a mapping that does not
// take, after which the pad is still there to be configured again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_joystick.h"
#include "tests/support/input_engine.h"
#include "tests/support/log_capture.h"

namespace {

const char* kGame = R"RUBY(
$ticks = 0
$seen = []
def tick args
  $ticks += 1
  c = args.inputs.controller_one
  $seen << { connected: c.connected, name: c.name, a: c.a ? true : false, start: c.start ? true : false,
             left: c.left ? true : false, lx: c.left_analog_x_raw, l2: c.l2 ? true : false }
end
def cfg; $qbk.instance_variable_get(:@controller_config); end
def step_id; p = cfg.current; p ? p.control[0] : nil; end
def prompts; $qbk.args.outputs.reserved.select { |e| e[:text] }.map { |e| e[:text] }; end
)RUBY";

constexpr int kButtons = 12;
constexpr int kAxes = 6;

// A joystick SDL has no mapping for: twelve buttons, six axes, one hat.
int attach_stick(const char* name, Uint16 product) {
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
  desc.naxes = kAxes;
  desc.nbuttons = kButtons;
  desc.nhats = 1;
  desc.vendor_id = 0x7778;
  desc.product_id = product;
  desc.name = name;
  return SDL_JoystickAttachVirtualEx(&desc);
}

class ControllerConfigScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.error, "");
    ASSERT_EQ(engine.install_game(kGame), "nil");
    engine.step();
    engine_cvars.controller_config_ui = 1;
  }
  void TearDown() override {
    for (SDL_Joystick* j : handles) SDL_JoystickClose(j);
    engine_cvars.controller_config_ui = 0;
  }
  SDL_Joystick* plug(const char* name, Uint16 product) {
    int index = attach_stick(name, product);
    EXPECT_GE(index, 0) << SDL_GetError();
    EXPECT_FALSE(SDL_IsGameController(index));
    SDL_Joystick* j = SDL_JoystickOpen(index);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    handles.push_back(j);
    return j;
  }
  void unplug(SDL_Joystick* j) {
    SDL_JoystickID id = SDL_JoystickInstanceID(j);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
  }
  // A pad that has just arrived first only shows where its axes rest.
  void settle() {
    for (int i = 0; i < 10; ++i) engine.step();
  }
  std::string step_id() { return engine.eval("step_id"); }
  // Each answer is given in one tick and taken back in the next.
  void button(SDL_Joystick* j, int b) {
    SDL_JoystickSetVirtualButton(j, b, 1);
    engine.step();
    SDL_JoystickSetVirtualButton(j, b, 0);
    engine.step();
  }
  void hat(SDL_Joystick* j, Uint8 value) {
    SDL_JoystickSetVirtualHat(j, 0, value);
    engine.step();
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_CENTERED);
    engine.step();
  }
  void axis(SDL_Joystick* j, int a, Sint16 value, Sint16 rest = 0) {
    SDL_JoystickSetVirtualAxis(j, a, value);
    engine.step();
    SDL_JoystickSetVirtualAxis(j, a, rest);
    engine.step();
  }
  void key(SDL_Keycode sym) {
    engine.push(SDL_KEYDOWN, [&](SDL_Event& e) {
      e.key.state = SDL_PRESSED;
      e.key.keysym.sym = sym;
    });
    engine.step();
    engine.push(SDL_KEYUP, [&](SDL_Event& e) { e.key.keysym.sym = sym; });
    engine.step();
  }
  void skip(int n) {
    for (int i = 0; i < n; ++i) key(SDLK_SPACE);
  }
  std::string mappings_file() {
    std::ifstream in(engine.vfs.dir.path + "/user_controller_mappings.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string last(const char* k) { return engine.eval(std::string("$seen.last[:") + k + "]"); }

  InputEngine engine;
  std::vector<SDL_Joystick*> handles;
};

TEST_F(ControllerConfigScreen, EveryPromptAnsweredThenThePadPlays) {
  SDL_Joystick* pad = plug("Stick", 0x3001);
  // Axis 4 is a trigger resting at its bottom end.
  SDL_JoystickSetVirtualAxis(pad, 4, -32768);
  engine.step();
  button(pad, 0);  // too early: not an answer
  settle();
  ASSERT_EQ(step_id(), "\"a\"");
  EXPECT_EQ(engine.eval("prompts[0, 3]"),
            "[\"Controller setup: Stick\", \"Control 1 of 25\", \"Press the A button (bottom face button)\"]");
  int game_ticks = std::stoi(engine.eval("$ticks"));

  for (int b = 0; b < 4; ++b) button(pad, b);  // a b x y
  ASSERT_EQ(step_id(), "\"dpup\"");
  for (Uint8 h : {SDL_HAT_UP, SDL_HAT_DOWN, SDL_HAT_LEFT, SDL_HAT_RIGHT}) hat(pad, h);
  ASSERT_EQ(step_id(), "\"-leftx\"");
  axis(pad, 0, -32768);
  axis(pad, 0, 32767);
  axis(pad, 1, -32768);
  axis(pad, 1, 32767);
  ASSERT_EQ(step_id(), "\"-rightx\"");
  skip(4);  // the right stick
  button(pad, 4);
  // The same button for the right shoulder is refused; another one is taken.
  button(pad, 4);
  EXPECT_EQ(step_id(), "\"rightshoulder\"");
  EXPECT_EQ(engine.eval("prompts.any? { |t| t.start_with?('button 4 is already the left shoulder') }"), "true");
  button(pad, 5);
  axis(pad, 4, 32767, -32768);  // left trigger
  button(pad, 6);               // right trigger
  for (int b = 7; b <= 10; ++b) button(pad, b);  // l3 r3 start back
  ASSERT_EQ(step_id(), "\"guide\"");
  // The game has waited all along.
  EXPECT_EQ(engine.eval("$ticks"), std::to_string(game_ticks));
  skip(1);

  EXPECT_EQ(engine.eval("cfg.active?"), "false");
  EXPECT_EQ(input_rawjoy_count(), 0);
  ASSERT_NE(player_controllers.pads[0], nullptr);
  char* mapping = SDL_GameControllerMapping(player_controllers.pads[0]);
  ASSERT_NE(mapping, nullptr);
  std::string text = mapping;
  SDL_free(mapping);
  for (const char* part : {",Stick,", "a:b0", "b:b1", "x:b2", "y:b3", "dpup:h0.1", "dpdown:h0.4", "dpleft:h0.8",
                           "dpright:h0.2", "leftx:a0", "lefty:a1", "leftshoulder:b4", "rightshoulder:b5",
                           "lefttrigger:a4", "righttrigger:b6", "leftstick:b7", "rightstick:b8", "start:b9",
                           "back:b10"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  EXPECT_EQ(text.find("rightx"), std::string::npos) << text;
  EXPECT_EQ(text.find("guide"), std::string::npos) << text;

  // The mapping is kept for the next start.
  std::string file = mappings_file();
  ASSERT_GT(file.size(), 17u);
  EXPECT_NE(file.find(",Stick,a:b0,b:b1,"), std::string::npos) << file;
  EXPECT_EQ(file.substr(file.size() - 17), "platform:Linux,\r\n");

  // Now an ordinary controller: its buttons, stick and trigger reach the game.
  engine.step();
  EXPECT_EQ(last("connected"), "true");
  EXPECT_EQ(last("name"), "\"Stick\"");
  SDL_JoystickSetVirtualButton(pad, 0, 1);
  SDL_JoystickSetVirtualButton(pad, 9, 1);
  SDL_JoystickSetVirtualAxis(pad, 0, -30000);
  SDL_JoystickSetVirtualAxis(pad, 4, 32767);
  engine.step();
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:a], s[:start], s[:left], s[:lx], s[:l2]]"),
            "[true, true, true, -30000, true]");
  SDL_JoystickSetVirtualButton(pad, 0, 0);
  SDL_JoystickSetVirtualAxis(pad, 4, -32768);
  engine.step();
  engine.step();
  EXPECT_EQ(engine.eval("s = $seen.last; [s[:a], s[:l2]]"), "[false, false]");
  EXPECT_EQ(engine.eval("prompts"), "[\"Stick is player 1's controller.\"]");
}

TEST_F(ControllerConfigScreen, UnpluggedHalfWayWithASecondPadWaiting) {
  SDL_Joystick* first = plug("First", 0x3002);
  SDL_Joystick* second = plug("Second", 0x3003);
  engine.step();
  settle();
  ASSERT_EQ(engine.eval("cfg.pads.map(&:title)"), "[\"First\", \"Second\"]");
  button(first, 0);
  button(second, 0);  // not its turn
  EXPECT_EQ(engine.eval("cfg.pads.map(&:step)"), "[1, 0]");
  unplug(first);
  engine.step();
  EXPECT_EQ(engine.eval("[cfg.current.title, step_id]"), "[\"Second\", \"a\"]");
  button(second, 2);
  skip(24);
  engine.step();
  EXPECT_EQ(last("name"), "\"Second\"");
  SDL_JoystickSetVirtualButton(second, 2, 1);
  engine.step();
  engine.step();
  EXPECT_EQ(last("a"), "true");
  EXPECT_EQ(input_rawjoy_count(), 0);
}

TEST_F(ControllerConfigScreen, MappingThatDoesNotTakeLeavesThePadRawAndAsksAgain) {
  LogSinkCapture log;
  // The mapping goes to SDL for another device, so this pad stays unknown.
  engine.eval("class << $qbk.ffi_misc; def add_controller_config(m); super('0' * 32 + m[32..-1]); end; end");
  SDL_Joystick* pad = plug("Stick", 0x3004);
  engine.step();
  settle();
  button(pad, 1);
  skip(24);
  EXPECT_EQ(engine.eval("[cfg.active?, step_id]"), "[true, \"a\"]");
  EXPECT_EQ(engine.eval("prompts.include?('That did not work: SDL refused the mapping. Please assign the controls "
                        "again.')"),
            "true");
  EXPECT_EQ(input_rawjoy_count(), 1);
  EXPECT_EQ(player_controllers.pads[0], nullptr);
  EXPECT_TRUE(log.wait_for(
      [](const auto& lines) {
        for (const auto& l : lines) {
          if (l.message.find("is not recognised as a game controller; it stays open as a raw joystick.") !=
              std::string::npos)
            return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
  // The pad still answers: with the mapping going where it belongs it joins.
  engine.eval("class << $qbk.ffi_misc; remove_method :add_controller_config; end");
  button(pad, 1);
  skip(24);
  EXPECT_EQ(engine.eval("cfg.active?"), "false");
  engine.step();
  EXPECT_EQ(last("connected"), "true");
  SDL_JoystickSetVirtualButton(pad, 1, 1);
  engine.step();
  engine.step();
  EXPECT_EQ(last("a"), "true");
}

// With config_ui at 0 SDL also announces the newly mapped pad as a
// controller; at 2 it does not. Either way the pad is one player's, once.
TEST_F(ControllerConfigScreen, ConfiguredPadIsOnePlayerWhateverTheSetting) {
  for (int setting : {0, 2}) {
    SCOPED_TRACE(setting);
    engine_cvars.controller_config_ui = setting;
    SDL_Joystick* pad = plug("Stick", static_cast<Uint16>(0x3100 + setting));
    engine.step();
    settle();
    button(pad, 3);
    skip(24);
    for (int i = 0; i < 3; ++i) engine.step();
    EXPECT_EQ(engine.eval("$qbk.args.inputs.controllers.map(&:connected)"), "[true, false, false, false]");
    EXPECT_EQ(engine.eval("cfg.active?"), "false");
    SDL_JoystickSetVirtualButton(pad, 3, 1);
    engine.step();
    engine.step();
    EXPECT_EQ(last("a"), "true");
    unplug(pad);
    engine.step();
    engine.step();
    EXPECT_EQ(last("connected"), "false");
    EXPECT_EQ(player_controllers.pads[0], nullptr);
  }
}

// The natives alone: a mapping SDL cannot parse is logged; converting a pad
// SDL does not know keeps it raw.
TEST_F(ControllerConfigScreen, NativesRefuseWhatSdlRefuses) {
  LogSinkCapture log;
  engine.eval("$ids = []; class << $qbk; def rawjoystick_connected(*a); $ids << a[0]; end; end");
  plug("Stick", 0x3005);
  engine.step();
  ASSERT_EQ(input_rawjoy_count(), 1);
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.add_controller_config('no mapping here')"), "nil");
  engine.step();
  EXPECT_TRUE(log.wait_for([](const auto& lines) {
    for (const auto& l : lines) {
      if (l.message.rfind("SDL refused the controller mapping 'no mapping here': ", 0) == 0) return true;
    }
    return false;
  }, std::chrono::seconds(5)));
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.convert_rawjoystick_to_controller($ids[0])"), "nil");
  EXPECT_EQ(input_rawjoy_count(), 1);
  EXPECT_EQ(player_controllers.pads[0], nullptr);
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.close_raw_joystick($ids[0])"), "nil");
  EXPECT_EQ(input_rawjoy_count(), 0);
}

TEST_F(ControllerConfigScreen, RebootTellsTheNewRuntimeAboutRawPads) {
  plug("Stick", 0x3006);
  engine.step();
  ASSERT_EQ(engine.eval("cfg.pads.length"), "1");
  engine.eval("$qbk.reboot");
  engine.step();
  EXPECT_EQ(engine.eval("[$qbk.instance_variable_get(:@controller_config).pads.map(&:title)]"), "[[\"Stick\"]]");
}

}  // namespace
