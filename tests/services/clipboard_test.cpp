// The clipboard from the simulation's side: a call made off the main thread
// is served by the main loop's janitor pump (X work stays on the main
// thread), and a waiting call gives up, without touching SDL, once the main
// loop can no longer answer.
#include "engine/services/clipboard.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/signals.h"
#include "engine/platform/x11_errors.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;

namespace {

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_TRUE(janitor_init_for_cpus(2));
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    ASSERT_EQ(SDL_SetClipboardText("before"), 0);
  }
  void TearDown() override {
    janitor_shutdown();
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    x11_errors_forget_lost_display();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    log_drain();
  }
  static std::string sdl_text() {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    SDL_free(t);
    return s;
  }
  // Runs the main loop's part until `done` or 10 s.
  static void pump_until(const std::atomic<bool>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < until) {
      janitor_run_main_thread_jobs();
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(Clipboard, AnotherThreadsCallsAreServedByTheMainLoop) {
  std::atomic<bool> done{false};
  bool set = false;
  std::string got = "unset";
  std::thread game([&] {
    set = clipboard_set_text("from the game");
    char* t = clipboard_get_text();
    got = t ? t : "(none)";
    SDL_free(t);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);  // nothing is answered before the main loop runs its jobs
  EXPECT_EQ(sdl_text(), "before");
  pump_until(done);
  game.join();
  EXPECT_TRUE(set);
  EXPECT_EQ(got, "from the game");
  EXPECT_EQ(sdl_text(), "from the game");
}

TEST_F(Clipboard, AWaitingCallGivesUpWhenTheMainLoopCannotAnswer) {
  struct Row {
    const char* why;
    void (*end)();
  };
  const Row rows[] = {
      {"the main loop ended", [] { SDL_AtomicSet(&engine_signals.quit_flag, 1); }},
      {"the X display is lost", [] { x11_errors_mark_display_lost(); }},
  };
  for (const Row& row : rows) {
    std::atomic<bool> done{false};
    bool set = true;
    char* got = reinterpret_cast<char*>(1);
    std::thread game([&] {
      got = clipboard_get_text();
      set = clipboard_set_text("never");
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    row.end();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done) << row.why;
    game.join();
    EXPECT_EQ(got, nullptr) << row.why;
    EXPECT_FALSE(set) << row.why;
    janitor_run_main_thread_jobs();  // the jobs left behind run and do nothing
    SDL_AtomicSet(&engine_signals.quit_flag, 0);
    x11_errors_forget_lost_display();
    EXPECT_EQ(sdl_text(), "before") << row.why;
  }
}

}  // namespace
