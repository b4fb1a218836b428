// The process's interrupt handlers.
#pragma once

// Installs the SIGINT/SIGTERM handlers in front of SDL's (call after SDL's
// event subsystem is up): the first interrupt goes to SDL as a quit request
// (or to interrupts_deliver_quit_request when SDL installed no handler),
// the second ends the process at once with 128 + the signal number, after
// the log file got the log's last lines, whatever the console's output is
// doing (a file on a slow disk, a reader that does not read): at most about
// three seconds, the log file's own writes included. False when the watcher
// cannot be started.
bool interrupts_install_handlers();

// The engine's own end begins: call before the log and the file system are
// torn down (the orderly shutdown, the fatal path, any exit). When a second
// interrupt is already ending the process, this waits for that end and never
// returns, so nothing is torn down under it and the status is the signal's;
// otherwise a second interrupt from here on ends the process at once without
// writing anything. Also run at exit.
void interrupts_claim_the_end();

// Queues the quit event for a first interrupt that SDL's handler did not take
// (none is installed behind ours when the signal was ignored at start or SDL's
// hint turned its handlers off). Called by the main loop before each frame.
void interrupts_deliver_quit_request();

// For the fatal path's last moments (the message box that waits for OK):
// from here on the first SIGINT or SIGTERM ends the process at once with
// 128 + the signal number, and with it a message box that SDL shows from a
// process of its own.
void interrupts_end_at_once();
