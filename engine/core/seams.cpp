// Stand-ins for the audio, HTTP, controller and output-walk services.
#include "engine/core/seams.h"

void http_client_shutdown() {}
void httpd_shutdown() {}
void controller_close_all() {}
void controller_poll_all() {}
void httpd_hand_requests(mrb_state*) {}
void output_walk(mrb_state*) {}
void http_client_dispatch_step() {}
