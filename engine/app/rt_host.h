// The Ruby host: one mruby interpreter running the framework image and the
// runtime object (`QBKRuntime`) that native code calls through the bridge
// (engine/core/rt_bridge.h). A boot opens a fresh interpreter (the first at
// start-up on the main thread, later ones when the runtime asks for a reboot)
// and registers every subsystem's natives.
// Reads game_metadata.deployment, .vrmode, .remote_hotload and .hd.
#pragma once
#include <mruby.h>

#include <cstdint>

#include "engine/core/rt_bridge.h"

struct RenderContext;

// Boots the host. Returns false when the interpreter cannot be opened or the
// framework does not boot; the reason is in rt_boot_error().
bool rt_boot(RenderContext* ctx, const char* program_path, const char* joined_argv, const char* game_dir,
             const char* base_dir);
const char* rt_boot_error();

// The steps of a boot, callable on their own. Both may raise (TypeError for a
// constant of the wrong kind): call them under protection.
void rt_bind_classes(RuntimeBridge* bridge, const char* program_path, const char* joined_argv);
void rt_create_runtime(RuntimeBridge* bridge, int32_t logical_w, int32_t logical_h, int32_t landscape,
                       int32_t a11y_active);

// The natives registered on QBKRuntime at each boot.
mrb_value rt_reload_requested_ruby_files_synchronously(mrb_state* mrb, mrb_value self);
