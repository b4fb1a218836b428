// An opt-in record of when ticks and frames ran, for the pacing benchmark.
// Set the environment variable QBK_PACING_TRACE to a file path: the engine
// then keeps the performance-counter value of every tick start (simulation
// thread) and of every frame that drew (main thread) and writes them to that
// file at shutdown. Without the variable every call returns at once.
#pragma once
#include <cstdint>

// Reads the environment; called once at start-up before any other thread.
void pacing_trace_start();
void pacing_trace_tick(uint64_t counter);
void pacing_trace_frame(uint64_t counter);
// Writes the file ("frequency F", then "tick C" and "frame C" lines) and frees
// the record; called on the main thread after the simulation thread ended.
void pacing_trace_finish();
