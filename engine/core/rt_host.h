// The Ruby host as the process sees it: boot at start-up, and the runtime's
// last two calls at shutdown.
#pragma once

struct RenderContext;
struct RuntimeBridge;

// Opens the interpreter, runs the framework and creates the runtime object.
void rt_boot(RenderContext* ctx, const char* argv0, const char* joined_argv, const char* game_dir,
             const char* root_dir);
// The process's runtime bridge; null while no interpreter exists.
RuntimeBridge* rt_bridge();
// runtime.quit and runtime.quit!; each does nothing without an interpreter.
void rt_call_quit(RuntimeBridge* bridge);
void rt_call_quit_bang(RuntimeBridge* bridge);
