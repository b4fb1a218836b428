// The storage behind engine_state.h.
#include "engine/core/engine_state.h"

// Null until start-up sets them.
char* engine_argv0 = nullptr;
char* engine_joined_argv = nullptr;
char* engine_game_dir = nullptr;
char* engine_root_dir = nullptr;
MessageBuffer* current_command_buffer = nullptr;
// Static storage starts zeroed, so each variable reads 0 until it is defined.
EngineCvars engine_cvars;
