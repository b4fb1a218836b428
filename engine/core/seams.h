// Services that start-up, the tick and shutdown call in their place but that
// belong to modules not built yet: the audio mixer, the HTTP client and
// server, the game controllers. Each is a plain function
// that succeeds and does nothing.
#pragma once

bool audio_init();
void audio_quit();
// Closes the HTTP client's handle, releases its event queue, frees its user agent.
void http_client_shutdown();
// Closes the built-in server's socket and answers what is still open.
void httpd_shutdown();
// Closes every open player game controller and clears its handle.
void controller_close_all();

// Steps of the tick.
struct mrb_state;
// Refreshes every player's controller key states and analogs.
void controller_poll_all();
// Hands the HTTP server's completed requests to the runtime.
void httpd_hand_requests(mrb_state* mrb);
// Synchronises the audio sources with the runtime's audio Hash.
void audio_sync_step();
// Dispatches finished HTTP client requests to their receivers.
void http_client_dispatch_step();
