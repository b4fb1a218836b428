// Stand-ins for the audio, HTTP and output-walk services.
#include "engine/core/seams.h"

bool audio_init() { return true; }
void audio_quit() {}
void http_client_shutdown() {}
void httpd_shutdown() {}
void httpd_hand_requests(mrb_state*) {}
void audio_sync_step() {}
void output_walk(mrb_state*) {}
void http_client_dispatch_step() {}
