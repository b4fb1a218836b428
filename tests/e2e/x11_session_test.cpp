// The engine on a real X server (a private Xvfb): losing the connection, by
// the window's client being killed or the server going away, ends in the
// same orderly quit as closing the window (the game's shutdown, the
// recording saved, the log written to its end), with exit code 1 where
// closing the window gives 0, also for a game
// that reads or sets the clipboard every tick; and a clean quit
// under X passes the leak check, system libraries' own leaks aside, also
// with a game that sets an ill-formed window title every tick. Started with
// standard output closed the game runs on; a clipboard text longer than the
// server takes is refused and the game goes on. A start-up failure's message
// box ends on one interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

// The ThreadSanitizer build runs everything several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Draws every tick (the frame presents to the X window) and says when it
// has run a while, so the test acts on a window that is up and drawn. Its
// title is not valid UTF-8 (Xlib would lose memory on each one).
const char* kGame = R"RUBY(
def tick args
  args.runtime.set_window_title("score #{Kernel.tick_count} \xff")
  args.outputs.solids << { x: 10, y: 10, w: 200, h: 100, r: 200 }
  args.outputs.labels << { x: 640, y: 360, text: "tick #{Kernel.tick_count}" }
  if Kernel.tick_count == 30
    puts "GAME_RUNNING"
    $stdout.flush
  end
end

def shutdown args
  puts "GAME_SHUTDOWN at #{Kernel.tick_count}"
end
)RUBY";

// The same game, also working the clipboard every tick.
const char* kClipboardGet = R"RUBY(
def tick_clipboard args
  $clip = args.runtime.ffi_misc.getclipboard
end
)RUBY";
const char* kClipboardSet = R"RUBY(
def tick_clipboard args
  args.runtime.ffi_misc.setclipboard("tick #{Kernel.tick_count}")
end
)RUBY";

std::string game_source(const char* clipboard) {
  if (!clipboard) return kGame;
  std::string source = std::string(clipboard) + kGame;
  const std::string head = "def tick args\n";
  source.replace(source.find(head), head.size(), head + "  tick_clipboard args\n");
  return source;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string replay_file(const EngineSandbox& sb) {
  for (const auto& e : fs::directory_iterator(sb.install)) {
    std::string name = e.path().filename().string();
    if (name.rfind("replay_", 0) == 0) return name;
  }
  return "";
}

ProcessSpec x11_spec(const EngineSandbox& sb, const Xvfb& x, const char* render_driver) {
  ProcessSpec s = sb.spec({sb.root.file("game"), "--record"});
  s.env["SDL_VIDEODRIVER"] = "x11";
  s.env["SDL_RENDER_DRIVER"] = render_driver;
  s.env["DISPLAY"] = x.display;
  s.env["LSAN_OPTIONS"] = "suppressions=" + xvfb_lsan_suppressions();
  std::erase(s.unset_env, std::string("DISPLAY"));
  s.timeout_ms = 60000;
  s.signal_when_output = "GAME_RUNNING";
  return s;
}

// What every orderly quit leaves behind; a quit because the display was lost
// ends with status 1, so a script that runs the game can tell.
void expect_orderly_quit(const EngineSandbox& sb, const ProcessResult& r, int exit_code = 0) {
  const std::string all = r.out + r.err;
  EXPECT_FALSE(r.timed_out) << all;
  EXPECT_EQ(r.exit_code, exit_code) << all;
  EXPECT_EQ(count_of(r.out, "GAME_SHUTDOWN"), 1) << all;
  EXPECT_NE(replay_file(sb), "") << all;
  const std::string log = read_file(sb.install + "/logs/xsession.log");
  EXPECT_TRUE(contains(log, "Logging shutting down")) << log;
  // Neither Xlib's fatal message nor a leak report.
  EXPECT_FALSE(contains(all, "XIO:")) << all;
  EXPECT_FALSE(contains(all, "X connection to")) << all;
  EXPECT_FALSE(contains(all, "LeakSanitizer")) << all;
}

struct LostConnection {
  const char* name;
  const char* how;
  const char* render_driver;
  bool kill_server;       // else the window's client is killed
  const char* clipboard;  // the game's clipboard work each tick, or null
};

void PrintTo(const LostConnection& row, std::ostream* os) { *os << row.how << " (" << row.render_driver << ")"; }

// One process per row, each its own test (an engine under the sanitizers
// takes seconds to start).
class X11LostConnection : public ::testing::TestWithParam<LostConnection> {};

TEST_P(X11LostConnection, EndsInTheOrderlyQuit) {
  const LostConnection& row = GetParam();
  SCOPED_TRACE(row.how);
  Xvfb x;
  ASSERT_TRUE(x.running()) << x.error;
  EngineSandbox sb;
  sb.write_game("game", "xsession", "X Session");
  sb.root.write("game/app/main.rb", game_source(row.clipboard));
  ProcessSpec s = x11_spec(sb, x, row.render_driver);
  int windows = -1;
  s.action = [&] {
    if (row.kill_server) x.stop();
    else windows = x.kill_window_client();
  };
  ProcessResult r = run_process(s);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  if (!row.kill_server) {
    EXPECT_GT(windows, 0);
  }
  expect_orderly_quit(sb, r, 1);
  EXPECT_EQ(count_of(read_file(sb.install + "/logs/xsession.log"), "The connection to the X server was lost: quitting"),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, X11LostConnection,
    ::testing::Values(
        LostConnection{"ClientKilled", "the window's client is killed", "software", false, nullptr},
        LostConnection{"ServerGone", "the X server goes away", "software", true, nullptr},
        LostConnection{"ClientKilledOpenGL", "the window's client is killed", "opengl", false, nullptr},
        LostConnection{"ServerGoneReadingClipboard", "the X server goes away", "software", true, kClipboardGet},
        LostConnection{"ServerGoneReadingClipboardOpenGL", "the X server goes away", "opengl", true, kClipboardGet},
        LostConnection{"ClientKilledReadingClipboard", "the window's client is killed", "software", false,
                       kClipboardGet},
        LostConnection{"ServerGoneSettingClipboard", "the X server goes away", "software", true, kClipboardSet},
        LostConnection{"ClientKilledSettingClipboardOpenGL", "the window's client is killed", "opengl", false,
                       kClipboardSet}),
                         [](const ::testing::TestParamInfo<LostConnection>& info) { return info.param.name; });

TEST(X11Session, ACleanQuitUnderXPassesTheLeakCheck) {
  Xvfb x;
  ASSERT_TRUE(x.running()) << x.error;
  EngineSandbox sb;
  sb.write_game("game", "xsession", "X Session");
  sb.root.write("game/app/main.rb", kGame);
  ProcessSpec s = x11_spec(sb, x, "software");
  // The window's pixels go to X as images, not through Mesa's GL driver:
  // closing the display unloads that driver with blocks it still holds,
  // which the leak check can then name no library for (see x11_lsan.supp).
  s.env["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
  s.signal = SIGTERM;
  ProcessResult r = run_process(s);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  expect_orderly_quit(sb, r);
  EXPECT_FALSE(contains(read_file(sb.install + "/logs/xsession.log"), "X server")) << r.out;
}

// Started with standard output closed, the engine must not let the X
// connection become descriptor 1: the log's console writes would go into the
// X socket and the game would stop in the middle of an X call. It runs on and
// quits in order.
TEST(X11Session, AClosedStandardOutputDoesNotBecomeTheXConnection) {
  Xvfb x;
  ASSERT_TRUE(x.running()) << x.error;
  EngineSandbox sb;
  sb.write_game("game", "xsession", "X Session");
  std::string source = kGame;
  const std::string head = "def tick args\n";
  source.replace(source.find(head), head.size(),
                 head + "  $qbk.log_info(\"logged at #{Kernel.tick_count}\")\n"
                        "  $qbk.log_info('REACHED TICK 300') if Kernel.tick_count == 300\n");
  sb.root.write("game/app/main.rb", source);
  ProcessSpec s = x11_spec(sb, x, "software");
  s.env["SDL_FRAMEBUFFER_ACCELERATION"] = "0";  // as for the clean quit above
  s.closed_fds = {1};
  s.signal_when_output.clear();
  s.signal_when_file = sb.install + "/logs/xsession.log";
  s.signal_when_file_contains = "REACHED TICK 300";
  s.signal = SIGTERM;
  ProcessResult r = run_process(s);
  EXPECT_TRUE(r.signal_sent) << "the ticks stopped\n" << r.err;
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = read_file(sb.install + "/logs/xsession.log");
  EXPECT_TRUE(contains(log, "Logging shutting down")) << log;
  EXPECT_FALSE(contains(log, "X error")) << log;
  EXPECT_FALSE(contains(r.err, "X connection to")) << r.err;
}

// A clipboard text longer than the X server takes in one request is refused
// (false, one log line naming its size) instead of ending the game with the
// server's error; up to that size it is set and read back whole.
TEST(X11Session, AClipboardTextTooLongForTheServerIsRefusedAndTheGameGoesOn) {
  Xvfb x;
  ASSERT_TRUE(x.running()) << x.error;
  const long max_request = x.max_request_bytes();
  ASSERT_GT(max_request, 0);
  // A ChangeProperty big request: 28 bytes of header before the text.
  const long limit = max_request - 28;
  EngineSandbox sb;
  sb.write_game("game", "xsession", "X Session");
  // Reading a text this long back can take the main loop longer than a
  // caller waits on a loaded machine (the answer is then nil): it is asked
  // again until it comes, within a deadline.
  std::string source = std::string(R"RUBY(
def tick_clipboard args
  return unless Kernel.tick_count == 5
  misc = args.runtime.ffi_misc
  deadline = Time.now.to_f + DEADLINE
  read = lambda do
    got = nil
    got = misc.getclipboard until (got && !got.empty?) || Time.now.to_f > deadline
    got ? got.size : -1
  end
  puts "SET LIMIT #{misc.setclipboard('c' * LIMIT)} #{read.call}"
  refused = [LIMIT + 1, 20 * 1024 * 1024].map { |n| misc.setclipboard('c' * n) }
  puts "REFUSED #{refused.inspect} #{read.call}"
  puts "SET 7 #{misc.setclipboard('c' * 7)} #{read.call}"
end
)RUBY") + kGame;
  for (size_t at; (at = source.find("LIMIT")) != std::string::npos;) source.replace(at, 5, std::to_string(limit));
  // Most of the process's time limit (below).
  source.replace(source.find("DEADLINE"), 8, kThreadSanitizer ? "90" : "45");
  const std::string head = "def tick args\n";
  source.replace(source.find(head), head.size(), head + "  tick_clipboard args\n");
  sb.root.write("game/app/main.rb", source);
  ProcessSpec s = x11_spec(sb, x, "software");
  s.env["SDL_FRAMEBUFFER_ACCELERATION"] = "0";  // as for the clean quit above
  s.signal = SIGTERM;
  // The ThreadSanitizer build takes seconds for each 16 MB read back (its
  // clipboard wait is longer to match): 30 s of the minute with a quarter
  // of a core. It gets nearly the whole of the test's own time limit.
  if (kThreadSanitizer) s.timeout_ms = 110000;
  ProcessResult r = run_process(s);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  expect_orderly_quit(sb, r);
  const std::string n = std::to_string(limit);
  const std::string over = std::to_string(limit + 1);
  const std::string expected =
      "SET " + n + " true " + n + "\n" + "REFUSED [false, false] " + n + "\n" + "SET 7 true 7\n";
  EXPECT_TRUE(contains(r.out, expected)) << r.out.substr(0, 2000);
  const std::string log = read_file(sb.install + "/logs/xsession.log");
  EXPECT_TRUE(contains(log, "The clipboard cannot take " + over + " bytes of text: one X request carries at most " + n +
                                " bytes of text (the server's largest request less its header)"))
      << log;
  // The start names both sizes, so the request's size is not read as the text's.
  EXPECT_TRUE(contains(log, "Largest X request: " + std::to_string(max_request) + " bytes (a clipboard text of at most " +
                                n + " bytes, and its header)"))
      << log;
  EXPECT_TRUE(contains(log, "The clipboard cannot take 20971520 bytes of text")) << log;
  EXPECT_FALSE(contains(log, "X error")) << log;
}

// A start-up failure (no game folder) shows its message box, which waits for
// OK; one Ctrl-C (SIGINT), like SIGTERM, ends the process at once with 128 +
// the signal number, and the box with it (SDL shows the box from a process
// of its own, which must not be left behind).
TEST(X11Session, OneInterruptEndsAStartupFailuresMessageBox) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Xvfb x;
    ASSERT_TRUE(x.running()) << x.error;
    EngineSandbox sb;
    ProcessSpec s = sb.spec({"missing-game"});
    s.env["SDL_VIDEODRIVER"] = "x11";
    s.env["DISPLAY"] = x.display;
    s.env["LSAN_OPTIONS"] = "suppressions=" + xvfb_lsan_suppressions();
    std::erase(s.unset_env, std::string("DISPLAY"));
    s.timeout_ms = 60000;
    // The box is the only window the engine shows before it would open its own.
    s.signal = sig;
    s.signal_when = [&x] { return x.top_level_windows() > 0; };
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.signal_sent) << "no message box was shown (SDL draws it with the X core fonts of Debian's "
                                  "xfonts-base, which scripts/setup installs)\n"
                               << r.err;
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_TRUE(contains(r.err, "Startup failure!:\nCouldn't mount 'missing-game' directory")) << r.err;
    // The box's process ends with the engine: its window goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (x.top_level_windows() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(x.top_level_windows(), 0);
  }
}

}  // namespace
