// Console attach: nothing to do on Linux, where a process keeps the standard
// streams it was started with.
#include "engine/platform/console.h"

bool console_attach_or_allocate() { return true; }
