/*
 * Copies the logger's output into CapturedLine values for assertions. log_drain copies the pending
 * entry list, LogSinkCapture records each written line through a callback, and LogConsoleCapture
 * sends the console writer to a temporary file.
 */
#include "tests/support/log_capture.h"

#include <thread>

std::vector<CapturedLine> log_drain() {
  std::vector<CapturedLine> out;
  LogEntry* list = log_take_pending();
  for (const LogEntry* e = list; e; e = e->next) out.push_back({e->level, e->channel, e->message, ""});
  // The copies own their strings, so the entries are freed before returning.
  log_free_entries(list);
  return out;
}

bool log_has_message(const std::vector<CapturedLine>& lines, const std::string& message) {
  for (const CapturedLine& l : lines)
    if (l.message == message) return true;
  return false;
}

std::vector<std::string> log_messages(const std::vector<CapturedLine>& lines) {
  std::vector<std::string> out;
  for (const CapturedLine& l : lines) out.push_back(l.message);
  return out;
}

LogSinkCapture::LogSinkCapture() { log_set_sink(&LogSinkCapture::on_line, this); }
LogSinkCapture::~LogSinkCapture() { log_set_sink(nullptr, nullptr); }

void LogSinkCapture::on_line(void* user, const LogEntry* entry, const char* line) {
  auto* self = static_cast<LogSinkCapture*>(user);
  // Called on whichever thread writes the line, so appends are serialized against readers of
  // lines().
  std::lock_guard lock(self->mutex_);
  self->lines_.push_back({entry->level, entry->channel, entry->message, line});
}

std::vector<CapturedLine> LogSinkCapture::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so `done` in wait_for runs without the lock held and never blocks a writer.
  return lines_;
}

bool LogSinkCapture::wait_for(const std::function<bool(const std::vector<CapturedLine>&)>& done,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // `done` is tried before the deadline check, so a zero timeout still evaluates it once.
    if (done(lines())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LogConsoleCapture::LogConsoleCapture() : file_(std::tmpfile()) { log_set_console_stream(file_); }

LogConsoleCapture::~LogConsoleCapture() {
  log_set_console_stream(nullptr);
  if (file_) std::fclose(file_);
}

std::string LogConsoleCapture::contents() const {
  if (!file_) return "";
  std::fflush(file_);
  long end = std::ftell(file_);
  std::string out(static_cast<size_t>(end > 0 ? end : 0), '\0');
  std::rewind(file_);
  size_t n = std::fread(out.data(), 1, out.size(), file_);
  out.resize(n);
  // Seeks back to the end so the console writer keeps appending after what was read.
  std::fseek(file_, 0, SEEK_END);
  return out;
}
