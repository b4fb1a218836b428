// A service that the tick calls in its place but that
// belongs to a module not built yet: the output walk, a plain function
// that does nothing.
#pragma once

struct mrb_state;
// Serializes the runtime's output collections into the command buffer.
void output_walk(mrb_state* mrb);
