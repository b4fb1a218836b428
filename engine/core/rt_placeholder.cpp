// Stand-in for the Ruby host until it is built: no interpreter exists.
#include "engine/core/rt_host.h"

void rt_boot(RenderContext*, const char*, const char*, const char*, const char*) {}
RuntimeBridge* rt_bridge() { return nullptr; }
void rt_call_quit(RuntimeBridge*) {}
void rt_call_quit_bang(RuntimeBridge*) {}
