// Failure lines of the audio modules. A game that keeps asking for the same
// missing or broken sound every tick must not flood the log: each distinct
// line is written once, later repeats are only counted, and the count is
// written when it reaches 10, 100, 1000, ... Safe on any thread (files are
// decoded in the background). Paths are cut to a sane length for the log.
// Depends on log.
#pragma once
#include <cstddef>

#include "engine/core/log.h"

// At most this many bytes of a path appear in a log line.
constexpr size_t AUDIO_LOG_PATH_MAX = 160;

struct AudioLogPath {
  char text[AUDIO_LOG_PATH_MAX + 1];
};

// `path` as log lines show it: longer ones keep their start and end around "...".
AudioLogPath audio_log_path(const char* path);

// Writes the line on "Engine" the first time it is seen, then counts it.
void audio_log_failure(LogLevel level, const char* format, ...) QBK_PRINTF(2, 3);
// Counts `line` without writing it; returns its count, 1 the first time.
unsigned audio_log_count(const char* line);
// True for the counts at which a repeated line is written again: 10, 100, ...
bool audio_log_is_milestone(unsigned count);
// How often the line has been asked for (0 when never); for tests.
unsigned audio_log_failure_count(const char* line);
// Forgets every line (at shutdown and in tests).
void audio_log_reset();
