// What the renderer reads from modules the render fuzz targets leave out:
// the engine's renderer settings at their defaults, no game directory and an
// X display that is never lost (the fuzz targets draw on the dummy driver).
#include "engine/core/engine_state.h"
#include "engine/platform/x11_errors.h"
#include "engine/services/ffi_register.h"

EngineCvars engine_cvars = {};
FfiRegistry ffi_registry = {};

const char* ffi_registry_game_dir() { return nullptr; }
bool x11_errors_display_lost() { return false; }
