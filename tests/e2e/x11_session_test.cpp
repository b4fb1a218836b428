// The engine on a real X server (a private Xvfb): losing the connection, by
// the window's client being killed or the server going away, ends in the
// same orderly quit as closing the window (the game's shutdown, the
// recording saved, the log written to its end, exit code 0), also for a game
// that reads or sets the clipboard every tick; and a clean quit
// under X passes the leak check, system libraries' own leaks aside, also
// with a game that sets an ill-formed window title every tick.
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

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

// What every orderly quit leaves behind.
void expect_orderly_quit(const EngineSandbox& sb, const ProcessResult& r) {
  const std::string all = r.out + r.err;
  EXPECT_FALSE(r.timed_out) << all;
  EXPECT_EQ(r.exit_code, 0) << all;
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
  expect_orderly_quit(sb, r);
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

}  // namespace
