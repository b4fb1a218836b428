// Debugger output: one line of text handed to an attached debugger, without
// a line terminator. Linux has no such channel, so the writer does nothing;
// it stays one of the log writers so the output set is the same everywhere.
#pragma once

void debug_output_write(const char* utf8_line);
