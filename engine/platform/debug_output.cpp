/*
 * Makes the debugger-output writer a no-op that discards every line.
 */
#include "engine/platform/debug_output.h"

void debug_output_write(const char*) {}
