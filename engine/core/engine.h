// The engine process: entry, start-up in its fixed order, the fatal path, the
// engine's own console variables, and the values start-up keeps for Ruby
// (program path, joined command line, game and root directories) together
// with the command buffer every command writer appends to.
// Depends on: every core service, the render context, the Ruby host.
#pragma once
#include <cstddef>
#include <cstdint>

struct MessageBuffer;

// Owned copies written by start-up and never freed before exit.
extern char* engine_argv0;        // the first argument, "" without arguments
extern char* engine_joined_argv;  // every kept argument followed by a blank, <= 1023 chars
extern char* engine_game_dir;     // handed to Ruby and the file natives
extern char* engine_root_dir;

// The buffer command writers append to: the start-up buffer while the Ruby
// host boots, the tick's buffer while a tick runs, null otherwise.
extern MessageBuffer* current_command_buffer;

// Storage of the engine's console variables, read directly by their owners.
struct EngineCvars {
  int32_t fullscreen;          // renderer.fullscreen
  int32_t borderless;          // renderer.borderless
  int32_t start_headless;      // renderer.start_headless
  int32_t vsync;               // renderer.vsync
  uint32_t background_sleep;   // renderer.background_sleep (ms)
  uint32_t webserver_port;     // webserver.port
  int32_t webserver_enabled;   // webserver.enabled
  int32_t webserver_remote_clients;  // webserver.remote_clients
  int32_t controller_config_ui;      // controller.config_ui
};
extern EngineCvars engine_cvars;

// The version the process reports.
constexpr const char* ENGINE_VERSION = "6.12";
// Room for the joined command line, its terminator included.
constexpr size_t ENGINE_JOINED_ARGV_SIZE = 1024;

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
