// Repeated audio failures written once and then counted.
#include "engine/input_audio/audio_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Distinct lines remembered; past this, new lines share one counter so a
// game inventing a new bad path every tick cannot grow the table for ever.
constexpr size_t MAX_LINES = 1024;
constexpr size_t LINE_MAX = 1024;

struct FailureLog {
  std::mutex mutex;
  std::unordered_map<std::string, unsigned> seen;
  unsigned overflow = 0;
};

FailureLog& failures() {
  static FailureLog* log = new FailureLog;  // never destroyed: threads may log during exit
  return *log;
}

bool is_power_of_ten(unsigned n) {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace

AudioLogPath audio_log_path(const char* path) {
  AudioLogPath out;
  if (!path) path = "";
  size_t n = std::strlen(path);
  if (n <= AUDIO_LOG_PATH_MAX) {
    std::memcpy(out.text, path, n + 1);
    return out;
  }
  constexpr size_t keep = (AUDIO_LOG_PATH_MAX - 3) / 2;
  std::memcpy(out.text, path, keep);
  std::memcpy(out.text + keep, "...", 3);
  std::memcpy(out.text + keep + 3, path + n - keep, keep);
  out.text[2 * keep + 3] = '\0';
  return out;
}

namespace {

// Counts `line`; *shared is set when the table is full and the line went to the common counter.
unsigned count_line(const char* line, bool* shared) {
  FailureLog& log = failures();
  std::lock_guard<std::mutex> lock(log.mutex);
  *shared = false;
  auto it = log.seen.find(line);
  if (it != log.seen.end()) return ++it->second;
  if (log.seen.size() < MAX_LINES) {
    log.seen.emplace(line, 1u);
    return 1;
  }
  *shared = true;
  return ++log.overflow;
}

}  // namespace

bool audio_log_is_milestone(unsigned count) { return count >= 10 && is_power_of_ten(count); }

unsigned audio_log_count(const char* line) {
  bool shared = false;
  return count_line(line, &shared);
}

void audio_log_failure(LogLevel level, const char* format, ...) {
  char line[LINE_MAX];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  bool shared = false;
  unsigned count = count_line(line, &shared);
  if (shared) {
    if (is_power_of_ten(count)) {
      log_messagef("Engine", level, "%u more audio failures of other kinds (%s)", count, line);
    }
    return;
  }
  if (count == 1) log_message("Engine", level, line);
  else if (audio_log_is_milestone(count)) log_messagef("Engine", level, "%s (%u times so far)", line, count);
}

unsigned audio_log_failure_count(const char* line) {
  FailureLog& log = failures();
  std::lock_guard<std::mutex> lock(log.mutex);
  auto it = log.seen.find(line);
  return it == log.seen.end() ? 0 : it->second;
}

void audio_log_reset() {
  FailureLog& log = failures();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.seen.clear();
  log.overflow = 0;
}
