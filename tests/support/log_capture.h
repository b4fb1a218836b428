// Reading what the logger did, for tests: take the queued lines as copies, or
// install a sink that records every written line (any thread), with a bounded
// wait for lines that a background writer has still to write.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/log.h"

struct CapturedLine {
  LogLevel level;
  std::string channel;
  std::string message;
  std::string line;  // the written line with its prefixes ("" for queued lines)
};

// Detaches the queued lines and returns copies (the entries are freed).
std::vector<CapturedLine> log_drain();
// True when some line's message equals `message`.
bool log_has_message(const std::vector<CapturedLine>& lines, const std::string& message);
// The messages alone, in order.
std::vector<std::string> log_messages(const std::vector<CapturedLine>& lines);

// Installs itself as the log sink for its lifetime.
class LogSinkCapture {
 public:
  LogSinkCapture();
  ~LogSinkCapture();
  LogSinkCapture(const LogSinkCapture&) = delete;
  LogSinkCapture& operator=(const LogSinkCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Waits until `done` holds for the lines seen so far, at most `timeout`.
  bool wait_for(const std::function<bool(const std::vector<CapturedLine>&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  static void on_line(void* user, const LogEntry* entry, const char* line);
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// A temporary file that replaces the terminal for the log's console writer
// for its lifetime; contents() gives the bytes written so far.
class LogConsoleCapture {
 public:
  LogConsoleCapture();
  ~LogConsoleCapture();
  LogConsoleCapture(const LogConsoleCapture&) = delete;
  LogConsoleCapture& operator=(const LogConsoleCapture&) = delete;
  std::string contents() const;

 private:
  FILE* file_;
};
