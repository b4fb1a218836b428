// Opt-in tick and frame timing record for the pacing benchmark.
#include "engine/core/pacing_trace.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each list is written by one thread only and read after both loops ended.
constexpr size_t kMaxSamples = size_t{1} << 18;
// Owned through the single pointer below: pacing_trace_start creates it and pacing_trace_finish
// deletes it.
struct PacingTrace {
  std::string path;
  std::vector<uint64_t> ticks;
  std::vector<uint64_t> frames;
};
// Null means tracing is off, so every recording call does nothing and finish returns at once.
PacingTrace* trace = nullptr;

}  // namespace

void pacing_trace_start() {
  const char* path = std::getenv("QBK_PACING_TRACE");
  // A second start while a record exists is ignored, so a record is never replaced or leaked.
  if (!path || !*path || trace) return;
  trace = new PacingTrace;
  trace->path = path;
  // Reserving the cap up front means push_back below the cap never reallocates during the loops.
  // Samples past 2^18 are dropped.
  trace->ticks.reserve(kMaxSamples);
  trace->frames.reserve(kMaxSamples);
}

void pacing_trace_tick(uint64_t counter) {
  if (trace && trace->ticks.size() < kMaxSamples) trace->ticks.push_back(counter);
}

void pacing_trace_frame(uint64_t counter) {
  if (trace && trace->frames.size() < kMaxSamples) trace->frames.push_back(counter);
}

void pacing_trace_finish() {
  if (!trace) return;
  // If the file cannot be opened, the samples are discarded silently, but the record is still
  // freed.
  if (FILE* f = std::fopen(trace->path.c_str(), "w")) {
    std::fprintf(f, "frequency %llu\n", static_cast<unsigned long long>(SDL_GetPerformanceFrequency()));
    for (uint64_t c : trace->ticks) std::fprintf(f, "tick %llu\n", static_cast<unsigned long long>(c));
    for (uint64_t c : trace->frames) std::fprintf(f, "frame %llu\n", static_cast<unsigned long long>(c));
    std::fclose(f);
  }
  delete trace;
  trace = nullptr;
}
