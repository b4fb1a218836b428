// Stand-ins for the audio, HTTP, controller and output-walk services.
#include "engine/core/seams.h"

bool audio_init() { return true; }
void audio_quit() {}
void controller_close_all() {}
void controller_poll_all() {}
void audio_sync_step() {}
void output_walk(mrb_state*) {}
