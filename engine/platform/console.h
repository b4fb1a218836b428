// The process's console: attaches standard output and error to the parent's
// console, or to a new one, where the platform needs that. On Linux they
// exist already, so there is nothing to do.
//
// Writes to the console never wait. A terminal nobody reads (one stopped with
// Ctrl-S, a pseudo-terminal whose reader is busy) takes bytes only while it
// has room, and a plain write larger than that room blocks until someone
// reads, even when poll said the terminal was writable. So the console is
// written through a descriptor of its own opened non-blocking on the same
// terminal or pipe: the descriptor the process was given, and with it the
// shell's terminal, keeps its flags.
#pragma once

#include <sys/types.h>

#include <cstddef>

// True when standard output and standard error reach a console.
bool console_attach_or_allocate();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (a shell's
// `>&-`), so none of them can be handed to the next thing the process opens:
// the connection to the X server or the log file would otherwise become
// standard output and take the console's writes. Call first thing in main,
// before anything opens a descriptor.
void console_open_closed_standard_streams();

// Writes at most n bytes to the console behind descriptor fd without ever
// waiting: the number written, or -1 with errno set (EAGAIN when the console
// has no room now, EPIPE and others when it is gone).
ssize_t console_write_nowait(int fd, const void* bytes, size_t n);

// True when descriptor fd always takes what is written to it, so a writer
// waits at most for the disk: a regular file, a block device, or one of the
// memory devices (/dev/null, /dev/zero, /dev/full). A pipe, a terminal, a
// socket or any other device can make a writer wait for its reader: false.
bool console_always_takes(int fd);

// Closes the descriptor console_write_nowait opened for its writes, if any.
void console_release();

// For the process's last moments, after the log is written: standard output
// becomes that descriptor of our own, so what the C library still holds for
// it and flushes at exit is dropped rather than waited for when the console
// takes no more. The descriptor the process was given keeps its flags.
// Nothing changes where no such descriptor can be had.
void console_stop_waiting_at_exit();
