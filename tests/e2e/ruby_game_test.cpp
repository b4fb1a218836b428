// Games run by the real executable: the game's tick runs sixty times a second
// from tick_count 0, a syntax error or an exception in the game is reported
// without ending the engine, and a failing --eval script fails the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Creates the game directory with write_game, then replaces its app/main.rb with `main_rb`,
// written in binary mode so the bytes land unchanged; a failed open ends only this helper, not the
// calling test.
void write_main(const EngineSandbox& sb, const std::string& dir, const std::string& main_rb) {
  sb.write_game(dir, "e2egame", "E2E Game");
  std::string path = sb.root.file(dir + "/app/main.rb");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(main_rb.data(), 1, main_rb.size(), f);
  std::fclose(f);
}

// The game counts its own tick calls: on the 180th call, tick_count must have started at 0 and
// args.state.tick_count must read 179, so both counters start from zero together.
TEST(RubyGame, CountsTicksFromZeroAndQuitsWhenAsked) {
  EngineSandbox sb;
  write_main(sb, "game", R"RUBY(
def tick args
  $first_tick ||= Kernel.tick_count
  $ticks = ($ticks || 0) + 1
  if $ticks == 180
    puts "first=#{$first_tick} ticks=#{$ticks} state=#{args.state.tick_count}"
    $stdout.flush
    $qbk.request_quit
  end
end
)RUBY");
  ProcessResult r = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "first=0 ticks=180 state=179")) << r.out << r.err;
}

TEST(RubyGame, SyntaxErrorIsShownWithLineAndColumnAndTheEngineKeepsRunning) {
  EngineSandbox sb;
  write_main(sb, "game", "def tick args\n  x = (1 + \nend\n");
  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.signal = SIGTERM;
  // SIGTERM goes out 500 ms after the first output containing "line ". A sent signal followed by
  // exit status 0 shows the engine was still alive after the error and shut down normally.
  spec.signal_when_output = "line ";
  spec.signal_delay_ms = 500;  // it must still be running afterwards
  ProcessResult r = run_process(spec);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string all = r.out + r.err;
  EXPECT_TRUE(contains(all, "app/main.rb")) << all;
  EXPECT_TRUE(contains(all, "line 3:")) << all;
}

// A plain rescue around require catches a required file's syntax error, whose
// message names the file and the parser's line.
TEST(RubyGame, APlainRescueAroundRequireCatchesASyntaxError) {
  EngineSandbox sb;
  write_main(sb, "game", R"RUBY(
begin
  require "app/broken.rb"
rescue => e
  $caught = "caught #{e.class}: #{e.message.lines[0..1].join.strip}"
end

def tick args
  puts $caught
  $stdout.flush
  $qbk.request_quit
end
)RUBY");
  sb.root.write("game/app/broken.rb", "def broken\n  (1 +\nend\n");
  ProcessResult r = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "caught RuntimeError: Unable to load app/broken.rb: syntax error.\nline 3:")) << r.out << r.err;
}

// The tick raises on tick 5. The signal waits until the message appears, then 500 ms more; any
// "tick 6" seen in that time would mean the game kept ticking.
TEST(RubyGame, ATickThatRaisesIsReportedAndPausedNotCrashed) {
  EngineSandbox sb;
  write_main(sb, "game", R"RUBY(
def tick args
  puts "tick #{Kernel.tick_count}"
  $stdout.flush
  raise ArgumentError, "the game broke" if Kernel.tick_count == 5
end
)RUBY");
  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.signal = SIGTERM;
  spec.signal_when_output = "the game broke";
  spec.signal_delay_ms = 500;
  ProcessResult r = run_process(spec);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "tick 5\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "tick 6\n")) << r.out;  // paused after the exception
  // The report the framework wrote, in the write directory.
  EXPECT_TRUE(contains(read_file(sb.install + "/logs/exceptions/current.txt"), "ArgumentError: the game broke"))
      << read_file(sb.install + "/logs/exceptions/current.txt");
}

TEST(RubyGame, EvalScriptDecidesTheExitStatus) {
  struct Row {
    const char* script;
    int exit_code;
  };
  // Each row pairs an --eval script with the exit status the whole process must end with.
  const Row rows[] = {
      {"$evaluated = 1\n", 0},
      {"raise 'eval failed on purpose'\n", 1},
  };
  for (const Row& row : rows) {
    // A fresh sandbox per row keeps one row's game directory and logs from reaching the next.
    EngineSandbox sb;
    write_main(sb, "game", "def tick args; end\n");
    std::string path = sb.root.file("game/eval_script.rb");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(row.script, f);
    std::fclose(f);
    // The script is written into the game directory and named relative to it. --no-tick is passed
    // as well, and the script's outcome alone must decide the exit status.
    ProcessResult r = sb.run({sb.root.file("game"), "--eval", "eval_script.rb", "--no-tick"}, 30000);
    ASSERT_FALSE(r.timed_out) << row.script << r.out << r.err;
    EXPECT_EQ(r.exit_code, row.exit_code) << row.script << r.out << r.err;
  }
}

}  // namespace
