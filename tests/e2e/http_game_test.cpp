// A game with the web server enabled, run by the real executable with leak
// detection on: its tick answers the requests curl sends, it fetches a page
// from itself with the HTTP client, a request it still holds when the engine
// is terminated is answered with 503, and a reboot of the Ruby host answers
// the requests handed to the old interpreter and cuts its transfers loose.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/engine_sandbox.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

namespace {

// Each test runs the real engine on a generated game with leak detection on, from a background
// thread, because run_process blocks until the engine exits. Meanwhile this thread polls the
// game's web port, sends requests through curl, joins the runner and only then checks the outputs.
// The first test has the engine terminated while a request is held and expects that request to get
// 503. The second points the game's own fetch at a peer that never answers, reboots through a held
// request, and expects 503 for it and 200 from the new interpreter.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// True once something accepts on 127.0.0.1:port (at most `ms`).
bool wait_for_listener(uint16_t port, int ms) {
  // Each attempt opens and closes a fresh socket, and a refused attempt sleeps 50 ms, so a 30000
  // ms budget allows roughly 600 attempts.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ProcessResult curl(const std::string& url) {
  ProcessSpec s;
  // -i puts the status line and headers into out, which the tests match literally; --max-time 15
  // is below the 20000 ms process timeout, so curl gives up before being killed.
  s.args = {"/usr/bin/curl", "-s", "-i", "--max-time", "15", url};
  s.timeout_ms = 20000;
  return run_process(s);
}

// A request to /hold is taken off the queue and kept in $held, so no tick answers it; only the
// engine's shutdown does.
constexpr const char* k_game = R"RUBY(
def tick args
  args.inputs.http_requests.each do |req|
    if req.uri == "/hold"
      $held = req
      $qbk.http_requests.delete(req)
    else
      req.respond 200, "answered #{req.method} #{req.uri}\n", { "X-Game" => "yes" }
    end
  end
  if Kernel.tick_count == 5
    $fetch = $qbk.http_get("http://127.0.0.1:PORT/self?x=1", ["X-From: game"])
  end
  if $fetch && $fetch[:complete] && !$reported
    $reported = true
    puts "FETCHED #{$fetch[:http_response_code]} #{$fetch[:response_data].inspect} #{$fetch[:response_headers]['X-Game']}"
    $stdout.flush
  end
  # The test terminates the engine once it says so: after its own fetch, too.
  if $held && $reported && !$said_holding
    $said_holding = true
    puts "HOLDING"
    $stdout.flush
  end
end
)RUBY";

TEST(HttpGame, TheTickAnswersCurlFetchesItselfAndAHeldRequestGets503OnTerm) {
  EngineSandbox sb;
  sb.write_game("game", "httpgame", "HTTP Game");
  uint16_t port = loopback_port_for_child();
  ASSERT_NE(port, 0);
  std::string game = k_game;
  // Replaces the one PORT placeholder (4 characters), so the self-fetch goes to the engine's own
  // web server on the port given in cvars.txt.
  game.replace(game.find("PORT"), 4, std::to_string(port));
  sb.root.write("game/app/main.rb", game);
  sb.root.write("game/metadata/cvars.txt",
                "webserver.enabled=true\nwebserver.port=" + std::to_string(port) + "\n");

  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.signal = SIGTERM;
  // HOLDING is printed only once a request is held and the FETCHED line is out, so SIGTERM arrives
  // 200 ms after both have happened.
  spec.signal_when_output = "HOLDING";
  spec.signal_delay_ms = 200;
  spec.timeout_ms = 60000;
  ProcessResult engine;
  std::thread runner([&] { engine = run_process(spec); });

  bool listening = wait_for_listener(port, 30000);
  ProcessResult hello, held;
  if (listening) {
    hello = curl("http://127.0.0.1:" + std::to_string(port) + "/hello");
    // This call only returns once SIGTERM makes the engine answer the held request, so it must
    // come after /hello.
    held = curl("http://127.0.0.1:" + std::to_string(port) + "/hold");
  }
  // Joining before any ASSERT matters: an assertion returning early would destroy a joinable
  // std::thread, which calls std::terminate.
  runner.join();
  ASSERT_TRUE(listening) << engine.out << engine.err;
  EXPECT_FALSE(engine.timed_out);
  EXPECT_TRUE(engine.signal_sent);
  EXPECT_EQ(engine.exit_code, 0) << engine.out << engine.err;

  EXPECT_TRUE(contains(hello.out, "HTTP/1.0 200 happy face\r\n")) << hello.out;
  EXPECT_TRUE(contains(hello.out, "\r\nX-Game: yes\r\n\r\nanswered GET /hello\n")) << hello.out;
  EXPECT_TRUE(contains(held.out, "HTTP/1.0 503 sad face\r\n")) << held.out << engine.out << engine.err;
  EXPECT_TRUE(contains(held.out, "\r\n\r\nThis server is shutting down, sorry.\n")) << held.out;
  EXPECT_TRUE(contains(engine.out, "FETCHED 200 \"answered GET /self?x=1\\n\" yes")) << engine.out << engine.err;
}

// Any request other than /reboot is answered and then ends the run, so /quit only succeeds if the
// rebooted interpreter serves it.
constexpr const char* k_reboot_game = R"RUBY(
def tick args
  $fetch ||= $qbk.http_get("SILENT") if Kernel.tick_count == 5
  args.inputs.http_requests.each do |req|
    if req.uri == "/reboot"
      $qbk.http_requests.delete(req)
      $qbk.reboot
    else
      req.respond 200, "bye\n"
      $qbk.request_quit
    end
  end
end
)RUBY";

TEST(HttpGame, ARebootAnswersHeldRequestsAndDropsTransfersInFlight) {
  // The peer sits idle for 30 s on every connection, so the game's fetch is still in flight when
  // the reboot happens.
  LoopbackHttp silent([](LoopbackHttp& s, int, const LoopbackRequest&) { s.idle(30000); });
  EngineSandbox sb;
  sb.write_game("game", "httpreboot", "HTTP Reboot");
  uint16_t port = loopback_port_for_child();
  ASSERT_NE(port, 0);
  std::string game = k_reboot_game;
  // Replaces the 6-character SILENT placeholder with the silent peer's URL.
  game.replace(game.find("SILENT"), 6, silent.url("/never"));
  sb.root.write("game/app/main.rb", game);
  sb.root.write("game/metadata/cvars.txt",
                "webserver.enabled=true\nwebserver.port=" + std::to_string(port) + "\n");

  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.timeout_ms = 60000;
  ProcessResult engine;
  std::thread runner([&] { engine = run_process(spec); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool listening = wait_for_listener(port, 30000);
  ProcessResult rebooted, after;
  if (listening) {
    // Let the first boot's transfer reach the silent peer before the reboot.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for the first boot's fetch to connect, so the reboot really has a transfer
    // to drop.
    while (silent.connections() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The reboot, not a tick, answers this held request with 503; the next request reaches the new
    // interpreter and quits with exit code 0.
    rebooted = curl(base + "/reboot");
    after = curl(base + "/quit");
  }
  runner.join();
  ASSERT_TRUE(listening) << engine.out << engine.err;
  EXPECT_GE(silent.connections(), 1);
  EXPECT_FALSE(engine.timed_out);
  EXPECT_EQ(engine.exit_code, 0) << engine.out << engine.err;
  EXPECT_TRUE(contains(rebooted.out, "HTTP/1.0 503 sad face\r\n")) << rebooted.out << engine.out << engine.err;
  EXPECT_TRUE(contains(after.out, "HTTP/1.0 200 happy face\r\n")) << after.out << engine.out << engine.err;
}

}  // namespace
