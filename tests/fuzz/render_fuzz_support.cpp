// What the renderer reads from modules the render fuzz targets leave out:
// the engine's renderer settings at their defaults and no game directory.
#include "engine/core/engine_state.h"
#include "engine/services/ffi_register.h"

EngineCvars engine_cvars = {};
FfiRegistry ffi_registry = {};
