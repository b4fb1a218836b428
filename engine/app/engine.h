// The engine process: entry, start-up in its fixed order, the fatal path and
// the engine's own console variables. What start-up keeps for the subsystems
// (paths, command line, command buffer, console variable storage) is in
// engine/core/engine_state.h.
// Depends on: every core service, the render context, the Ruby host.
#pragma once
#include "engine/core/engine_state.h"

int engine_main(int argc, char** argv);
// Brings every service up in order; returns only on success.
void engine_startup(int argc, char** argv);
// Reports a start-up failure (standard error, message box, log) and exits
// with code 1. Safe at any point of start-up; a nested call only prints.
[[noreturn]] void engine_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Defines the renderer and webserver variables in order; false at the first failure.
bool engine_define_cvars();
// SDL's "SDL_RENDER_SCALE_QUALITY" hint from game_metadata.scale_quality.
void engine_apply_scale_quality();

// True when an argument after the first is "version" after its leading dashes.
bool engine_is_version_query(int argc, char** argv);

// What the command line asks for.
struct EngineCommandLine {
  const char* game_dir;  // the first argument without a leading '-', or null
  bool production;       // the "production" switch
};
// Parses the arguments after the first, applying the switches through the
// console variables. False when a switch comes before the game directory.
bool engine_parse_command_line(int argc, char** argv, EngineCommandLine* out);

// Joins every argument (the first included), each followed by a blank, into
// `out` (ENGINE_JOINED_ARGV_SIZE bytes). Once an argument would take the text
// past 1023 characters, it and every later one are left out; `left_out` is
// called for each of them.
void engine_join_argv(int argc, char** argv, char* out, void (*left_out)(const char* arg));
