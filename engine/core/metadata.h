// Game metadata: the facts a game states about itself in
// metadata/game_metadata.txt (ids, titles, version, icon, display options),
// held as the 28 locked game_metadata.* console variables. Each value lives in
// a field of `game_metadata` that its users read directly.
#pragma once

#include <cstdint>

#include "engine/core/cvar.h"

struct GameMetadataRow {
  const char* name;
  CvarType type;
  const char* description;
  void* storage;
  const char* default_text;
};

// The storage of the rows, in table order. Strings are owned by the console
// variable registry; never write them directly.
struct GameMetadata {
  char* devid;
  char* devtitle;
  char* gameid;
  char* gametitle;
  char* version;
  char* icon;
  char* readme;
  int32_t deployment;
  int32_t compile_ruby;
  char* packageid;
  int32_t vrmode;
  int32_t hd;
  int32_t allscreen;
  int32_t hd_letterbox;
  int32_t hd_max_scale;
  int32_t allscreen_max_scale;
  int32_t scale_quality;
  int32_t highdpi;
  char* orientation;
  char* sprites_directory;
  int32_t remote_hotload;
  char* ignore_directories;
  int32_t ignore_directories_recursively;
  char* orientation_android;
  char* orientation_ios;
  int32_t orientation_both;
  char* orientation_on_startup;
  char* orientation_current;
};

extern GameMetadata game_metadata;

constexpr int GAME_METADATA_ROW_COUNT = 28;
// The row table, GAME_METADATA_ROW_COUNT rows in order.
const GameMetadataRow* metadata_rows();

// Defines every row with its default and locks it; false at the first failure.
bool metadata_define_cvars();

enum class MetadataResult {
  ok,          // every required key was present and valid
  failed,      // unreadable file, a required key missing or unusable, or packageid not made
  must_quit,   // store publishing details found: the caller flushes logging and exits with status 1
};

// Resets the rows to their defaults, applies the file and locks the rows
// again. On `must_quit` the three explanatory lines are already logged; the
// caller (start-up) then calls log_flush_for_exit() and exits with status 1.
MetadataResult metadata_load(const char* path);

// Derives orientation_current, orientation_both and orientation_on_startup
// from game_metadata.orientation (each unlocked, set and locked again).
void metadata_apply_orientation();

// The directory name made from a title (the per-user write directory): the
// title with '/', '\\' and control bytes replaced by '_'. Null for an empty
// title and for exactly "." or "..", which name no directory of their own.
// SDL_free the result.
char* metadata_directory_name(const char* title);
