// Logging: one logger for every thread. A line (level, channel, printf
// message) is queued as a LogEntry; nothing is written on the calling thread.
// Once per tick the queued batch is taken and written by the last janitor
// worker to the log file (logs/<gameid>.log in the write directory), to
// standard output and to the debugger output. Reads the log.* console
// variables; lines are buffered from log_preinit until log_startup. The
// game's own standard output shares the console writer (log_console_output),
// and both go through the console's queue once it is started.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

using LogLevel = uint32_t;
constexpr LogLevel LOG_SPAM = 0;
constexpr LogLevel LOG_DEBUG = 1;
constexpr LogLevel LOG_INFO = 2;
constexpr LogLevel LOG_WARN = 3;
constexpr LogLevel LOG_ERROR = 4;
constexpr LogLevel LOG_UNFILTERED = 2147483646u;
constexpr LogLevel LOG_NOTHING = 2147483647u;

// One queued line; channel and message live in the same allocation.
struct LogEntry {
  uint32_t level;
  uint32_t ms;
  const char* channel;
  const char* message;
  LogEntry* next;  // the next (younger) entry
};

#define QBK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

bool log_preinit();
bool log_startup();
void log_shutdown();
// Starts logging if it never started, then shuts it down, writing everything.
void log_flush_for_exit();
// For a process that ends at once (a second interrupt), from any thread:
// the console's queue takes nothing more and nothing waits for it any more
// (outqueue_abandon); every line still queued, then `message` (an error on
// "Engine"), go to the log file, which is closed, and `message` to standard
// error too (written at once, never waiting for a reader). Without a log
// file the queued lines go to standard error as well. Waits for the log
// file's disk (and for a batch being written to it), never for the console.
// No line is taken after it.
void log_end_at_once(const char* message);

void log_message(const char* channel, LogLevel level, const char* text);
void log_messagef(const char* channel, LogLevel level, const char* format, ...) QBK_PRINTF(3, 4);
void log_messagev(const char* channel, LogLevel level, const char* format, va_list args);
void log_spamf(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
void log_debugf(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
void log_infof(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
void log_warnf(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
void log_errorf(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
void log_unfilteredf(const char* channel, const char* format, ...) QBK_PRINTF(2, 3);
// At most 30 lines and a notice per call site; `counter` is the call site's
// static int, starting at 0.
void log_limitedf(int* counter, const char* channel, LogLevel level, const char* format, ...) QBK_PRINTF(4, 5);
// An error line on "Engine" with the file system's last error text appended.
void log_vfs_errorf(const char* format, ...) QBK_PRINTF(1, 2);

// Detaches the queued lines (oldest first); the caller owns them.
LogEntry* log_take_pending();
void log_write_entries(const LogEntry* list);
void log_free_entries(LogEntry* list);
// The janitor job body: writes then frees a list.
int log_publish_job(void* list);
// The tick's publication: takes the queued lines, shows each to `show` (the
// runtime's console; may be null), then hands the batch to the last janitor
// worker, or writes it here when the janitor refuses.
using LogEntryVisitor = void (*)(void* user, const LogEntry* entry);
void log_publish(LogEntryVisitor show, void* user);

// The game's own standard output (Kernel#print, #puts, #p, and the writes
// of any IO on descriptor 1): the bytes go to the console as they are, in
// order, after everything written before, and the caller never waits for a
// reader. While the console's queue runs (log_start_console_queue) they
// wait there for its writer thread, which hands them over as the reader
// takes them; when standard output is a file or /dev/null everything
// arrives (a full queue makes the caller wait for the disk). For a pipe or a
// terminal, what the queue (OUTQUEUE_BOUND bytes) has no room for, or still
// holds when logging shuts down after OUTQUEUE_GRACE_MS, is dropped. Without
// the queue what the console cannot take at once is dropped. A stream whose
// write fails (a full disk, a reader that closed the pipe) takes nothing
// more: what it still had queued and everything after is dropped. The next
// write that gets through starts with a notice of how many lines of output
// were lost; what is still unsaid at the quit goes to the log file and to
// standard error, saying why (not taken in time, or the error). Never waits
// for the log file either (the log's writer lock is not taken). Not
// filtered by log.stdout, not written to the log file.
void log_console_output(const char* bytes, size_t n);
// The same for the game's standard error (descriptor 2), to standard error.
void log_console_error_output(const char* bytes, size_t n);
// For a write that must come after everything queued for standard output
// (fd 1) or standard error (fd 2) and cannot be queued itself (a positioned
// write): waits until the queue has handed that stream's bytes over when the
// stream is a file; returns at once for a pipe or terminal.
void log_console_wait_written(int fd);
// Starts the console's queue (engine/core/outqueue.h): from here on the
// console lines of the log and the game's output are written by its thread.
// log_shutdown stops it. True when it runs.
bool log_start_console_queue();

// The level table: character, name and terminal colour of a level.
char log_level_char(LogLevel level);
const char* log_level_name(LogLevel level);  // null for codes outside the table
int log_level_color(LogLevel level);         // 0 when the level has no colour

// Builds the line written for one entry (prefixes by the log.* switches);
// SDL_free the result. Null when out of memory.
char* log_format_line(const LogEntry* entry);

// Test hooks. The sink sees every written line (after the prefixes, without a
// terminator), on the writing thread. The console stream replaces standard
// output for the terminal writer (null restores it).
using LogSink = void (*)(void* user, const LogEntry* entry, const char* line);
void log_set_sink(LogSink sink, void* user);
void log_set_console_stream(FILE* stream);

bool log_is_initialised();
bool log_is_started();
LogLevel log_threshold();
