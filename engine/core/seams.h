// Services that start-up, the tick and shutdown call in their place but that
// belong to modules not built yet: the audio mixer, the HTTP client and
// server, the output walk. Each is a plain function
// that succeeds and does nothing.
#pragma once

bool audio_init();
void audio_quit();
// Closes the HTTP client's handle, releases its event queue, frees its user agent.
void http_client_shutdown();
// Closes the built-in server's socket and answers what is still open.
void httpd_shutdown();

// Steps of the tick.
struct mrb_state;
// Hands the HTTP server's completed requests to the runtime.
void httpd_hand_requests(mrb_state* mrb);
// Synchronises the audio sources with the runtime's audio Hash.
void audio_sync_step();
// Serializes the runtime's output collections into the command buffer.
void output_walk(mrb_state* mrb);
// Dispatches finished HTTP client requests to their receivers.
void http_client_dispatch_step();
