// Stand-ins for the audio, HTTP, controller services.
#include "engine/core/seams.h"

bool audio_init() { return true; }
void audio_quit() {}
void http_client_shutdown() {}
void httpd_shutdown() {}
void controller_close_all() {}
void controller_poll_all() {}
void httpd_hand_requests(mrb_state*) {}
void audio_sync_step() {}
void http_client_dispatch_step() {}
