// Stand-ins for the controller services.
#include "engine/core/seams.h"

void controller_close_all() {}
void controller_poll_all() {}
