// Player controllers: open, remove, poll, announce, close.
#include <mruby.h>

#include "engine/input_audio/controller.h"

#include <cstring>

#include "engine/core/log.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"

// Pads by player slot 0..3, where a null slot is free. Open, remove, poll, close and announce all
// read or write this one array.
PlayerControllers player_controllers;

namespace {

// Runtime method names indexed by player slot. For example, a pad given slot 1 makes
// announce_connected call controller_two_connected with the pad's name.
const char* const k_connected[4] = {"controller_one_connected", "controller_two_connected",
                                    "controller_three_connected", "controller_four_connected"};
const char* const k_disconnected[4] = {"controller_one_disconnected", "controller_two_disconnected",
                                       "controller_three_disconnected", "controller_four_disconnected"};
const char* const k_player_words[4] = {"one", "two", "three", "four"};

// Buttons and the key slot each presses.
struct ButtonRow {
  SDL_GameControllerButton button;
  int slot;
};
// Each D-pad direction appears twice, so it presses two slots: DPAD_UP sets slots 1 and 24. Slots
// 1 to 4 are shared with the left-stick rows in k_axes, while slots 24 to 27 come only from the
// D-pad.
constexpr ButtonRow k_buttons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 1},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 2},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 3},     {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 4},
    {SDL_CONTROLLER_BUTTON_START, 13},        {SDL_CONTROLLER_BUTTON_B, 14},
    {SDL_CONTROLLER_BUTTON_A, 15},            {SDL_CONTROLLER_BUTTON_X, 16},
    {SDL_CONTROLLER_BUTTON_Y, 17},            {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 18},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 19}, {SDL_CONTROLLER_BUTTON_LEFTSTICK, 20},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 21},   {SDL_CONTROLLER_BUTTON_DPAD_UP, 24},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 25},    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 26},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 27},   {SDL_CONTROLLER_BUTTON_BACK, 28},
    {SDL_CONTROLLER_BUTTON_GUIDE, 29},
};

// Axes past the threshold and the slot each presses: below -T (sign -1),
// above T (sign 1) or either way (sign 0).
struct AxisRow {
  SDL_GameControllerAxis axis;
  int sign;
  int slot;
};
// LEFTY below -T presses slot 1, the same slot as DPAD_UP, so stick and D-pad merge there.
// Triggers use sign 0, so a value past the threshold in either direction presses 22 or 23.
constexpr AxisRow k_axes[] = {
    {SDL_CONTROLLER_AXIS_LEFTY, -1, 1},       {SDL_CONTROLLER_AXIS_LEFTY, 1, 2},
    {SDL_CONTROLLER_AXIS_LEFTX, -1, 3},       {SDL_CONTROLLER_AXIS_LEFTX, 1, 4},
    {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0, 22}, {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0, 23},
};

const char* or_empty(const char* s) { return s ? s : ""; }

// Does nothing when no interpreter is booted. The arena is restored after the call so that the
// call's temporaries do not pile up across calls.
void call_by_name(const char* method, mrb_int argc, const mrb_value* argv) {
  mrb_state* mrb = rt_bridge.interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  rt_call(mrb, rt_bridge.runtime, mrb_intern_cstr(mrb, method), argc, argv);
  mrb_gc_arena_restore(mrb, ai);
}

// SDL may give no name, and the runtime then receives an empty String.
void announce_connected(int player, SDL_GameController* pad) {
  mrb_state* mrb = rt_bridge.interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  mrb_value name = mrb_str_new_cstr(mrb, or_empty(SDL_GameControllerName(pad)));
  call_by_name(k_connected[player], 1, &name);
  mrb_gc_arena_restore(mrb, ai);
}

void log_description(SDL_GameController* pad, int32_t index) {
  SDL_Joystick* joy = SDL_GameControllerGetJoystick(pad);
  // 32 hex characters plus the terminating NUL.
  char guid[33];
  SDL_JoystickGUID id = SDL_JoystickGetGUID(joy);
  SDL_JoystickGetGUIDString(id, guid, sizeof guid);
  log_infof("Engine", "New controller info:");
  log_infof("Engine", "  Instance: %d", static_cast<int>(SDL_JoystickInstanceID(joy)));
  log_infof("Engine", "  Device name: %s", or_empty(SDL_GameControllerName(pad)));
  log_infof("Engine", "  Player index: %d", SDL_GameControllerGetPlayerIndex(pad));
  log_infof("Engine", "  GUID: %s", guid);
  log_infof("Engine", "  USB Vendor: 0x%X", SDL_GameControllerGetVendor(pad));
  log_infof("Engine", "  USB Product: 0x%X", SDL_GameControllerGetProduct(pad));
  log_infof("Engine", "  USB Product version: 0x%X", SDL_GameControllerGetProductVersion(pad));
  // The mapping string is allocated by SDL and freed with SDL_free after logging. or_empty covers
  // a pad that has no mapping.
  char* mapping = SDL_GameControllerMappingForGUID(id);
  log_infof("Engine", "  Controller Mapping: %s", or_empty(mapping));
  SDL_free(mapping);
}

}  // namespace

// A handle that some player already holds is closed again and no slot changes. Otherwise the pad
// takes the first free slot, or is closed when all four slots are taken.
void controller_open(int32_t index) {
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  if (!pad) {
    log_errorf("Engine", "Failed to open new controller! (%s)", SDL_GetError());
    return;
  }
  // Opening a device that is already open hands back the same handle with
  // one more reference: the player keeps it, the extra reference goes.
  for (int p = 0; p < 4; ++p) {
    if (player_controllers.pads[p] == pad) {
      log_infof("Engine", "Game controller idx=%d is already player %d's controller.", index, p + 1);
      SDL_GameControllerClose(pad);
      return;
    }
  }
  log_description(pad, index);
  int player = -1;
  // Picks the lowest free slot. With slots 0 and 2 held, p stops at 1, and the pad becomes player
  // 2.
  for (int p = 0; p < 4 && player < 0; ++p) {
    if (!player_controllers.pads[p]) player = p;
  }
  if (player < 0) {
    log_infof("Engine", "No available controller slots, ignoring.");
    SDL_GameControllerClose(pad);
    return;
  }
  // The Ruby callback runs before the pad is stored in its slot.
  announce_connected(player, pad);
  player_controllers.pads[player] = pad;
  log_infof("Engine", "  Assigned to: player %d", player + 1);
}

// Clears the slot of the player who held this pad and calls that player's disconnected method with
// no arguments. The pad is closed whether or not any player held it.
void controller_remove(SDL_JoystickID instance_id) {
  SDL_GameController* pad = SDL_GameControllerFromInstanceID(instance_id);
  if (!pad) {
    log_infof("Engine", "Game controller disconnect: instance=%d (%s)", static_cast<int>(instance_id), "[unknown]");
    return;
  }
  log_infof("Engine", "Game controller disconnect: instance=%d (%s)", static_cast<int>(instance_id),
            or_empty(SDL_GameControllerName(pad)));
  bool found = false;
  for (int p = 0; p < 4 && !found; ++p) {
    if (player_controllers.pads[p] != pad) continue;
    found = true;
    log_infof("Engine", "This was player %s's controller.", k_player_words[p]);
    call_by_name(k_disconnected[p], 0, nullptr);
    player_controllers.pads[p] = nullptr;
  }
  if (!found) log_infof("Engine", "This controller was not assigned to a player.");
  SDL_GameControllerClose(pad);
}

// Only ever sets entries to true, so the caller must pass an array that has been cleared. Several
// rows may set the same slot, and that slot then stays true.
void controller_pressed_slots(const ControllerReading& r, bool pressed[CONTROLLER_SLOTS]) {
  for (const ButtonRow& b : k_buttons) {
    if (r.buttons[b.button]) pressed[b.slot] = true;
  }
  for (const AxisRow& a : k_axes) {
    int32_t v = r.axes[a.axis];
    bool hit = a.sign < 0   ? v < -CONTROLLER_AXIS_THRESHOLD
               : a.sign > 0 ? v > CONTROLLER_AXIS_THRESHOLD
                            : (v > CONTROLLER_AXIS_THRESHOLD || v < -CONTROLLER_AXIS_THRESHOLD);
    if (hit) pressed[a.slot] = true;
  }
}

// Traces: 0 pressed gives 1. 2 pressed stays 2. 2 released gives 3. 3 pressed gives 1. 1 released
// stays 1. The step from 1 to 2 is not made here.
int32_t controller_next_state(int32_t state, bool pressed) {
  if (pressed && state != 2) return 1;
  if (!pressed && state == 2) return 3;
  return state;
}

// player is 1-based, so values outside 1..4 are ignored. Analogs and pressed start at zero, so a
// free slot reports no axes and all slots released, and any state 2 then moves to 3.
void controller_poll(int player) {
  if (player < 1 || player > 4) return;
  int p = player - 1;
  bool pressed[CONTROLLER_SLOTS] = {};
  int32_t* analogs = rt_bridge.player_analogs[p];
  std::memset(analogs, 0, sizeof rt_bridge.player_analogs[p]);
  if (SDL_GameController* pad = player_controllers.pads[p]) {
    ControllerReading r{};
    // Every axis and button is read into one ControllerReading, and controller_pressed_slots works
    // from that snapshot.
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
      r.axes[a] = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a));
    }
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
      r.buttons[b] = SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b));
    }
    // The order is left X, left Y, right X, right Y, using SDL's raw axis values from -32768 to
    // 32767.
    analogs[0] = r.axes[SDL_CONTROLLER_AXIS_LEFTX];
    analogs[1] = r.axes[SDL_CONTROLLER_AXIS_LEFTY];
    analogs[2] = r.axes[SDL_CONTROLLER_AXIS_RIGHTX];
    analogs[3] = r.axes[SDL_CONTROLLER_AXIS_RIGHTY];
    controller_pressed_slots(r, pressed);
  }
  // Every slot goes through controller_next_state, including slots no row in either table presses,
  // such as 0, 5 and 12.
  int32_t* states = rt_bridge.player_key_states[p];
  for (int slot = 0; slot < CONTROLLER_SLOTS; ++slot) {
    states[slot] = controller_next_state(states[slot], pressed[slot]);
  }
}

void controller_poll_all() {
  for (int player = 1; player <= 4; ++player) controller_poll(player);
}

// Every slot is set back to null, including slots that held no pad.
void controller_close_all() {
  for (SDL_GameController*& pad : player_controllers.pads) {
    if (pad) SDL_GameControllerClose(pad);
    pad = nullptr;
  }
}

// Sends the connected callback again for each held pad, from lowest slot to highest. The slots
// themselves are not changed.
void controller_announce_players() {
  for (int p = 0; p < 4; ++p) {
    if (player_controllers.pads[p]) announce_connected(p, player_controllers.pads[p]);
  }
}
