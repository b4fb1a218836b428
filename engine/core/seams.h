// Services that start-up and shutdown call in their place but that belong to
// modules not built yet: the audio mixer, the HTTP client and server, the
// game controllers. Each is a plain function that succeeds.
#pragma once

bool audio_init();
void audio_quit();
// Closes the HTTP client's handle, releases its event queue, frees its user agent.
void http_client_shutdown();
// Closes the built-in server's socket and answers what is still open.
void httpd_shutdown();
// Closes every open player game controller and clears its handle.
void controller_close_all();
