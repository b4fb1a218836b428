// Game controllers end to end with SDL's virtual joysticks (HIDAPI off): a
// running engine polls them into per-player key slots and stick values, and a
// small game records what args.inputs.controller_one .. four show tick by tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_joystick.h"
#include "tests/support/input_engine.h"
#include "tests/support/log_capture.h"

namespace {

// Each tick appends one array of four hashes, one per player; :a packs key_down, key_held and
// key_up into three characters, so the first tick of a press shows "D--", the ticks after it
// "-H-", and the release tick "--U".
const char* kGame = R"RUBY(
$seen = []
def tick args
  $seen << args.inputs.controllers.map do |c|
    { a: [c.key_down.a ? 'D' : '-', c.key_held.a ? 'H' : '-', c.key_up.a ? 'U' : '-'].join,
      connected: c.connected, name: c.name, lx: c.left_analog_x_raw, lxp: c.left_analog_x_perc,
      ly: c.left_analog_y_raw, left: c.left ? true : false, right: c.right ? true : false,
      up: c.up ? true : false, down: c.down ? true : false,
      dleft: c.directional_left ? true : false }
  end
end
)RUBY";

// A virtual pad whose buttons and axes follow SDL's game-controller order.
int attach_pad(const char* name, Uint16 product = 0x1234, Uint16 type = SDL_JOYSTICK_TYPE_GAMECONTROLLER) {
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  // The type is a parameter so a test can attach a flight stick, which SDL does not count as a
  // game controller even with this layout.
  desc.type = type;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = 0x7777;
  desc.product_id = product;
  desc.name = name;
  return SDL_JoystickAttachVirtualEx(&desc);
}

class Controllers : public ::testing::Test {
 protected:
  // The first step runs tick once, so $seen.last already exists before any test reads it.
  void SetUp() override {
    ASSERT_EQ(engine.error, "");
    ASSERT_EQ(engine.install_game(kGame), "nil");
    engine.step();
    // At 0 a pad SDL knows becomes a player's controller; at 1 every pad is opened raw instead, as
    // ConfigUiOpensEveryPadRaw shows.
    engine_cvars.controller_config_ui = 0;
  }
  // engine_cvars outlives the fixture and some tests set config_ui to 1, so it is put back here.
  void TearDown() override {
    for (SDL_Joystick* j : handles) SDL_JoystickClose(j);
    engine_cvars.controller_config_ui = 0;
  }
  // Attaches a pad and opens a handle through which the test drives it.
  // Pads get their own product ids: SDL names a pad after the mapping of its GUID.
  SDL_Joystick* plug(const char* name) {
    // Product ids count up with the open handles, so the five pads of one test get 0x1000 to
    // 0x1004 and the sixth gets 0x1005.
    int index = attach_pad(name, static_cast<Uint16>(0x1000 + handles.size()));
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* j = SDL_JoystickOpen(index);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    handles.push_back(j);
    return j;
  }
  // Detaching takes a device index, which can change as devices come and go, so the index is found
  // again from the instance id.
  void unplug(SDL_Joystick* j) {
    SDL_JoystickID id = SDL_JoystickInstanceID(j);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
  }
  // What player p (1-4) showed in the last tick.
  std::string last(int p, const char* key) {
    // Players are numbered from 1 and $seen rows from 0, so last(2, "a") evaluates
    // "$seen.last[1][:a]".
    return engine.eval("$seen.last[" + std::to_string(p - 1) + "][:" + key + "]");
  }
  // Steps once per tick and joins the inspected strings with a trailing space, so four ticks read
  // like "\"---\" \"D--\" \"-H-\" \"-H-\" ".
  std::string a_rows(int p, int ticks) {
    std::string rows;
    for (int i = 0; i < ticks; ++i) {
      engine.step();
      rows += last(p, "a") + " ";
    }
    return rows;
  }
  InputEngine engine;
  std::vector<SDL_Joystick*> handles;
};

// A detach seen by one step is enough for player 1 to read disconnected again.
TEST_F(Controllers, VirtualPadIsAGameController) {
  int index = attach_pad("pad");
  ASSERT_GE(index, 0);
  EXPECT_TRUE(SDL_IsGameController(index));
  engine.step();
  EXPECT_EQ(last(1, "connected"), "true");
  EXPECT_EQ(last(1, "name"), "\"pad\"");
  EXPECT_EQ(last(2, "connected"), "false");
  SDL_JoystickDetachVirtual(index);
  engine.step();
  EXPECT_EQ(last(1, "connected"), "false");
}

TEST_F(Controllers, AHeldOnPlayersOneAndTwo) {
  SDL_Joystick* p1 = plug("one");
  SDL_Joystick* p2 = plug("two");
  engine.step();
  ASSERT_EQ(last(2, "connected"), "true");
  SDL_JoystickSetVirtualButton(p1, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualButton(p2, SDL_CONTROLLER_BUTTON_A, 1);
  // The poll of this tick sees the press; the next tick reports it.
  EXPECT_EQ(a_rows(1, 4), "\"---\" \"D--\" \"-H-\" \"-H-\" ");
  EXPECT_EQ(last(2, "a"), "\"-H-\"");
  SDL_JoystickSetVirtualButton(p1, SDL_CONTROLLER_BUTTON_A, 0);
  SDL_JoystickSetVirtualButton(p2, SDL_CONTROLLER_BUTTON_A, 0);
  // After release the held state still shows for one tick, then key_up for one tick, then nothing.
  EXPECT_EQ(a_rows(2, 3), "\"-H-\" \"--U\" \"---\" ");
  EXPECT_EQ(last(1, "a"), "\"---\"");
}

// One row of the table below; axis and value are set together with the optional button, then all
// are put back to rest.
struct StickCase {
  const char* name;
  SDL_GameControllerAxis axis;
  Sint16 value;
  SDL_GameControllerButton button;  // pressed as well unless INVALID
  const char* left_right_dleft;     // what the game sees once held (see the table)
};

TEST_F(Controllers, StickThresholdsAndDpadTable) {
  SDL_Joystick* pad = plug("pad");
  engine.step();
  // What the game sees once held: [left, right, d-pad left, up, down]. SDL's y grows downwards.
  const StickCase cases[] = {
      {"x at 20000 is neutral", SDL_CONTROLLER_AXIS_LEFTX, 20000, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, false]"},
      {"x at 20001 is right", SDL_CONTROLLER_AXIS_LEFTX, 20001, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, true, false, false, false]"},
      {"x at -20000 is neutral", SDL_CONTROLLER_AXIS_LEFTX, -20000, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, false]"},
      {"stick left is not the d-pad", SDL_CONTROLLER_AXIS_LEFTX, -20001, SDL_CONTROLLER_BUTTON_INVALID,
       "[true, false, false, false, false]"},
      {"d-pad left is both", SDL_CONTROLLER_AXIS_LEFTX, 0, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
       "[true, false, true, false, false]"},
      {"y at 20000 is neutral", SDL_CONTROLLER_AXIS_LEFTY, 20000, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, false]"},
      {"y at 20001 is down", SDL_CONTROLLER_AXIS_LEFTY, 20001, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, true]"},
      {"y at -20000 is neutral", SDL_CONTROLLER_AXIS_LEFTY, -20000, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, false]"},
      {"y at -20001 is up", SDL_CONTROLLER_AXIS_LEFTY, -20001, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, true, false]"},
      {"y at the far end is down", SDL_CONTROLLER_AXIS_LEFTY, 32767, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, true]"},
      {"y at the near end is up", SDL_CONTROLLER_AXIS_LEFTY, -32768, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, true, false]"},
      {"the right stick is not the left one", SDL_CONTROLLER_AXIS_RIGHTY, -32768, SDL_CONTROLLER_BUTTON_INVALID,
       "[false, false, false, false, false]"},
  };
  // Two steps per case because the game sees a poll one tick later; the two steps after the reset
  // let the next case start from a neutral stick.
  for (const StickCase& c : cases) {
    SDL_JoystickSetVirtualAxis(pad, c.axis, c.value);
    if (c.button != SDL_CONTROLLER_BUTTON_INVALID) SDL_JoystickSetVirtualButton(pad, c.button, 1);
    engine.step();
    engine.step();
    EXPECT_EQ(engine.eval("s = $seen.last[0]; [s[:left], s[:right], s[:dleft], s[:up], s[:down]]"), c.left_right_dleft)
        << c.name;
    SDL_JoystickSetVirtualAxis(pad, c.axis, 0);
    if (c.button != SDL_CONTROLLER_BUTTON_INVALID) SDL_JoystickSetVirtualButton(pad, c.button, 0);
    engine.step();
    engine.step();
  }
}

TEST_F(Controllers, AnalogValuesReachTheGame) {
  SDL_Joystick* pad = plug("pad");
  engine.step();
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 16384);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, -16384);
  engine.step();
  // 16384 of 32768 gives 0.5; the y value comes back with its sign turned, so SDL's upward -16384
  // reads 16384.
  EXPECT_EQ(engine.eval("s = $seen.last[0]; [s[:lx], s[:lxp], s[:ly]]"), "[16384, 0.5, 16384]");
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 3000);
  engine.step();
  // A small deflection of 3000 reaches the game as 0 both raw and as a fraction.
  EXPECT_EQ(engine.eval("s = $seen.last[0]; [s[:lx], s[:lxp]]"), "[0, 0.0]");
}

// A pad that leaves with A held must still end the press: the game gets one key_up and the sticks
// drop to zero.
TEST_F(Controllers, UnplugWithAHeldGivesOneUpAndZeroedAnalogs) {
  SDL_Joystick* pad = plug("pad");
  engine.step();
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 30000);
  EXPECT_EQ(a_rows(1, 3), "\"---\" \"D--\" \"-H-\" ");
  EXPECT_EQ(last(1, "lx"), "30000");
  unplug(pad);
  EXPECT_EQ(a_rows(1, 3), "\"-H-\" \"--U\" \"---\" ");
  EXPECT_EQ(engine.eval("s = $seen.last[0]; [s[:connected], s[:lx], s[:lxp]]"), "[false, 0, 0.0]");
}

// With four slots taken the fifth pad is logged and ignored, and a slot freed later is filled
// again in place rather than appended.
TEST_F(Controllers, FifthPadIgnoredAndAFreedSlotIsReused) {
  LogSinkCapture log;
  std::vector<SDL_Joystick*> pads;
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) pads.push_back(plug(name));
  engine.step();
  EXPECT_EQ(engine.eval("$seen.last.map { |c| c[:name] }"), "[\"p1\", \"p2\", \"p3\", \"p4\"]");
  EXPECT_TRUE(log.wait_for([](const auto& lines) { return log_has_message(lines, "No available controller slots, ignoring."); },
                           std::chrono::seconds(5)));
  // The fifth pad does nothing.
  SDL_JoystickSetVirtualButton(pads[4], SDL_CONTROLLER_BUTTON_A, 1);
  engine.step();
  engine.step();
  // The fifth pad's A is held for two ticks, yet no player's row changes.
  EXPECT_EQ(engine.eval("$seen.last.map { |c| c[:a] }"), "[\"---\", \"---\", \"---\", \"---\"]");
  unplug(pads[1]);
  engine.step();
  EXPECT_EQ(last(2, "connected"), "false");
  plug("p6");
  engine.step();
  // p6 takes the second slot that p2 left, between p1 and p3.
  EXPECT_EQ(engine.eval("$seen.last.map { |c| c[:name] }"), "[\"p1\", \"p6\", \"p3\", \"p4\"]");
}

// The first pushed event repeats the index already playing and must not give it a second player;
// index 99 names no device, so opening it fails and is only logged.
TEST_F(Controllers, ADeviceAnnouncedTwiceStaysOnePlayerAndAStaleIndexOnlyLogs) {
  LogSinkCapture log;
  int index = attach_pad("pad");
  engine.step();
  ASSERT_EQ(last(1, "connected"), "true");
  engine.push(SDL_CONTROLLERDEVICEADDED, [&](SDL_Event& e) { e.cdevice.which = index; });
  engine.push(SDL_CONTROLLERDEVICEADDED, [](SDL_Event& e) { e.cdevice.which = 99; });
  engine.step();
  // Only player 1 is connected: neither extra announcement took a slot.
  EXPECT_EQ(engine.eval("$seen.last.map { |c| c[:connected] }"), "[true, false, false, false]");
  // The pad still leaves cleanly: its one player goes, every reference is closed.
  SDL_JoystickDetachVirtual(index);
  engine.step();
  EXPECT_EQ(last(1, "connected"), "false");
  EXPECT_EQ(player_controllers.pads[0], nullptr);
  EXPECT_TRUE(log.wait_for(
      [](const auto& lines) {
        for (const auto& l : lines) {
          if (l.message.rfind("Failed to open new controller!", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
}

// SDL 2.26 announces a pad as a controller before it announces the joystick,
// and a plain joystick's removal also comes as a controller removal.
TEST_F(Controllers, PlainJoystickIsOpenedRawAndClosedOnRemoval) {
  LogSinkCapture log;
  // The runtime's callbacks are replaced so each connect records the pad's name and each
  // disconnect a marker, in the order they came.
  engine.eval("$raw = []; class << $qbk; def rawjoystick_connected(*a); $raw << [:connected, a[1]]; end; "
              "def rawjoystick_disconnected(id); $raw << [:disconnected]; end; end");
  int index = attach_pad("stick", 0x4321, SDL_JOYSTICK_TYPE_FLIGHT_STICK);
  ASSERT_FALSE(SDL_IsGameController(index));
  engine.step();
  // A flight stick is still kept open, as a raw joystick rather than a player's controller.
  EXPECT_EQ(input_rawjoy_count(), 1);
  SDL_JoystickDetachVirtual(index);
  engine.step();
  // The removal reaches the runtime exactly once, after the connect.
  EXPECT_EQ(engine.eval("$raw"), "[[:connected, \"stick\"], [:disconnected]]");
  EXPECT_EQ(input_rawjoy_count(), 0);
  EXPECT_EQ(last(1, "connected"), "false");
}

// With config_ui at 1 even a pad SDL knows goes to the runtime raw and takes no player slot.
TEST_F(Controllers, ConfigUiOpensEveryPadRaw) {
  engine_cvars.controller_config_ui = 1;
  engine.eval("$raw = []; class << $qbk; def rawjoystick_connected(*a); $raw << a[1]; end; end");
  int index = attach_pad("pad");
  engine.step();
  EXPECT_EQ(engine.eval("$raw"), "[\"pad\"]");
  EXPECT_EQ(last(1, "connected"), "false");
  SDL_JoystickDetachVirtual(index);
  engine.step();
  EXPECT_EQ(input_rawjoy_count(), 0);
}

// The configuration UI closes raw joysticks, or turns one into a player's controller.
TEST_F(Controllers, RawJoystickNativesCloseAndConvert) {
  engine_cvars.controller_config_ui = 1;
  // The first argument of rawjoystick_connected is the id the close and convert natives take.
  engine.eval("$ids = []; class << $qbk; def rawjoystick_connected(*a); $ids << a[0]; end; end");
  attach_pad("first", 0x2001);
  attach_pad("second", 0x2002);
  engine.step();
  ASSERT_EQ(input_rawjoy_count(), 2);
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.close_raw_joystick($ids[0])"), "nil");
  EXPECT_EQ(input_rawjoy_count(), 1);
  // A second close of the same id returns nil and leaves the count as it was.
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.close_raw_joystick($ids[0])"), "nil");  // already closed: nothing
  engine_cvars.controller_config_ui = 0;
  // The converted pad leaves the raw list and, after the next step, is player 1 with the other
  // slots empty.
  EXPECT_EQ(engine.eval("$qbk.ffi_misc.convert_rawjoystick_to_controller($ids[1])"), "nil");
  EXPECT_EQ(input_rawjoy_count(), 0);
  engine.step();
  EXPECT_EQ(engine.eval("$seen.last.map { |c| c[:name] }"), "[\"second\", \"\", \"\", \"\"]");
}

TEST_F(Controllers, RebootKeepsConnected) {
  plug("pad");
  engine.step();
  ASSERT_EQ(last(1, "connected"), "true");
  // The pad is not plugged again: the rebooted runtime still reports it as player 1 with its name.
  engine.eval("$qbk.reboot");
  engine.step();
  EXPECT_EQ(engine.eval("$qbk.args.inputs.controller_one.connected"), "true");
  EXPECT_EQ(engine.eval("$qbk.args.inputs.controller_one.name"), "\"pad\"");
}

}  // namespace
