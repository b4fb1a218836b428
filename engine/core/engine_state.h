// What the engine process keeps for every subsystem: the values start-up
// keeps for Ruby (program path, joined command line, game and root
// directories), the command buffer every command writer appends to, and the
// storage of the engine's own console variables. Start-up (engine/app/)
// writes them; the subsystems read them.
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
