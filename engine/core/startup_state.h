// How far start-up has come, for the fatal path (internal to the engine module).
#pragma once

struct StartupState {
  bool metadata_defined;  // the game_metadata rows exist (logging start needs them)
};

extern StartupState startup_state;
