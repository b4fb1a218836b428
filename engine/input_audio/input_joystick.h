// Raw joysticks: devices opened as plain joysticks for the controller
// configuration UI (controller.config_ui decides which), their handles kept
// so that removal, the Ruby side and shutdown can close them.
#pragma once
#include <SDL.h>

#include <cstdint>

// The joystick-added rule for device index `index`.
void input_rawjoy_added(int32_t index);
// A removed device: closes its handle when it was opened raw.
void input_rawjoy_removed(SDL_JoystickID instance_id);
// Closes the raw joystick with this instance id; false when none is held.
bool input_rawjoy_close(SDL_JoystickID instance_id);
// Closes every raw joystick (shutdown).
void input_rawjoy_close_all();
// The number of raw joysticks held open.
int input_rawjoy_count();
// Turns the raw joystick `instance_id` into a player's game controller once
// SDL recognises it (a mapping was added for it). A device SDL still does not
// take for a game controller is left open raw, so it can be configured again.
// True when the device was handed to controller_open.
bool input_rawjoy_convert(SDL_JoystickID instance_id);
// Tells a freshly booted runtime about every raw joystick still open.
void input_rawjoy_announce_all();
