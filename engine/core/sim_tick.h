// One step of the simulation, run by the simulation thread every 1/60 s.
#pragma once

// 1 when the simulation goes on, 0 when it must stop.
int sim_tick();
