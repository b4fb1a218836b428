// Stand-in for the output walk.
#include "engine/core/seams.h"

void output_walk(mrb_state*) {}
