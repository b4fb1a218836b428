// The system clipboard for games. SDL's clipboard on X11 is X work on the
// display the window lives on, and X work belongs to the main thread: a
// second thread inside Xlib when the connection to the X server breaks is
// left blocked for good (Xlib keeps the display locked for the thread that
// met the break), or crashes on the torn-down connection. So a call made on
// any other thread (the simulation's, where games run) is handed to the main
// loop as a main-thread janitor job and waited for; on the main thread, or
// without a running janitor, SDL is called directly.
//
// Once the display is lost (x11_errors_display_lost) nothing reaches SDL:
// reading gives no text and setting fails. A waiting caller also gives up
// when the main loop ends (the quit flag) or does not answer in time.
// Depends on: SDL, the janitor, the engine signals, the X error handling, log.
#pragma once

#include <cstddef>

// The clipboard's text as an SDL allocation (free it with SDL_free), or null
// when there is none or it cannot be had.
char* clipboard_get_text();

// True when the clipboard took the text. A text longer than the X server
// takes in one request (x11_errors_property_limit) is refused with a log line.
bool clipboard_set_text(const char* text);

// How long a caller off the main thread waits for the main loop's answer.
// SDL itself waits up to a second for another program that owns the
// clipboard. The ThreadSanitizer build runs the main loop several times
// slower (reading back a 16 MB text took it 1.3 s on a quiet machine and
// over 3 s on a busy one, every time it was asked again), so it waits ten
// times as long; the wait still ends at once on the quit or a lost display.
#if defined(__SANITIZE_THREAD__)
#define QBK_CLIPBOARD_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QBK_CLIPBOARD_SLOW_BUILD 1
#endif
#endif
#ifdef QBK_CLIPBOARD_SLOW_BUILD
constexpr unsigned CLIPBOARD_WAIT_MS = 30000;
#else
constexpr unsigned CLIPBOARD_WAIT_MS = 3000;
#endif
