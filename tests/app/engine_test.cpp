// The process entry's pure parts (version query, command line, joined argv)
// and the fatal path.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/app/engine.h"
#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> a) : strings(std::move(a)) {
    for (std::string& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

TEST(Engine, VersionQueryIsAnyArgumentAfterTheFirstThatReadsVersionWithoutDashes) {
  struct Row {
    std::vector<std::string> args;
    bool want;
  };
  const Row rows[] = {
      {{"qbk", "version"}, true},          {{"qbk", "--version"}, true},  {{"qbk", "game", "-version"}, true},
      {{"qbk", "game", "---version"}, true}, {{"version"}, false},        {{"qbk", "Version"}, false},
      {{"qbk", "--versions"}, false},      {{"qbk", "-v"}, false},        {{"qbk"}, false},
  };
  for (const Row& r : rows) {
    Argv a(r.args);
    EXPECT_EQ(engine_is_version_query(a.argc(), a.argv()), r.want) << r.args.back();
  }
}

std::vector<std::string> left_out_args;
void record_left_out(const char* arg) { left_out_args.push_back(arg); }

TEST(Engine, JoinedArgvKeepsArgumentsUntilOneWouldPassTheLimit) {
  // 1022 characters of arguments and blanks fill the text; the next one-letter
  // argument is one too many, and so is every later one.
  std::string a(500, 'a'), b(520, 'b');  // 501 + 521 = 1022
  {
    Argv args({a, b});
    char out[ENGINE_JOINED_ARGV_SIZE];
    left_out_args.clear();
    engine_join_argv(args.argc(), args.argv(), out, record_left_out);
    EXPECT_EQ(std::string(out), a + " " + b + " ");
    EXPECT_TRUE(left_out_args.empty());
  }
  {
    std::string b2(521, 'b');  // 501 + 522 = 1023 characters: still fits
    Argv args({a, b2, "c", "d"});
    char out[ENGINE_JOINED_ARGV_SIZE];
    left_out_args.clear();
    engine_join_argv(args.argc(), args.argv(), out, record_left_out);
    EXPECT_EQ(std::string(out), a + " " + b2 + " ");
    EXPECT_EQ(std::string(out).size(), 1023u);
    EXPECT_EQ(left_out_args, (std::vector<std::string>{"c", "d"}));
  }
  {
    // A long argument that does not fit leaves out the short ones after it too.
    Argv args({"qbk", std::string(1100, 'x'), "game"});
    char out[ENGINE_JOINED_ARGV_SIZE];
    left_out_args.clear();
    engine_join_argv(args.argc(), args.argv(), out, record_left_out);
    EXPECT_EQ(std::string(out), "qbk ");
    EXPECT_EQ(left_out_args.size(), 2u);
  }
  {
    char out[ENGINE_JOINED_ARGV_SIZE] = "stale";
    engine_join_argv(0, nullptr, out, record_left_out);
    EXPECT_EQ(std::string(out), "");
  }
}

class EngineCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_define_cvars()); }
  void TearDown() override { cvar_shutdown(); }
};

TEST_F(EngineCommandLineTest, SwitchesAfterTheGameDirectoryApply) {
  Argv a({"qbk", "game", "other", "--fullscreen", "-test", "--production", "--eval", "1+1", "--set",
          "late.name", "42", "--unknown"});
  EngineCommandLine cmd;
  ASSERT_TRUE(engine_parse_command_line(a.argc(), a.argv(), &cmd));
  EXPECT_STREQ(cmd.game_dir, "game");  // the second plain argument is ignored
  EXPECT_TRUE(cmd.production);
  EXPECT_EQ(engine_cvars.fullscreen, 1);
  EXPECT_EQ(engine_cvars.start_headless, 1);
  // The set switch reaches a variable defined only later.
  int32_t late = 0;
  ASSERT_TRUE(cvar_define("late.name", CVAR_INT, "defined after the command line", &late, "0"));
  EXPECT_EQ(late, 42);
}

TEST_F(EngineCommandLineTest, SetWithOneValueSkipsTheRestAndEarlySwitchesFail) {
  {
    // Two arguments follow "set": the second is its value even with a dash.
    Argv a({"qbk", "game", "--set", "renderer.vsync", "--fullscreen"});
    EngineCommandLine cmd;
    ASSERT_TRUE(engine_parse_command_line(a.argc(), a.argv(), &cmd));
    EXPECT_EQ(engine_cvars.vsync, 0);
    EXPECT_EQ(engine_cvars.fullscreen, 0);
  }
  {
    // Only one: the switch is ignored.
    Argv a({"qbk", "game", "--set", "renderer.fullscreen"});
    EngineCommandLine cmd;
    ASSERT_TRUE(engine_parse_command_line(a.argc(), a.argv(), &cmd));
    EXPECT_EQ(engine_cvars.fullscreen, 0);
    EXPECT_STREQ(cmd.game_dir, "game");
  }
  {
    Argv a({"qbk", "--windowed", "game"});
    EngineCommandLine cmd;
    EXPECT_FALSE(engine_parse_command_line(a.argc(), a.argv(), &cmd));
  }
  {
    Argv a({"qbk"});
    EngineCommandLine cmd;
    ASSERT_TRUE(engine_parse_command_line(a.argc(), a.argv(), &cmd));
    EXPECT_EQ(cmd.game_dir, nullptr);
    EXPECT_FALSE(cmd.production);
  }
}

TEST(EngineFatal, ReportsOnStandardErrorAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is initialised: no logging, no file system, no SDL.
  EXPECT_EXIT(engine_fatal("Couldn't do %s: %d", "the thing", 7), ::testing::ExitedWithCode(1),
              "\n\nStartup failure!:\nCouldn't do the thing: 7\n\n");
  // A message longer than the buffer is cut, not overrun.
  EXPECT_EXIT(engine_fatal("%s", std::string(1000, 'm').c_str()), ::testing::ExitedWithCode(1),
              "Startup failure!:\nm{255}\n");
}

// A log writer that keeps failing: every line it writes logs another one and
// ends the process. Re-entering the whole fatal path would flush the log again,
// write that line, and fail again, without end.
void fatal_from_log_writer(void*, const LogEntry*, const char*) {
  log_errorf("Engine", "the log writer failed");
  engine_fatal("again from the log writer");
}

TEST(EngineFatal, ACallFromInsideTheFatalPathReportsAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The log writer fails while the fatal path flushes the log.
        log_preinit();
        log_set_sink(fatal_from_log_writer, nullptr);
        engine_fatal("first failure");
      },
      ::testing::ExitedWithCode(1), "Startup failure!:\nagain from the log writer\n");
}

// A janitor job still running when start-up fails: the workers are stopped
// and joined before SDL and the file system go away, so the job finishes.
int slow_job(void*) {
  SDL_Delay(300);
  std::fputs("slow job finished\n", stderr);
  std::fflush(stderr);
  return 0;
}

TEST(EngineFatal, JanitorWorkersFinishBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SDL_Init(0);
        janitor_init_for_cpus(8);
        janitor_submit(slow_job, nullptr, JANITOR_TARGET_LAST, false);
        engine_fatal("failed while a job ran");
      },
      ::testing::ExitedWithCode(1), "slow job finished\n(.|\n)*Startup failure!:\nfailed while a job ran\n");
}

}  // namespace
