// Services that start-up, the tick and shutdown call in their place but that
// belong to modules not built yet: the game controllers.
// Each is a plain function that succeeds and does nothing.
#pragma once

// Closes every open player game controller and clears its handle.
void controller_close_all();

// Steps of the tick.
struct mrb_state;
// Refreshes every player's controller key states and analogs.
void controller_poll_all();
