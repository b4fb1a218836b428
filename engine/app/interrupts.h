// The process's interrupt handlers.
#pragma once

// Installs the SIGINT/SIGTERM handlers in front of SDL's (call after SDL's
// event subsystem is up): the first interrupt goes to SDL as a quit request,
// the second ends the process at once with 128 + the signal number after the
// log is written. False when the watcher cannot be started.
bool interrupts_install_handlers();
