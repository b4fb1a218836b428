// Shutdown: takes the engine down in order once the simulation has stopped.
// The framework and the game get their last word first; network, audio and
// window close next; then the background threads drain, and the shared pools
// and registries go in an order that lets each step still use what the later
// steps tear down. Runs on the main thread after the simulation thread ended.
#pragma once

// Returns the process's exit status: 0, or what the runtime asked for (a
// failed --eval or --test script). Once the X display is lost it does not
// return: the process ends at its last step (x11_errors_exit_if_display_lost).
int engine_shutdown();
