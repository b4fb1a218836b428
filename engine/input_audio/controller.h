// Game controllers: up to four pads recognised through SDL's mappings, bound
// to players 1-4 as they are plugged in. Once a tick each player's pad is
// polled into the player's key slots (0 idle, 1 went down, 2 held, 3 went up)
// and raw stick values in the RuntimeBridge; the tick reports both to the
// runtime. Runs on the simulation thread; closing happens at shutdown.
#pragma once
#include <SDL.h>

#include <cstdint>

struct PlayerControllers {
  SDL_GameController* pads[4];  // null: the player has no controller
};
extern PlayerControllers player_controllers;

constexpr int CONTROLLER_SLOTS = 30;
// A stick direction or trigger counts beyond this magnitude.
constexpr int32_t CONTROLLER_AXIS_THRESHOLD = 20000;

// What a poll read from one pad: the SDL axes and buttons.
struct ControllerReading {
  int16_t axes[SDL_CONTROLLER_AXIS_MAX];
  uint8_t buttons[SDL_CONTROLLER_BUTTON_MAX];
};

// Opens the controller at device index `index` and gives it to the first free player.
void controller_open(int32_t index);
// A removed controller: its player (if any) is told and freed, the handle closed.
void controller_remove(SDL_JoystickID instance_id);
// Polls player 1-4: analogs and key slot states.
void controller_poll(int player);
void controller_poll_all();
// Closes every player's controller (shutdown).
void controller_close_all();
// Tells a freshly booted runtime which players have a controller.
void controller_announce_players();

// The key slots a reading presses (pure; used by the poll).
void controller_pressed_slots(const ControllerReading& r, bool pressed[CONTROLLER_SLOTS]);
// One slot's next state after a poll.
int32_t controller_next_state(int32_t state, bool pressed);
