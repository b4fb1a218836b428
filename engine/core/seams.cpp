// Stand-ins for the controller and output-walk services.
#include "engine/core/seams.h"

void controller_close_all() {}
void controller_poll_all() {}
void output_walk(mrb_state*) {}
