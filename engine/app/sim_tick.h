// One step of the simulation, run by the simulation thread every 1/60 s: it
// opens the tick's command buffer, hands everything that arrived since the
// last tick to the runtime, calls the framework's __sdl_tick__ (where the
// game's tick runs), hands the buffer to the renderer, publishes the log
// entries and reads back the tick counters. It marks its start for the file
// writes, whose waits on a full disk are bounded per tick.
#pragma once

// 1 when the simulation goes on, 0 when it must stop.
int sim_tick();
