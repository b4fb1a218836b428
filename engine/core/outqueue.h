// The console's queue: what the engine writes to standard output and
// standard error (the game's own output and the log lines the console
// shows) waits here, in the order it was written on each descriptor, for
// one writer thread that hands it over as fast as the reader takes it. A
// terminal that scrolls a moment behind, `| tee` or `| less` then get every
// byte, and nobody who writes to them ever waits: a push takes what fits
// under the bound and says how much that was. Each descriptor has a queue of
// its own, so a stream nobody reads holds back only its own bytes (and the
// order between standard output and standard error is not kept).
//
// Bound: OUTQUEUE_BOUND bytes per descriptor, for at most two descriptors
// at a time (standard output and standard error). It holds only where the
// reader may not take the bytes yet: a pipe, a terminal, a socket. A
// descriptor that always takes them (a regular file, /dev/null:
// console_always_takes, looked at once, when its queue is set up after the
// start) gets everything: a push that finds its queue full waits for the
// writer to make room, a wait the disk bounds.
//
// Notices: a notice (how many lines were not shown) is queued whole or not
// at all, with the counts it says, so that a notice still queued at the stop
// gives its counts back instead of being lost with the queue.
//
// Grace: at outqueue_stop the writer has up to the grace it is given to
// hand over what is left to a pipe or a terminal (a file gets all of it);
// what is still queued then is shown to a callback (to be counted) and
// dropped. A descriptor whose writes fail (its reader is gone: EPIPE; its
// disk is full: ENOSPC; any other error) takes nothing more: its pushes are
// refused, and what it still had queued stays until the stop, which shows
// it to the callback with the error, so every byte lost is counted and the
// count can say why.
//
// Storage: the queue's state is never destroyed, so a thread that still
// pushes while the process exits, or the writer still running then, finds
// it valid and no exit can end in a joinable thread being destroyed.
// outqueue_abandon lets a process that ends at once stop waiting for it.
//
// Depends on engine/platform/console (writes that never wait).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OUTQUEUE_BOUND = size_t{4} << 20;  // 4 MiB
constexpr uint32_t OUTQUEUE_GRACE_MS = 1000;

// What the bytes are, for the count of what is dropped at the end.
enum OutqueueKind : uint8_t { OUTQUEUE_GAME = 0, OUTQUEUE_LOG = 1, OUTQUEUE_NOTICE = 2 };

// The counts a notice says: lines of the game's output, log lines.
struct OutqueueNote {
  uint64_t output_lines = 0;
  uint64_t log_lines = 0;
};

// outqueue_push results besides a byte count.
constexpr ptrdiff_t OUTQUEUE_GONE = -1;         // the descriptor takes nothing more (outqueue_error says why)
constexpr ptrdiff_t OUTQUEUE_NOT_RUNNING = -2;  // no writer: write directly

// Starts the writer thread (once; true when it runs).
bool outqueue_start();
bool outqueue_running();

// Queues the head of `bytes` that fits under the bound, for descriptor fd,
// after everything queued before for it. Returns the number of bytes taken (the
// rest is the caller's to drop), OUTQUEUE_GONE or OUTQUEUE_NOT_RUNNING.
// Never waits for a reader: only a descriptor that always takes the bytes
// (a file) makes it wait, for the writer to make room. Any thread.
ptrdiff_t outqueue_push(int fd, OutqueueKind kind, const char* bytes, size_t n);

// Queues a notice that says `note`, whole (returns n) or not at all (0),
// or OUTQUEUE_GONE, OUTQUEUE_NOT_RUNNING.
ptrdiff_t outqueue_push_notice(int fd, const char* bytes, size_t n, OutqueueNote note);

// Why descriptor fd takes nothing more: the errno of the write that failed,
// or 0 while it takes bytes (or has no queue).
int outqueue_error(int fd);

// For a descriptor that always takes the bytes: waits until everything queued
// for it is handed over (the disk bounds the wait). Returns at once for any
// other descriptor, or when the queue does not run.
void outqueue_wait_written(int fd);

// What outqueue_stop could not hand over, one piece at a time, in order.
struct OutqueueLeft {
  int fd;
  OutqueueKind kind;
  const char* bytes;
  size_t n;
  OutqueueNote note;      // a notice's counts, on the first piece of each notice
  bool first;             // the first piece left for this descriptor
  bool after_line_end;    // (first) what was handed over before it ended a line, or nothing was
  int error;              // the errno that ended the descriptor's writes; 0: the grace ran out
};
using OutqueueDropped = void (*)(const OutqueueLeft& piece);

// Stops the writer: it hands over what it can within grace_ms (everything,
// to a descriptor that always takes it), then what is left goes to `dropped`
// (may be null) in order, piece by piece, from the calling thread, and is
// freed. Pushes afterwards answer OUTQUEUE_NOT_RUNNING until the next start.
void outqueue_stop(uint32_t grace_ms, OutqueueDropped dropped);

// For a process that ends at once (a second interrupt): pushes are refused
// from here on (OUTQUEUE_GONE), every push or wait still waiting returns,
// and the writer stops after the write it is in. Nothing is joined or
// freed; the process is expected to end.
void outqueue_abandon();

// Bytes queued and not yet handed over.
size_t outqueue_queued_bytes();
