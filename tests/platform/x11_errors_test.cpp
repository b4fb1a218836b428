// X errors ask for the same orderly quit as the close button, once, and are
// logged; they never end the process. Off X11 nothing is installed.
#include <SDL.h>
#include <gtest/gtest.h>

#include "engine/core/log.h"
#include "engine/platform/x11_errors.h"
#include "tests/support/log_capture.h"

namespace {

int quit_events() {
  SDL_PumpEvents();
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT);
}

TEST(X11Errors, AnErrorOrALostConnectionPushesOneQuitAndIsLogged) {
  ASSERT_TRUE(log_preinit());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_FlushEvent(SDL_QUIT);
  log_drain();
  x11_errors_report(3, 12, 0, 0x400007);  // BadWindow on ConfigureWindow
  EXPECT_EQ(quit_events(), 1);
  x11_errors_connection_lost();
  x11_errors_report(3, 12, 0, 0x400007);
  EXPECT_EQ(quit_events(), 1);  // one quit, however many errors follow
  std::vector<CapturedLine> lines = log_drain();
  EXPECT_TRUE(log_has_message(lines, "X error 3 (request 12.0, resource 0x400007): quitting"));
  EXPECT_TRUE(log_has_message(lines, "The connection to the X server was lost: quitting"));
  SDL_FlushEvent(SDL_QUIT);
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
  log_shutdown();
}

TEST(X11Errors, NothingIsInstalledOffX11) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();  // the dummy driver in tests
  SDL_Window* w = SDL_CreateWindow("t", 0, 0, 8, 8, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  EXPECT_FALSE(x11_errors_install(w));
  EXPECT_FALSE(x11_errors_install(nullptr));
  EXPECT_EQ(x11_errors_property_limit(), 0u);  // no X display: no limit on a property
  SDL_DestroyWindow(w);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The longest property one ChangeProperty request carries: the server's
// largest request less 7 units of header (the big-request form), 4 bytes a
// unit. An engine under Xvfb checks the size against a real server.
TEST(X11Errors, ThePropertyLimitLeavesRoomForTheRequestHeader) {
  struct Row {
    long request_words;
    size_t bytes;
  };
  const Row rows[] = {
      {4194303, 16777184},  // Xvfb's and Xorg's big-request size
      {65535, 262112},      // no big requests
      {8, 4},
      {7, 0},
      {0, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(x11_errors_property_limit_for(row.request_words), row.bytes) << row.request_words;
}

}  // namespace
