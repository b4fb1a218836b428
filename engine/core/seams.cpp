// Stand-ins for the audio, HTTP and controller services.
#include "engine/core/seams.h"

bool audio_init() { return true; }
void audio_quit() {}
void http_client_shutdown() {}
void httpd_shutdown() {}
void controller_close_all() {}
