// The logger: a queue of LogEntry lines that any thread appends to under the
// log mutex, and a writer that sends a batch to the log file, the terminal
// and the debugger output; the game's own standard output (print, puts, p)
// goes through the same console writer. The mutex, the flags and the
// threshold live for the whole process, so a thread that logs while logging
// shuts down finds them valid and its line is simply dropped.
// Cvars: log.filename, log.level, log.filter_subsystems, log.stdout,
// log.timing, log.level_char, log.subsystem, log.stdout_color.
#include "engine/core/log.h"

#include <SDL.h>
#include <physfs.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/metadata.h"
#include "engine/core/outqueue.h"
#include "engine/core/util.h"
#include "engine/platform/console.h"
#include "engine/platform/debug_output.h"

#ifndef QBK_GIT_HASH
#define QBK_GIT_HASH "0000000000000000000000000000000000000000"
#endif

namespace {

constexpr const char* k_engine_version = "6.12";

struct LevelInfo {
  LogLevel level;
  const char* name;
  char character;
  int color;
};

const LevelInfo k_levels[] = {
    {LOG_SPAM, "spam", '.', 30},         {LOG_DEBUG, "debug", '?', 32}, {LOG_INFO, "info", '-', 37},
    {LOG_WARN, "warn", '#', 33},         {LOG_ERROR, "error", '!', 31}, {LOG_UNFILTERED, "unfiltered", '*', 36},
    {LOG_NOTHING, "nothing", '?', 0},
};

const LevelInfo* find_level(LogLevel level) {
  for (const LevelInfo& info : k_levels)
    if (info.level == level) return &info;
  return nullptr;
}

// Storage of the log.* variables. The switches the writer reads at every
// line start with their usual values so a flush without a start still prints.
struct LogCvars {
  char* filename;
  char* level;
  char* filter_subsystems;
  int32_t to_stdout = 1;
  int32_t timing = 0;
  int32_t level_char = 1;
  int32_t subsystem = 1;
  int32_t stdout_color = 0;
};

struct Logger {
  std::atomic<bool> initialised{false};
  std::atomic<bool> started{false};
  std::atomic<LogLevel> threshold{LOG_DEBUG};
  bool startup_attempted = false;

  // Guards the queue and the filters. Recursive so a rate-limited call site
  // can keep its two lines adjacent.
  std::recursive_mutex mutex;
  LogEntry* head = nullptr;
  LogEntry* tail = nullptr;
  char** filters = nullptr;
  int filter_count = 0;

  // Held by every write of a batch; guards the outputs.
  std::mutex writer;
  PHYSFS_File* file = nullptr;
  char* file_path = nullptr;  // the log file's path in the write directory, while it is open
  FILE* console = nullptr;
  LogSink sink = nullptr;
  void* sink_user = nullptr;

  char* default_filename = nullptr;
  LogCvars cvars;
};

Logger g_log;

int32_t read_switch(const int32_t& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

void free_filters_locked() {
  for (int i = 0; i < g_log.filter_count; ++i) SDL_free(g_log.filters[i]);
  SDL_free(g_log.filters);
  g_log.filters = nullptr;
  g_log.filter_count = 0;
}

bool filtered_locked(const char* channel) {
  for (int i = 0; i < g_log.filter_count; ++i)
    if (SDL_strcasecmp(g_log.filters[i], channel) == 0) return true;
  return false;
}

LogEntry* alloc_entry(const char* channel, size_t message_length) {
  size_t channel_length = std::strlen(channel);
  auto* entry = static_cast<LogEntry*>(SDL_malloc(sizeof(LogEntry) + channel_length + 1 + message_length + 1));
  if (!entry) return nullptr;
  char* channel_copy = reinterpret_cast<char*>(entry + 1);
  std::memcpy(channel_copy, channel, channel_length + 1);
  entry->channel = channel_copy;
  entry->message = channel_copy + channel_length + 1;
  entry->next = nullptr;
  return entry;
}

// Appends a finished entry, or frees it when logging has stopped meanwhile or
// its channel is filtered.
void enqueue(LogEntry* entry, LogLevel level) {
  entry->level = level;
  std::lock_guard lock(g_log.mutex);
  if (!g_log.initialised.load() || (g_log.started.load() && filtered_locked(entry->channel))) {
    SDL_free(entry);
    return;
  }
  entry->ms = SDL_GetTicks();
  if (g_log.tail)
    g_log.tail->next = entry;
  else
    g_log.head = entry;
  g_log.tail = entry;
}

bool accepts(LogLevel level) { return g_log.initialised.load() && level >= g_log.threshold.load(); }

// Formats straight into the entry's block: measure, allocate, format, and
// keep the line only when both passes agree.
void queue_formatted(const char* channel, LogLevel level, const char* format, va_list args) {
  if (!g_log.initialised.load()) return;
  if (!channel) channel = "???";
  if (!format) format = "(null)";
  va_list measure;
  va_copy(measure, args);
  int length = SDL_vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  LogEntry* entry = alloc_entry(channel, static_cast<size_t>(length));
  if (!entry) return;
  int written = SDL_vsnprintf(const_cast<char*>(entry->message), static_cast<size_t>(length) + 1, format, args);
  if (written != length) {
    SDL_free(entry);
    return;
  }
  enqueue(entry, level);
}

void set_console_file_path(const char* path);
void write_debugger(const LogEntry*, const char* line);

void write_file(const LogEntry*, const char* line) {
  if (!g_log.file) return;
  size_t length = std::strlen(line);
  bool ok = PHYSFS_writeBytes(g_log.file, line, length) == static_cast<PHYSFS_sint64>(length) &&
            PHYSFS_writeBytes(g_log.file, "\r\n", 2) == 2;
  if (!ok) {
    PHYSFS_close(g_log.file);
    g_log.file = nullptr;
    set_console_file_path(nullptr);
    log_vfs_errorf("Failed to write log file! Giving up on further logging to this file.");
  }
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// Appends to a growing line buffer; false when out of memory.
struct ConsoleText {
  char* data = nullptr;
  size_t length = 0;
  size_t room = 0;
};

bool append(ConsoleText* t, const char* bytes, size_t n) {
  if (t->length + n + 1 > t->room) {
    size_t room = (t->length + n + 1) * 2;
    auto* grown = static_cast<char*>(SDL_realloc(t->data, room));
    if (!grown) return false;
    t->data = grown;
    t->room = room;
  }
  std::memcpy(t->data + t->length, bytes, n);
  t->length += n;
  t->data[t->length] = '\0';
  return true;
}

// On a colour terminal a control byte in a message (an escape sequence from
// game text, say) would be interpreted: write such bytes as \xNN instead.
bool append_escaped(ConsoleText* t, const char* line) {
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(line); *s; ++s) {
    if (is_control(*s)) {
      char hex[8];
      int n = SDL_snprintf(hex, sizeof hex, "\\x%02X", *s);
      if (!append(t, hex, static_cast<size_t>(n))) return false;
    } else if (!append(t, reinterpret_cast<const char*>(s), 1)) {
      return false;
    }
  }
  return true;
}

// The console is whoever reads standard output (and standard error): a
// terminal, a pipe into `tee` or `head`, a file, or nobody at all. A write
// never waits for a reader. While the console's queue runs (outqueue.h; the
// engine starts it), bytes are queued for its writer thread, which hands
// them over as the reader takes them; what the queue has no room for is
// dropped, except for a file or /dev/null, which take everything (a push
// then waits for the disk, never for a reader). Without the queue (early
// start-up, tests) they are written at once, and what the reader cannot take
// right now is dropped. Once a write fails (the reader closed the pipe:
// EPIPE; the disk is full: ENOSPC; any other error) the stream is left alone
// for good, and everything meant for it from then on, what its queue still
// held included, is counted as not shown. So neither the log file, the
// game's own output nor shutdown ever waits on a console that is not
// drained. The lines dropped are counted, and the next write that gets
// through says how many there were and where to read them; a notice queued
// and then dropped at the quit gives its count back. At the quit, what is
// still unsaid goes to the log file and to standard error (without waiting
// for it), saying why: the stream did not take the lines in time, or the
// error that ended it.
//
// All of this state is guarded by console_mutex, which is held only to
// format and queue (or write without waiting) one piece: never across the
// log file's writes, so the game's output never waits for the log file.
// Lock order: the log's writer mutex, then console_mutex.
std::mutex console_mutex;

struct ConsoleStream {
  int fd;
  const char* name;  // in the notice: which stream did not take the lines
  bool gone = false;                 // a write failed: the stream takes nothing more
  int error = 0;                     // (gone) the errno of that write
  uint64_t output_skipped = 0;       // lines of the game's output not shown (or cut) since the last notice
  bool output_line_counted = false;  // the game's current line lost bytes and is counted already
  bool mid_line = false;             // the last bytes that got through were part of a line
  bool line_counted_before_quit = false;  // output_line_counted as the quit found it
  uint64_t skipped_before_quit = 0;       // output_skipped as the quit found it
};
ConsoleStream out_stream{STDOUT_FILENO, "standard output"};
ConsoleStream err_stream{STDERR_FILENO, "standard error"};

uint64_t console_skipped = 0;  // log lines not shown (or cut) since the last notice; standard output only
// The log file's path while lines reach it, for the notice.
char* console_file_path = nullptr;
// The console had no room left during the batch being written: its other
// lines are counted as not shown without trying again, so a console that is
// not read costs a batch one attempt, not one per line (a game that logs
// thousands of lines a tick would otherwise leave the writer behind, and
// the quit waiting for it).
bool console_full = false;

FILE* stream_file(const ConsoleStream* s) {
  if (s == &err_stream) return stderr;
  return g_log.console ? g_log.console : stdout;
}

// The stream whose queue held a descriptor's bytes.
ConsoleStream* stream_of_fd(int fd) { return fd == err_stream.fd ? &err_stream : &out_stream; }

void set_console_file_path(const char* path) {
  std::lock_guard lock(console_mutex);
  SDL_free(console_file_path);
  console_file_path = path ? SDL_strdup(path) : nullptr;
}

// Hands what the console takes now to it (or to its queue); returns the
// number of bytes taken. A notice (`note` given) is queued whole or not at
// all. Never waits for a reader.
size_t write_console_bytes(ConsoleStream* s, OutqueueKind kind, const char* bytes, size_t n,
                           const OutqueueNote* note = nullptr) {
  FILE* out = stream_file(s);
  int fd = fileno(out);
  if (fd < 0) {
    // A stream without a descriptor (a test's memory stream) cannot block.
    std::fwrite(bytes, 1, n, out);
    std::fflush(out);
    return n;
  }
  const ptrdiff_t queued = note ? outqueue_push_notice(fd, bytes, n, *note) : outqueue_push(fd, kind, bytes, n);
  if (queued == OUTQUEUE_GONE) {
    s->gone = true;
    s->error = outqueue_error(fd);
    return 0;
  }
  if (queued >= 0) {
    if (static_cast<size_t>(queued) < n && s == &out_stream) console_full = true;
    return static_cast<size_t>(queued);
  }
  size_t written = 0;
  while (written < n && !s->gone) {
    ssize_t wrote = console_write_nowait(fd, bytes + written, n - written);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s->gone = true;
        s->error = errno;
      }
      if (s == &out_stream) console_full = true;
      break;  // no room now: the rest is dropped
    }
    if (wrote == 0) break;
    written += static_cast<size_t>(wrote);
  }
  return written;
}

uint64_t log_lines_skipped(const ConsoleStream* s) { return s == &out_stream ? console_skipped : 0; }

bool anything_skipped(const ConsoleStream* s) { return log_lines_skipped(s) > 0 || s->output_skipped > 0; }

// The notice got through: counting starts again.
void notice_shown(ConsoleStream* s) {
  if (s == &out_stream) console_skipped = 0;
  s->output_skipped = 0;
  s->output_line_counted = false;
}

bool append_text(ConsoleText* t, char* text) {
  bool ok = text && append(t, text, std::strlen(text));
  SDL_free(text);
  return ok;
}

// Why a stream did not show lines, for the notice at the quit: the error
// that ended it, or its reader's pace. SDL_free the result.
char* why_not_shown(const ConsoleStream* s) {
  if (!s->gone) return SDL_strdup("it did not take them in time");
  switch (s->error) {
    case ENOSPC:
    case EDQUOT:
      return SDL_strdup("the disk is full");
    case EPIPE:
      return SDL_strdup("its reader closed it");
    case 0:
      return SDL_strdup("it stopped taking them");
    default:
      return util_asprintf("writing to it failed (%s)", strerrordesc_np(s->error));
  }
}

// The notice of what was not shown: one sentence for the game's output, one
// for the log lines. On the stream itself during the game ("here"), or, at
// the quit, anywhere (naming the stream).
bool append_skipped_notice(ConsoleText* t, const ConsoleStream* s, bool at_quit) {
  char* why = at_quit ? why_not_shown(s) : nullptr;
  if (at_quit && !why) return false;
  const auto output_lines = static_cast<unsigned long long>(s->output_skipped);
  bool ok = output_lines == 0 ||
            append_text(t, at_quit ? util_asprintf("(%llu lines of the game's output were not shown on %s: %s.)\n",
                                                   output_lines, s->name, why)
                                   : util_asprintf("(%llu lines of the game's output were not shown here: %s did not "
                                                   "take them in time.)\n",
                                                   output_lines, s->name));
  const auto log_lines = static_cast<unsigned long long>(log_lines_skipped(s));
  if (ok && log_lines > 0) {
    char* where = console_file_path ? util_asprintf(" The log file '%s' has them.", console_file_path) : SDL_strdup("");
    ok = where && append_text(t, at_quit ? util_asprintf("(%llu log lines were not shown on %s: %s.%s)\n", log_lines,
                                                         s->name, why, where)
                                         : util_asprintf("(%llu log lines were not shown here: %s did not take them in "
                                                         "time.%s)\n",
                                                         log_lines, s->name, where));
    SDL_free(where);
  }
  SDL_free(why);
  return ok;
}

// Writes the notice of what was not shown, when there is one, ahead of what
// comes next (after a line break when the stream stopped mid-line). True
// when there was none or it got through whole: counting starts again. A
// queued notice carries its counts, which come back if the quit drops it.
bool write_notice(ConsoleStream* s) {
  if (!anything_skipped(s)) return true;
  const bool color = read_switch(g_log.cvars.stdout_color) != 0;
  ConsoleText text;
  bool ok = (!s->mid_line || append(&text, color ? "\33[m\n" : "\n", color ? 4 : 1)) &&
            append_skipped_notice(&text, s, false);
  if (ok) {
    const OutqueueNote note{s->output_skipped, log_lines_skipped(s)};
    const size_t written = write_console_bytes(s, OUTQUEUE_NOTICE, text.data, text.length, &note);
    if (written > 0) s->mid_line = text.data[written - 1] != '\n';
    ok = written == text.length;
    if (ok) notice_shown(s);
  }
  SDL_free(text.data);
  return ok;
}

// Counts the lines the dropped tail of the game's output touches; a line
// already counted (its start was dropped by an earlier write) counts once.
void count_dropped_output(ConsoleStream* s, const char* bytes, size_t n) {
  size_t at = 0;
  while (at < n) {
    if (!s->output_line_counted) {
      ++s->output_skipped;
      s->output_line_counted = true;
    }
    const void* newline = std::memchr(bytes + at, '\n', n - at);
    if (!newline) break;
    at = static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
    s->output_line_counted = false;
  }
}

// One log line for the console. Called with the writer mutex held.
void write_console(const LogEntry* entry, const char* line) {
  if (!read_switch(g_log.cvars.to_stdout)) return;
  std::lock_guard lock(console_mutex);
  ConsoleStream* s = &out_stream;
  if (s->gone || console_full || !write_notice(s)) {
    ++console_skipped;
    return;
  }
  const LevelInfo* info = find_level(entry->level);
  const bool color = read_switch(g_log.cvars.stdout_color) && info && info->color;
  ConsoleText text;
  bool ok;
  if (color) {
    char start[16];
    int n = SDL_snprintf(start, sizeof start, "\33[%dm", info->color);
    ok = append(&text, start, static_cast<size_t>(n)) && append_escaped(&text, line) && append(&text, "\33[m\n", 4);
  } else {
    ok = append(&text, line, std::strlen(line)) && append(&text, "\n", 1);
  }
  const size_t written = ok ? write_console_bytes(s, OUTQUEUE_LOG, text.data, text.length) : 0;
  if (!ok || written < text.length) ++console_skipped;
  if (written > 0) s->mid_line = text.data[written - 1] != '\n';
  SDL_free(text.data);
}

// The game's own output: its bytes as they are, after the notice when lines
// were lost before. Called with console_mutex held; n may be 0 to write a
// pending notice alone.
void write_output(ConsoleStream* s, const char* bytes, size_t n) {
  if (s->gone || !write_notice(s)) {
    count_dropped_output(s, bytes, n);
    return;
  }
  if (n == 0) return;
  const size_t shown = write_console_bytes(s, OUTQUEUE_GAME, bytes, n);
  if (shown > 0 && std::memchr(bytes, '\n', shown)) s->output_line_counted = false;  // a fresh line was cut, if any
  if (shown < n) count_dropped_output(s, bytes + shown, n - shown);
  if (shown > 0) s->mid_line = bytes[shown - 1] != '\n';
}

// Before the queue stops: what it still holds is counted from a fresh line
// (its first line, cut or whole, was not counted yet).
void quit_counting_begin() {
  std::lock_guard lock(console_mutex);
  for (ConsoleStream* s : {&out_stream, &err_stream}) {
    s->line_counted_before_quit = s->output_line_counted;
    s->skipped_before_quit = s->output_skipped;
    s->output_line_counted = false;
  }
}

// What the queue still held when its grace ran out, counted as not shown
// on the stream it was queued for; a notice dropped gives back its counts.
void count_left_in_queue(const OutqueueLeft& piece) {
  std::lock_guard lock(console_mutex);
  ConsoleStream* s = stream_of_fd(piece.fd);
  if (piece.error != 0) {
    s->gone = true;
    s->error = piece.error;
  }
  if (piece.first) s->mid_line = !piece.after_line_end;
  s->output_skipped += piece.note.output_lines;
  if (s == &out_stream) console_skipped += piece.note.log_lines;
  if (piece.kind == OUTQUEUE_GAME) {
    count_dropped_output(s, piece.bytes, piece.n);
  } else if (piece.kind == OUTQUEUE_NOTICE) {
    // A notice is queued only after bytes were dropped, and nothing between:
    // a line cut right before it lost its tail then, and was counted then.
    if (s->output_line_counted) --s->output_skipped;
    s->output_line_counted = false;
  } else if (piece.kind == OUTQUEUE_LOG) {
    for (size_t at = 0; at < piece.n;) {
      const void* newline = std::memchr(piece.bytes + at, '\n', piece.n - at);
      if (!newline) break;
      ++console_skipped;
      at = static_cast<size_t>(static_cast<const char*>(newline) - piece.bytes) + 1;
    }
  }
}

// After the queue stopped: when what it held ends mid-line and lines were
// dropped after it (the count still unsaid), the first byte dropped was the
// rest of that line, counted then: one line, counted once.
void quit_counting_end() {
  std::lock_guard lock(console_mutex);
  for (ConsoleStream* s : {&out_stream, &err_stream}) {
    if (s->output_line_counted && s->skipped_before_quit > 0) --s->output_skipped;
    s->output_line_counted = s->output_line_counted || s->line_counted_before_quit;
  }
}

// At the quit, what was not shown and not said yet: the notice is tried on
// the stream itself and on standard error (never waiting for either), and
// written to the log file. Called with the writer mutex held.
void say_what_was_not_shown() {
  char* for_file[2] = {nullptr, nullptr};
  {
    std::lock_guard lock(console_mutex);
    ConsoleStream* streams[2] = {&out_stream, &err_stream};
    for (int i = 0; i < 2; ++i) {
      ConsoleStream* s = streams[i];
      if (!anything_skipped(s)) continue;
      ConsoleText quit;
      if (!append_skipped_notice(&quit, s, true)) {
        SDL_free(quit.data);
        continue;
      }
      for_file[i] = SDL_strdup(quit.data);
      // Standard output's loss is said on standard error too, which is
      // where a user who piped the output away looks.
      ConsoleStream* targets[2] = {s, s == &out_stream ? &err_stream : nullptr};
      for (ConsoleStream* target : targets) {
        if (!target || target->gone) continue;
        const bool color = target == &out_stream && read_switch(g_log.cvars.stdout_color) != 0;
        ConsoleText text;
        if ((!target->mid_line || append(&text, color ? "\33[m\n" : "\n", color ? 4 : 1)) &&
            append(&text, quit.data, quit.length)) {
          const size_t written = write_console_bytes(target, OUTQUEUE_NOTICE, text.data, text.length);
          if (written > 0) target->mid_line = text.data[written - 1] != '\n';
          if (target == s && written == text.length) notice_shown(s);
        }
        SDL_free(text.data);
      }
      SDL_free(quit.data);
    }
  }
  // The log file gets each sentence as a line of its own.
  for (char* text : for_file) {
    for (char* message = text; message && *message && LOG_UNFILTERED >= g_log.threshold.load();) {
      char* end = std::strchr(message, '\n');
      if (end) *end = '\0';
      LogEntry entry{LOG_UNFILTERED, SDL_GetTicks(), "Engine", message, nullptr};
      char* line = log_format_line(&entry);
      if (line) {
        write_file(&entry, line);
        write_debugger(&entry, line);
        if (g_log.sink) g_log.sink(g_log.sink_user, &entry, line);
      }
      SDL_free(line);
      message = end ? end + 1 : nullptr;
    }
    SDL_free(text);
  }
}

void write_debugger(const LogEntry*, const char* line) { debug_output_write(line); }

// Every line goes to each of these, in order.
using LogWriter = void (*)(const LogEntry* entry, const char* line);
const LogWriter k_writers[] = {write_file, write_console, write_debugger};

bool build_filters(const char* list) {
  if (!list || !*list) return true;
  char* copy = SDL_strdup(list);
  if (!copy) return false;
  bool ok = true;
  char* piece = copy;
  while (piece && ok) {
    char* comma = std::strchr(piece, ',');
    if (comma) *comma = '\0';
    while (*piece == ' ') ++piece;
    size_t n = std::strlen(piece);
    while (n > 0 && piece[n - 1] == ' ') piece[--n] = '\0';
    if (n > 0 && !filtered_locked(piece)) {
      char* name = SDL_strdup(piece);
      auto** grown = static_cast<char**>(SDL_realloc(g_log.filters, sizeof(char*) * (g_log.filter_count + 1)));
      if (!name || !grown) {
        SDL_free(name);
        ok = false;
      } else {
        g_log.filters = grown;
        g_log.filters[g_log.filter_count++] = name;
      }
    }
    piece = comma ? comma + 1 : nullptr;
  }
  SDL_free(copy);
  return ok;
}

void open_log_file() {
  const char* name = g_log.cvars.filename;
  if (!name || !*name || !PHYSFS_isInit()) return;
  char* path = std::strchr(name, '/') ? SDL_strdup(name) : util_asprintf("logs/%s", name);
  if (!path) return;
  PHYSFS_File* file = PHYSFS_openWrite(path);
  if (!file) {
    log_vfs_errorf("Failed to open logfile '%s'", path);
    log_errorf("Engine", "Continuing on without log file, hoping this log info is going elsewhere, too.");
  } else {
    std::lock_guard lock(g_log.writer);
    g_log.file = file;
    SDL_free(g_log.file_path);
    g_log.file_path = path;
    set_console_file_path(path);
    path = nullptr;
  }
  SDL_free(path);
}

}  // namespace

char log_level_char(LogLevel level) {
  const LevelInfo* info = find_level(level);
  return info && level != LOG_NOTHING ? info->character : '?';
}

const char* log_level_name(LogLevel level) {
  const LevelInfo* info = find_level(level);
  return info ? info->name : nullptr;
}

int log_level_color(LogLevel level) {
  const LevelInfo* info = find_level(level);
  return info ? info->color : 0;
}

bool log_preinit() {
  {
    std::lock_guard lock(g_log.mutex);
    g_log.started = false;
    g_log.startup_attempted = false;
    free_filters_locked();
    log_free_entries(g_log.head);
    g_log.head = g_log.tail = nullptr;
    g_log.threshold = LOG_DEBUG;
    g_log.initialised = true;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  util_local_time(&year, &month, &day, &hour, &minute, &second);
  log_unfilteredf("Engine", "Log started at %d/%d/%d %d:%d:%d", year, month, day, hour, minute, second);
  log_unfilteredf("Engine", "Quillbrook Playframe");
  log_unfilteredf("Engine", "  Version: %s", k_engine_version);
  log_unfilteredf("Engine", "  GIT Hash: %s", QBK_GIT_HASH);
  log_unfilteredf("Engine", "  Build Date: %s %s", __DATE__, __TIME__);
  log_unfilteredf("Engine", "Platform: %s", SDL_GetPlatform());
  log_unfilteredf("Engine", "%s", "");
  return true;
}

bool log_startup() {
  if (!g_log.initialised.load()) return false;
  g_log.startup_attempted = true;

  // Before the metadata rows exist (a fatal flush early in start-up) the
  // game id is still its default.
  const char* gameid = game_metadata.gameid ? game_metadata.gameid : metadata_rows()[2].default_text;
  SDL_free(g_log.default_filename);
  g_log.default_filename = util_asprintf("%s.log", gameid);
  if (!g_log.default_filename) return false;
  bool production = game_metadata.deployment != 0;
  bool console = isatty(STDOUT_FILENO) != 0;

  LogCvars& c = g_log.cvars;
  if (!cvar_define_string("log.filename", "filename to write log data to", &c.filename, g_log.default_filename) ||
      !cvar_define_string("log.level",
                          "One of [spam, debug, info, warn, error, unfiltered, nothing]. Filter out everything less "
                          "than.",
                          &c.level, production ? "info" : "debug") ||
      !cvar_define_string("log.filter_subsystems", "Comma-separated list of subsystems to ignore logging for",
                          &c.filter_subsystems, "") ||
      !cvar_define_bool("log.stdout", "True if we should write logs to stdout", &c.to_stdout, !production) ||
      !cvar_define_bool("log.timing", "True if we should include the timing in the log output", &c.timing, false) ||
      !cvar_define_bool("log.level_char", "True if we should include the logging level character in the log output",
                        &c.level_char, true) ||
      !cvar_define_bool("log.subsystem", "True if we should include the subsystem name in the log output",
                        &c.subsystem, true) ||
      !cvar_define_bool("log.stdout_color", "True if we should colorize logs sent to stdout", &c.stdout_color,
                        console))
    return false;
  cvar_lock("log.filename");
  cvar_lock("log.level");
  cvar_lock("log.filter_subsystems");

  const LevelInfo* level = nullptr;
  for (const LevelInfo& info : k_levels)
    if (c.level && std::strcmp(c.level, info.name) == 0) level = &info;
  if (level) {
    g_log.threshold = level->level;
  } else {
    log_errorf("Engine", "Cvar log.level value '%s' is unknown. Defaulting to '%s'.", c.level ? c.level : "",
               production ? "info" : "debug");
    g_log.threshold = production ? LOG_INFO : LOG_DEBUG;
  }

  {
    std::lock_guard lock(g_log.mutex);
    if (!build_filters(c.filter_subsystems)) return false;
  }

  open_log_file();

  std::lock_guard lock(g_log.mutex);
  g_log.started = true;
  LogLevel threshold = g_log.threshold.load();
  LogEntry** link = &g_log.head;
  g_log.tail = nullptr;
  while (*link) {
    LogEntry* entry = *link;
    if (entry->level < threshold || filtered_locked(entry->channel)) {
      *link = entry->next;
      SDL_free(entry);
    } else {
      g_log.tail = entry;
      link = &entry->next;
    }
  }
  return true;
}

void log_message(const char* channel, LogLevel level, const char* text) {
  if (!g_log.initialised.load()) return;
  if (!channel) channel = "???";
  if (!text) text = "(null)";
  if (g_log.started.load() && level < g_log.threshold.load()) return;
  size_t length = std::strlen(text);
  LogEntry* entry = alloc_entry(channel, length);
  if (!entry) return;
  std::memcpy(const_cast<char*>(entry->message), text, length + 1);
  enqueue(entry, level);
}

void log_messagev(const char* channel, LogLevel level, const char* format, va_list args) {
  if (!accepts(level)) return;
  queue_formatted(channel, level, format, args);
}

void log_messagef(const char* channel, LogLevel level, const char* format, ...) {
  if (!accepts(level)) return;
  va_list args;
  va_start(args, format);
  queue_formatted(channel, level, format, args);
  va_end(args);
}

#define QBK_LOG_WRAPPER(fn, level)                        \
  void fn(const char* channel, const char* format, ...) { \
    if (!accepts(level)) return;                          \
    va_list args;                                         \
    va_start(args, format);                               \
    queue_formatted(channel, level, format, args);        \
    va_end(args);                                         \
  }
QBK_LOG_WRAPPER(log_spamf, LOG_SPAM)
QBK_LOG_WRAPPER(log_debugf, LOG_DEBUG)
QBK_LOG_WRAPPER(log_infof, LOG_INFO)
QBK_LOG_WRAPPER(log_warnf, LOG_WARN)
QBK_LOG_WRAPPER(log_errorf, LOG_ERROR)
QBK_LOG_WRAPPER(log_unfilteredf, LOG_UNFILTERED)
#undef QBK_LOG_WRAPPER

void log_limitedf(int* counter, const char* channel, LogLevel level, const char* format, ...) {
  if (!counter) return;
  // Call sites may be reached from several threads: claim a slot atomically.
  int seen = __atomic_load_n(counter, __ATOMIC_RELAXED);
  do {
    if (seen > 29) return;
  } while (!__atomic_compare_exchange_n(counter, &seen, seen + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  bool last = seen == 29;
  if (last) g_log.mutex.lock();
  if (accepts(level)) {
    va_list args;
    va_start(args, format);
    queue_formatted(channel, level, format, args);
    va_end(args);
  }
  if (last) {
    log_message(channel, level, "(Too many logs entries like this, not logging it again.)");
    g_log.mutex.unlock();
  }
}

void log_vfs_errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* message = util_vasprintf(format, args);
  va_end(args);
  // Reading the error clears it, whether or not the line is kept.
  const char* error = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
  if (!error) error = "no error";
  if (message) log_messagef("Engine", LOG_ERROR, "%s (%s)", message, error);
  SDL_free(message);
}

LogEntry* log_take_pending() {
  std::lock_guard lock(g_log.mutex);
  LogEntry* list = g_log.head;
  g_log.head = g_log.tail = nullptr;
  return list;
}

char* log_format_line(const LogEntry* entry) {
  char level[4] = "";
  char timing[24] = "";
  if (read_switch(g_log.cvars.level_char)) SDL_snprintf(level, sizeof level, "%c ", log_level_char(entry->level));
  if (read_switch(g_log.cvars.timing)) SDL_snprintf(timing, sizeof timing, "%.6u ", entry->ms / 1000u);
  bool subsystem = read_switch(g_log.cvars.subsystem) != 0;
  return util_asprintf("%s%s%s%s%s%s", level, timing, subsystem ? "[" : "", subsystem ? entry->channel : "",
                       subsystem ? "] " : "", entry->message);
}

void log_write_entries(const LogEntry* list) {
  std::lock_guard lock(g_log.writer);
  {
    std::lock_guard console_lock(console_mutex);
    console_full = false;  // a new batch tries the console again
  }
  for (const LogEntry* entry = list; entry; entry = entry->next) {
    char* line = log_format_line(entry);
    if (!line) continue;
    for (LogWriter writer : k_writers) writer(entry, line);
    if (g_log.sink) g_log.sink(g_log.sink_user, entry, line);
    SDL_free(line);
  }
}

void log_free_entries(LogEntry* list) {
  while (list) {
    LogEntry* next = list->next;
    SDL_free(list);
    list = next;
  }
}

int log_publish_job(void* list) {
  auto* entries = static_cast<LogEntry*>(list);
  log_write_entries(entries);
  log_free_entries(entries);
  return 0;
}

void log_publish(LogEntryVisitor show, void* user) {
  LogEntry* list = log_take_pending();
  if (!list) return;
  if (show)
    for (const LogEntry* entry = list; entry; entry = entry->next) show(user, entry);
  if (janitor_submit(log_publish_job, list, JANITOR_TARGET_LAST, false)) return;
  static int refused_counter = 0;
  log_limitedf(&refused_counter, "Engine", LOG_ERROR,
               "Failed to start janitor job to publish logs, have to do it immediately on the simulation thread...");
  log_publish_job(list);
}

// From here on every line is dropped (threads still logging find the mutex
// and the flags valid); the lines still pending are the caller's.
static LogEntry* stop_taking_lines() {
  std::lock_guard lock(g_log.mutex);
  g_log.initialised = false;
  g_log.started = false;
  LogEntry* list = g_log.head;
  g_log.head = g_log.tail = nullptr;
  free_filters_locked();
  return list;
}

void log_shutdown() {
  if (!g_log.initialised.load()) return;
  log_message("Engine", LOG_UNFILTERED, "Logging shutting down");
  LogEntry* list = stop_taking_lines();
  log_write_entries(list);
  log_free_entries(list);
  // The console's queue gets its grace to hand over what is left (a file
  // gets all of it); what it could not is counted, and what was not shown
  // is said while the log file is still open.
  quit_counting_begin();
  outqueue_stop(OUTQUEUE_GRACE_MS, count_left_in_queue);
  quit_counting_end();
  std::lock_guard lock(g_log.writer);
  say_what_was_not_shown();
  if (g_log.file) PHYSFS_close(g_log.file);
  g_log.file = nullptr;
  SDL_free(g_log.file_path);
  g_log.file_path = nullptr;
  set_console_file_path(nullptr);
  console_release();
}

void log_flush_for_exit() {
  if (g_log.initialised.load() && !g_log.started.load() && !g_log.startup_attempted) log_startup();
  log_shutdown();
}

void log_end_at_once(const char* message) {
  // A batch being written waits no more for the console, so the writer lock
  // below is released within the batch's log file writes.
  outqueue_abandon();
  LogEntry* list = stop_taking_lines();
  std::lock_guard lock(g_log.writer);
  auto write_line = [](const LogEntry* entry, bool to_stderr) {
    char* line = log_format_line(entry);
    if (!line) return;
    write_file(entry, line);
    write_debugger(entry, line);
    if (g_log.sink) g_log.sink(g_log.sink_user, entry, line);
    const size_t length = std::strlen(line);
    line[length] = '\n';  // over the terminator: the line is written, not read as a string again
    for (size_t at = 0; to_stderr && at <= length;) {
      const ssize_t wrote = console_write_nowait(STDERR_FILENO, line + at, length + 1 - at);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      at += static_cast<size_t>(wrote);
    }
    SDL_free(line);
  };
  const bool to_file = g_log.file != nullptr;
  for (const LogEntry* entry = list; entry; entry = entry->next) write_line(entry, !to_file);
  log_free_entries(list);
  const LogEntry own{LOG_ERROR, SDL_GetTicks(), "Engine", message ? message : "", nullptr};
  if (own.level >= g_log.threshold.load()) write_line(&own, true);
  if (g_log.file) PHYSFS_close(g_log.file);
  g_log.file = nullptr;
}

void log_console_output(const char* bytes, size_t n) {
  if (!bytes || n == 0) return;
  std::lock_guard lock(console_mutex);
  write_output(&out_stream, bytes, n);
}

void log_console_error_output(const char* bytes, size_t n) {
  if (!bytes || n == 0) return;
  std::lock_guard lock(console_mutex);
  write_output(&err_stream, bytes, n);
}

void log_console_wait_written(int fd) {
  int queued_fd;
  {
    std::lock_guard lock(console_mutex);
    queued_fd = fileno(stream_file(fd == STDERR_FILENO ? &err_stream : &out_stream));
  }
  if (queued_fd >= 0) outqueue_wait_written(queued_fd);
}

bool log_start_console_queue() { return outqueue_start(); }

void log_set_sink(LogSink sink, void* user) {
  std::lock_guard lock(g_log.writer);
  g_log.sink = sink;
  g_log.sink_user = user;
}

void log_set_console_stream(FILE* stream) {
  std::lock_guard lock(g_log.writer);
  std::lock_guard console_lock(console_mutex);
  g_log.console = stream;
  console_release();
  out_stream.gone = false;
  notice_shown(&out_stream);
  out_stream.mid_line = false;
}

bool log_is_initialised() { return g_log.initialised.load(); }
bool log_is_started() { return g_log.started.load(); }
LogLevel log_threshold() { return g_log.threshold.load(); }
