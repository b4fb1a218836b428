// The process's interrupt handlers.
#pragma once

// Installs the SIGINT/SIGTERM handlers in front of SDL's (call after SDL's
// event subsystem is up): the first interrupt goes to SDL as a quit request
// (or to interrupts_deliver_quit_request when SDL installed no handler),
// the second ends the process at once with 128 + the signal number after the
// log is written. False when the watcher cannot be started.
bool interrupts_install_handlers();

// Queues the quit event for a first interrupt that SDL's handler did not take
// (none is installed behind ours when the signal was ignored at start or SDL's
// hint turned its handlers off). Called by the main loop before each frame.
void interrupts_deliver_quit_request();
