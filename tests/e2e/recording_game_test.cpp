// Input recording and replay through the real executable: a game driven by
// input pushed through the runtime's input hooks (where the engine's event
// dispatch calls them, before each tick call) is recorded with --record; the
// saved file is replayed with --replay and --speed while the same input is
// pushed again live, which the replay must ignore; the replayed game ends in
// the recorded state.
// A request that reached the game's web server while it was recorded does
// not turn the replay aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;

const char* kGame = R"RUBY(
# Input pushed once, before the first __sdl_tick__ call made once the tick
# count has reached the key (so it lands in the next tick): on a busy
# machine a call may run no step, and counting calls could then put a key's
# press and its release into one tick.
PUSHED = {
  19 => [[:key_down_raw, 97, 0], [:scancode_down_raw, 4, 0], [:textinput, "a"]],
  23 => [[:mouse_move_relative, 300, 200, 7, -3], [:mouse_button_pressed, 1]],
  24 => [[:key_up_raw, 97, 0], [:scancode_up_raw, 4, 0], [:mouse_wheel, 0, -2, true]],
  29 => [[:key_down_player_one, 15], [:left_analog_x_player_1, 20000], [:finger_down, 1, 640, 360]],
  30 => [[:key_held_player_one, 15], [:finger_move, 1, 650, 370], [:textinput, "h\u00e9 %"]],
  32 => [[:key_up_player_one, 15], [:finger_up, 1], [:mouse_button_up, 1], [:key_down_raw, 0x400000E1, 1]],
  35 => [[:key_down_raw, 49, 1], [:mouse_move_relative, 310, 190, 10, -10]],
  39 => [[:key_up_raw, 0x400000E1, 0], [:key_down_raw, 98, 0]],
  44 => [[:key_up_raw, 98, 0], [:key_up_raw, 49, 0]]
}

class QBK::Runtime
  alias_method :__tick_without_pushed_input__, :__sdl_tick__
  def __sdl_tick__(ms)
    $pushed ||= {}
    PUSHED.each do |at, input|
      next if at > Kernel.tick_count || $pushed[at]
      $pushed[at] = true
      input.each { |name, *values| __send__(name, *values) }
    end
    __tick_without_pushed_input__(ms)
  end
end

def boot args
  args.state.seen = [rand(1_000_000)]
end

def tick args
  args.runtime.set_mouse_grab(2) if Kernel.tick_count == 0
  kb = args.inputs.keyboard
  m = args.inputs.mouse
  c = args.inputs.controller_one
  args.state.seen << [Kernel.tick_count, (kb.key_down.truthy_keys + kb.key_held.truthy_keys).sort,
                      args.inputs.text.dup, m.x, m.y, m.relative_x, m.relative_y, m.button_bits,
                      m.wheel && m.wheel[:y], c.a, c.left_analog_x_raw, args.inputs.touch.keys, rand(100)]
  if args.inputs.text.include?("a") && !$a_seen
    $a_seen = true
    puts "FIRST_A #{Kernel.tick_count}"
  end
  if Kernel.tick_count == 90
    puts "STATE #{args.state.seen.inspect}"
    $stdout.flush
    args.runtime.request_quit
  end
end
)RUBY";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The line that starts with "STATE ", "" when there is none.
std::string state_line(const std::string& out) {
  size_t at = out.find("STATE ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(RecordingGame, AReplayEndsInTheRecordedState) {
  EngineSandbox sb;
  sb.write_game("game", "e2erecord", "E2E Recording");
  sb.root.write("game/app/main.rb", kGame);

  ProcessResult rec = sb.run({sb.root.file("game"), "--record", "--seed", "77"}, 60000);
  ASSERT_FALSE(rec.timed_out) << rec.out << rec.err;
  ASSERT_EQ(rec.exit_code, 0) << rec.out << rec.err;
  std::string recorded = state_line(rec.out);
  ASSERT_NE(recorded, "") << rec.out << rec.err;
  // The pushed input reached the recorded game.
  EXPECT_TRUE(contains(recorded, "[:a, :a_scancode, :char, :raw_key], [\"a\"]")) << recorded;
  EXPECT_TRUE(contains(recorded, "[\"h\\xc3\\xa9 %\"]")) << recorded;

  std::string file;
  for (const auto& e : fs::directory_iterator(sb.install)) {
    std::string name = e.path().filename().string();
    if (name.rfind("replay_", 0) == 0) file = name;
  }
  ASSERT_NE(file, "") << rec.out << rec.err;
  std::string text = read_file(sb.install + "/" + file);
  EXPECT_EQ(text.rfind("quillbrook input recording 1\nseed 77\nend 90\n", 0), 0u) << text;
  EXPECT_TRUE(contains(text, " textinput h%C3%A9%20%25\n")) << text;

  for (const char* speed : {"1", "3"}) {
    SCOPED_TRACE(speed);
    ProcessResult rep = sb.run({sb.root.file("game"), "--replay", file, "--speed", speed}, 60000);
    ASSERT_FALSE(rep.timed_out) << rep.out << rep.err;
    EXPECT_EQ(rep.exit_code, 0) << rep.out << rep.err;
    std::string replayed = state_line(rep.out);
    size_t diff = 0;
    while (diff < replayed.size() && diff < recorded.size() && replayed[diff] == recorded[diff]) ++diff;
    EXPECT_EQ(replayed, recorded) << "first difference at " << diff << ": "
                                  << replayed.substr(diff > 200 ? diff - 200 : 0, 400) << "\n"
                                  << recorded.substr(diff > 200 ? diff - 200 : 0, 400);
    EXPECT_TRUE(contains(rep.out + rep.err, "Replay of " + file + " finished; live input is back.")) << rep.out;
  }
}

// A game that ignores the requests of its own web server. While it is
// recorded it sends one to itself; once that request has arrived, the game
// runs on a while and quits. Replayed, it sends none and quits on the
// recording's last tick. Both print every random number the game drew.
const char* kRequestGame = R"RUBY(
def boot args
  args.state.seen = [rand(1_000_000)]
end

def tick args
  t = Kernel.tick_count
  replaying = $qbk.recording.replaying?
  $qbk.http_get("http://127.0.0.1:PORT/ignored") if t == 5 && !replaying
  if !$arrived && !args.inputs.http_requests.empty?
    $arrived = t
    puts "ARRIVED #{t}"
  end
  args.state.seen << [t, rand(1000)]
  if replaying ? t == $qbk.recording.end_tick : ($arrived && t >= 60 && t >= $arrived + 20)
    puts "STATE #{args.state.seen.inspect}"
    $stdout.flush
    args.runtime.request_quit
  end
end
)RUBY";

TEST(RecordingGame, ARequestThatArrivedWhileRecordingLeavesTheReplayInStep) {
  EngineSandbox sb;
  sb.write_game("game", "e2erecordhttp", "E2E Recording HTTP");
  uint16_t port = loopback_port_for_child();
  ASSERT_NE(port, 0);
  std::string game = kRequestGame;
  game.replace(game.find("PORT"), 4, std::to_string(port));
  sb.root.write("game/app/main.rb", game);
  sb.root.write("game/metadata/cvars.txt", "webserver.enabled=true\nwebserver.port=" + std::to_string(port) + "\n");

  ProcessResult rec = sb.run({sb.root.file("game"), "--record", "--seed", "31"}, 60000);
  ASSERT_FALSE(rec.timed_out) << rec.out << rec.err;
  ASSERT_EQ(rec.exit_code, 0) << rec.out << rec.err;
  ASSERT_TRUE(contains(rec.out, "ARRIVED ")) << rec.out << rec.err;
  std::string recorded = state_line(rec.out);
  ASSERT_NE(recorded, "") << rec.out << rec.err;

  std::string file;
  for (const auto& e : fs::directory_iterator(sb.install)) {
    std::string name = e.path().filename().string();
    if (name.rfind("replay_", 0) == 0) file = name;
  }
  ASSERT_NE(file, "") << rec.out << rec.err;
  ProcessResult rep = sb.run({sb.root.file("game"), "--replay", file}, 60000);
  ASSERT_FALSE(rep.timed_out) << rep.out << rep.err;
  EXPECT_EQ(rep.exit_code, 0) << rep.out << rep.err;
  EXPECT_FALSE(contains(rep.out, "ARRIVED ")) << rep.out;
  std::string replayed = state_line(rep.out);
  size_t diff = 0;
  while (diff < replayed.size() && diff < recorded.size() && replayed[diff] == recorded[diff]) ++diff;
  EXPECT_EQ(replayed, recorded) << "first difference at " << diff << ": "
                                << replayed.substr(diff > 100 ? diff - 100 : 0, 200) << "\n"
                                << recorded.substr(diff > 100 ? diff - 100 : 0, 200);
}

// A replay file that is missing leaves live input alone, and the speed at 1:
// the text pushed before the 20th tick call reaches the game within its first
// 20 ticks (at speed 3 it would arrive near tick 56).
TEST(RecordingGame, AMissingReplayFileLeavesLiveInputAndSpeedAlone) {
  EngineSandbox sb;
  sb.write_game("game", "e2erecord", "E2E Recording");
  sb.root.write("game/app/main.rb", kGame);
  ProcessResult r = sb.run({sb.root.file("game"), "--replay", "nothing_here.txt", "--speed", "3"}, 60000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "* The replay did not start: nothing_here.txt could not be read.")) << r.out;
  size_t at = r.out.find("FIRST_A ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LE(std::stoi(r.out.substr(at + 8)), 20) << r.out.substr(at, 20);
}

}  // namespace
