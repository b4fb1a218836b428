#include "engine/core/log.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <physfs.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/outqueue.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_vfs.h"

using namespace std::chrono_literals;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    janitor_shutdown();
    log_shutdown();
    cvar_shutdown();
  }
  // Pre-initialises, presets the log variables as the cvars files would, and
  // starts logging.
  void start(const std::map<std::string, std::string>& settings) {
    ASSERT_TRUE(log_preinit());
    for (const auto& [name, value] : settings) cvar_set_by_name(name.c_str(), value.c_str());
    ASSERT_TRUE(log_startup());
  }
  static void write_pending() {
    LogEntry* list = log_take_pending();
    log_write_entries(list);
    log_free_entries(list);
  }
};

TEST(LogLevels, Table) {
  struct Case {
    LogLevel level;
    char character;
    const char* name;
    int color;
  } cases[] = {
      {LOG_SPAM, '.', "spam", 30},   {LOG_DEBUG, '?', "debug", 32},           {LOG_INFO, '-', "info", 37},
      {LOG_WARN, '#', "warn", 33},   {LOG_ERROR, '!', "error", 31},           {LOG_UNFILTERED, '*', "unfiltered", 36},
      {LOG_NOTHING, '?', "nothing", 0}, {77, '?', nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_level_char(c.level), c.character) << c.level;
    if (c.name)
      EXPECT_STREQ(log_level_name(c.level), c.name);
    else
      EXPECT_EQ(log_level_name(c.level), nullptr);
    EXPECT_EQ(log_level_color(c.level), c.color) << c.level;
  }
}

TEST_F(LogTest, BannerAndBufferingBeforeStart) {
  log_debugf("Engine", "dropped: not initialised");
  EXPECT_EQ(log_take_pending(), nullptr);

  ASSERT_TRUE(log_preinit());
  log_spamf("Engine", "spam before start");
  log_debugf("Engine", "debug before start");
  auto lines = log_drain();
  ASSERT_EQ(lines.size(), 8u);
  int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
  char tail = 0;
  EXPECT_EQ(std::sscanf(lines[0].message.c_str(), "Log started at %d/%d/%d %d:%d:%d%c", &year, &month, &day, &hour,
                        &minute, &second, &tail),
            6)
      << lines[0].message;
  EXPECT_TRUE(year >= 2024 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && second >= 0);
  EXPECT_EQ(lines[0].message.find("/0"), std::string::npos) << "numbers carry no leading zeros";
  EXPECT_EQ(lines[1].message, "Quillbrook Playframe");
  EXPECT_EQ(lines[2].message, "  Version: 6.12");
  const std::string hash_prefix = "  GIT Hash: ";
  ASSERT_EQ(lines[3].message.rfind(hash_prefix, 0), 0u);
  std::string hash = lines[3].message.substr(hash_prefix.size());
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  char month_name[4] = "";
  int build_day = 0, build_year = 0, hh = -1, mm = -1, ss = -1;
  EXPECT_EQ(std::sscanf(lines[4].message.c_str(), "  Build Date: %3s %d %d %d:%d:%d", month_name, &build_day,
                        &build_year, &hh, &mm, &ss),
            6)
      << lines[4].message;
  EXPECT_EQ(lines[4].message.size(), std::string("  Build Date: Jan  1 2024 00:00:00").size());
  EXPECT_EQ(lines[5].message, "Platform: Linux");
  EXPECT_EQ(lines[6].message, "");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[i].level, LOG_UNFILTERED);
    EXPECT_EQ(lines[i].channel, "Engine");
  }
  EXPECT_EQ(lines[7].message, "debug before start");

  // Starting at info removes the buffered debug line; the banner stays.
  log_debugf("Engine", "debug before start");
  cvar_set_by_name("log.level", "info");
  ASSERT_TRUE(log_startup());
  EXPECT_EQ(log_threshold(), LOG_INFO);
  lines = log_drain();
  EXPECT_FALSE(log_has_message(lines, "debug before start"));
  log_debugf("Engine", "debug after start");
  log_message("Engine", LOG_DEBUG, "debug after start");
  log_infof("Engine", "info after start");
  EXPECT_EQ(log_messages(log_drain()), std::vector<std::string>{"info after start"});
}

TEST_F(LogTest, LevelNamesCompareExactly) {
  start({{"log.level", "INFO"}});
  EXPECT_EQ(log_threshold(), LOG_DEBUG);
  EXPECT_TRUE(log_has_message(log_drain(), "Cvar log.level value 'INFO' is unknown. Defaulting to 'debug'."));
  // Locked after start.
  EXPECT_EQ(cvar_set_by_name("log.level", "info"), 0);
}

TEST_F(LogTest, NothingDropsEverythingIncludingTheBanner) {
  start({{"log.level", "nothing"}});
  EXPECT_TRUE(log_drain().empty());
  log_unfilteredf("Engine", "unfiltered");
  log_message("Engine", LOG_ERROR, "error");
  EXPECT_TRUE(log_drain().empty());
}

TEST_F(LogTest, FilteredChannelsAreDroppedInAnyCase) {
  ASSERT_TRUE(log_preinit());
  log_infof("render", "buffered render line");
  cvar_set_by_name("log.filter_subsystems", " Render , http,, render ,  ");
  ASSERT_TRUE(log_startup());
  log_infof("RENDER", "render line");
  log_infof("Http", "http line");
  log_message("http", LOG_ERROR, "http error");
  log_infof("HTTPServer", "server line");
  log_infof("Engine", "engine line");
  auto messages = log_messages(log_drain());
  std::vector<std::string> tail(messages.end() - 2, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"server line", "engine line"}));
  for (const std::string& m : messages) {
    EXPECT_EQ(m.find("render"), std::string::npos) << m;
    EXPECT_EQ(m.find("http"), std::string::npos) << m;
  }
}

TEST_F(LogTest, RateLimitedCallSiteStopsAfterThirtyLines) {
  start({});
  log_drain();
  int counter = 0;  // the call site's counter, fresh for every run of the test
  for (int i = 0; i < 31; ++i) log_limitedf(&counter, "Engine", LOG_WARN, "limited %d", i);
  auto lines = log_drain();
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0].message, "limited 0");
  EXPECT_EQ(lines[29].message, "limited 29");
  EXPECT_EQ(lines[30].message, "(Too many logs entries like this, not logging it again.)");
  EXPECT_EQ(lines[30].level, LOG_WARN);
  log_limitedf(&counter, "Engine", LOG_WARN, "limited again");
  EXPECT_TRUE(log_drain().empty());
}

TEST_F(LogTest, FormattingReadsTheArgumentsOnce) {
  start({});
  log_drain();
  std::string long_text(600, 'x');
  log_infof("Engine", "%s|%d|%.2f|%c|%lld|%s|%u", "alpha", -42, 3.25, 'z', 1234567890123LL, long_text.c_str(), 7u);
  log_messagef("Engine", LOG_WARN, "%s-%s-%d", "a", "b", 9);
  log_vfs_errorf("vfs %s %d", "line", 5);
  auto lines = log_drain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "alpha|-42|3.25|z|1234567890123|" + long_text + "|7");
  EXPECT_EQ(lines[1].message, "a-b-9");
  EXPECT_EQ(lines[1].level, LOG_WARN);
  EXPECT_EQ(lines[2].message, "vfs line 5 (no error)");
  EXPECT_EQ(lines[2].level, LOG_ERROR);
  log_message(nullptr, LOG_INFO, nullptr);
  lines = log_drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, "???");
  EXPECT_EQ(lines[0].message, "(null)");
}

TEST_F(LogTest, FileSystemErrorIsAppendedAndCleared) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  start({});
  log_drain();
  EXPECT_EQ(PHYSFS_openRead("missing.txt"), nullptr);
  log_vfs_errorf("Could not read '%s'", "missing.txt");
  log_vfs_errorf("again");
  EXPECT_EQ(log_messages(log_drain()),
            (std::vector<std::string>{"Could not read 'missing.txt' (not found)", "again (no error)"}));
}

TEST_F(LogTest, LinePrefixesFollowTheSwitches) {
  start({});
  struct Case {
    const char* level_char;
    const char* timing;
    const char* subsystem;
    uint32_t ms;
    LogLevel level;
    const char* expected;
  } cases[] = {
      {"true", "false", "true", 123456, LOG_DEBUG, "? [Render] hi there"},
      {"true", "true", "true", 123456, LOG_DEBUG, "? 000123 [Render] hi there"},
      {"false", "true", "false", 999, LOG_INFO, "000000 hi there"},
      {"false", "true", "false", 1234567890u, LOG_INFO, "1234567 hi there"},
      {"false", "false", "false", 5, LOG_ERROR, "hi there"},
      {"true", "false", "false", 5, LOG_UNFILTERED, "* hi there"},
      {"true", "false", "true", 5, 77, "? [Render] hi there"},
  };
  for (const Case& c : cases) {
    cvar_set_by_name("log.level_char", c.level_char);
    cvar_set_by_name("log.timing", c.timing);
    cvar_set_by_name("log.subsystem", c.subsystem);
    LogEntry entry{c.level, c.ms, "Render", "hi there", nullptr};
    char* line = log_format_line(&entry);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, c.expected);
    SDL_free(line);
  }
}

TEST_F(LogTest, TerminalLinesAreColouredAndEscaped) {
  LogConsoleCapture console;
  start({{"log.stdout_color", "true"}});
  log_drain();
  LogEntry plain{LOG_DEBUG, 0, "Test", "hello", nullptr};
  LogEntry hostile{LOG_ERROR, 0, "Test", "a\x1b[2J\rb\tc\x7f", nullptr};
  LogEntry odd_level{77, 0, "Test", "odd\x1b", nullptr};
  plain.next = &hostile;
  hostile.next = &odd_level;
  log_write_entries(&plain);
  EXPECT_EQ(console.contents(),
            "\x1b[32m? [Test] hello\x1b[m\n"
            "\x1b[31m! [Test] a\\x1B[2J\\x0Db\tc\\x7F\x1b[m\n"
            "? [Test] odd\x1b\n");

  cvar_set_by_name("log.stdout_color", "false");
  LogEntry warn{LOG_WARN, 0, "Test", "warned", nullptr};
  log_write_entries(&warn);
  cvar_set_by_name("log.stdout", "false");
  log_write_entries(&warn);
  EXPECT_EQ(console.contents().substr(console.contents().rfind("? [Test] odd")), "? [Test] odd\x1b\n# [Test] warned\n");
}

TEST_F(LogTest, LogFileGetsTheExactLines) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  vfs.dir.write("logs/.keep", "");
  start({{"log.filter_subsystems", "Engine"}, {"log.stdout", "false"}});
  log_infof("Test", "one %d", 1);
  log_warnf("Game", "two %s", "x\xff");  // an invalid UTF-8 byte is written unchanged
  write_pending();
  log_errorf("Test", "three");
  log_shutdown();
  EXPECT_EQ(vfs.dir.read("logs/hello-SDL.log"), "- [Test] one 1\r\n# [Game] two x\xff\r\n! [Test] three\r\n");
  // Lines after shutdown are dropped.
  log_errorf("Test", "late");
  EXPECT_EQ(log_take_pending(), nullptr);
}

// A console whose reader never drains it (a full pipe, a terminal nobody
// reads) or has gone away (a closed pipe) must not hold back the log file,
// nor end the process. A terminal takes bytes while it has any room, so a
// write larger than that room would wait for a reader: the writer must not,
// and must leave the terminal's own descriptor as it was (blocking), since
// the shell shares it.
TEST_F(LogTest, AStuckOrClosedConsoleNeverHoldsBackTheLogFile) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  enum class Console { UnreadPipe, ClosedPipe, UnreadTerminal };
  for (Console kind : {Console::UnreadPipe, Console::ClosedPipe, Console::UnreadTerminal}) {
    const int row = static_cast<int>(kind);
    TempVfs vfs;
    ASSERT_TRUE(vfs.ok) << vfs.error;
    vfs.dir.write("logs/.keep", "");
    int fds[2];  // [0] the reader's end, [1] the console's
    if (kind == Console::UnreadTerminal) {
      fds[0] = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(fds[0], 0);
      ASSERT_EQ(grantpt(fds[0]), 0);
      ASSERT_EQ(unlockpt(fds[0]), 0);
      fds[1] = open(ptsname(fds[0]), O_WRONLY | O_NOCTTY);
      ASSERT_GE(fds[1], 0);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    if (kind == Console::ClosedPipe) close(fds[0]);
    start({{"log.stdout", "true"}, {"log.subsystem", "false"}, {"log.level_char", "false"}});
    log_set_console_stream(console);
    const int lines = 4000;  // far more than a pipe or a terminal holds
    std::string line(100, 'x');
    for (int i = 0; i < lines; ++i) log_infof("Test", "%s", line.c_str());
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([done] {
      write_pending();
      *done = true;
    });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!*done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    bool finished = done->load();
    // Closing the reader's end unblocks a stuck writer so the test can end.
    if (!finished && kind != Console::ClosedPipe) close(fds[0]);
    writer.join();
    EXPECT_TRUE(finished) << "row " << row;
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "row " << row;
    log_set_console_stream(nullptr);
    log_shutdown();
    std::fclose(console);
    if (kind != Console::ClosedPipe && finished) close(fds[0]);
    std::string file = vfs.dir.read("logs/hello-SDL.log");
    size_t count = 0;
    for (size_t at = file.find(line); at != std::string::npos; at = file.find(line, at + 1)) ++count;
    EXPECT_EQ(count, static_cast<size_t>(lines)) << "row " << row;
    cvar_shutdown();
  }
}

// Lines a slow console could not take are counted: the first write that gets
// through says how many there were, and where they are kept.
TEST_F(LogTest, ASlowConsoleIsToldHowManyLinesItMissed) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  // Short lines go into a pipe whole or not at all; lines longer than the
  // pipe's atomic size are cut where its room ends, and a cut line counts
  // as not shown too.
  // A log file that could not be written is closed for good: the notice
  // no longer names it.
  const struct {
    bool with_file;
    size_t width;
    bool file_fails;
  } rows[] = {{true, 100, false}, {false, 100, false}, {true, 5000, false}, {true, 100, true}};
  for (const auto& row : rows) {
    const bool with_file = row.with_file && !row.file_fails;
    SCOPED_TRACE(row.width);
    SCOPED_TRACE(row.file_fails ? "writing the log file failed" : "");
    TempVfs vfs;
    ASSERT_TRUE(vfs.ok) << vfs.error;
    if (row.with_file) vfs.dir.write("logs/.keep", "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    start({{"log.stdout", "true"}, {"log.subsystem", "false"}, {"log.level_char", "false"}});
    log_drain();
    if (row.file_fails) {
      // The file may grow no more: its next write fails.
      struct rlimit saved;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      auto* old_handler = signal(SIGXFSZ, SIG_IGN);
      struct rlimit none = saved;
      none.rlim_cur = 0;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
      log_set_console_stream(console);
      log_infof("Test", "not written to the file");
      write_pending();
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
      signal(SIGXFSZ, old_handler);
      const auto failed = log_drain();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].message.rfind("Failed to write log file! Giving up on further logging to this file.", 0), 0u);
      char buf[4096];
      while (read(fds[0], buf, sizeof buf) > 0) {
      }
    }
    log_set_console_stream(console);
    const int lines = 2000;  // far more than the pipe holds: nobody reads it meanwhile
    const std::string fill(row.width, 'x');
    for (int i = 0; i < lines; ++i) log_infof("Test", "line %d %s", i, fill.c_str());
    write_pending();
    std::string shown;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    log_infof("Test", "after");
    write_pending();
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    log_set_console_stream(nullptr);
    std::fclose(console);
    close(fds[0]);

    int whole = 0;
    for (int i = 0; i < lines; ++i)
      if (shown.find("line " + std::to_string(i) + " " + fill + "\n") != std::string::npos) ++whole;
    const std::string notice_start = "(";
    const std::string notice_end = with_file
                                       ? " log lines were not shown here: standard output did not take them in "
                                         "time. The log file 'logs/hello-SDL.log' has them.)\nafter\n"
                                       : " log lines were not shown here: standard output did not take them in "
                                         "time.)\nafter\n";
    ASSERT_GE(shown.size(), notice_end.size()) << with_file;
    ASSERT_EQ(shown.substr(shown.size() - notice_end.size()), notice_end) << with_file << shown.substr(shown.size() - 300);
    const size_t open = shown.rfind('\n', shown.size() - notice_end.size()) + 1;
    ASSERT_EQ(shown.compare(open, 1, notice_start), 0) << with_file;
    const int missed = std::stoi(shown.substr(open + 1));
    EXPECT_GT(missed, 0) << with_file;
    EXPECT_EQ(whole + missed, lines) << with_file;
    log_shutdown();
    cvar_shutdown();
  }
}

// The game's own output (print, puts, p) goes to the console byte for byte
// and in order, pieces without a line break included, whatever the log's
// console switches say; it is not a log line and stays out of the log file.
TEST_F(LogTest, TheGamesOwnOutputReachesTheConsoleUnchangedAndInOrder) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  vfs.dir.write("logs/.keep", "");
  LogConsoleCapture console;
  start({{"log.stdout", "false"}, {"log.stdout_color", "true"}});
  log_drain();
  const std::string pieces[] = {
      "no line break yet", " still the same line", "\n", std::string("\x1b[31mred\0zero\x7f\xff\r\n", 17), "", "tail",
  };
  std::string expected;
  for (const std::string& piece : pieces) {
    log_console_output(piece.data(), piece.size());
    expected += piece;
    log_infof("Test", "a log line between");  // log.stdout is off: never on the console
    write_pending();
  }
  EXPECT_EQ(console.contents(), expected);
  log_shutdown();
  const std::string file = vfs.dir.read("logs/hello-SDL.log");
  EXPECT_NE(file.find("a log line between"), std::string::npos);
  EXPECT_EQ(file.find("still the same line"), std::string::npos);
}

// Sums the counts of every notice `sentence` (the text after the number) in
// `text`.
long long notices_count(const std::string& text, const std::string& sentence) {
  long long sum = 0;
  for (size_t at = text.find(sentence); at != std::string::npos; at = text.find(sentence, at + 1)) {
    size_t open = text.rfind('(', at);
    if (open != std::string::npos) sum += std::stoll(text.substr(open + 1, at - open - 1));
  }
  return sum;
}

// Output a console nobody reads could not take is dropped without waiting and
// counted in lines (a line printed in two pieces, as puts does, counts once);
// the next write that gets through starts with how many there were, beside
// the count of log lines when those were lost too.
TEST_F(LogTest, ASlowConsoleIsToldHowManyLinesOfTheGamesOutputItMissed) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  const std::string output_notice =
      " lines of the game's output were not shown here: standard output did not take them in time.)\n";
  const std::string log_notice = " log lines were not shown here: standard output did not take them in time.)\n";
  const struct {
    bool with_log_lines;
    size_t width;  // above the pipe's atomic size, lines are cut where its room ends
  } rows[] = {{false, 100}, {true, 100}, {false, 5000}};
  for (const auto& row : rows) {
    const bool with_log_lines = row.with_log_lines;
    SCOPED_TRACE(with_log_lines ? "output and log lines" : "output alone");
    SCOPED_TRACE(row.width);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    start({{"log.stdout", "true"}, {"log.subsystem", "false"}, {"log.level_char", "false"}});
    log_drain();
    log_set_console_stream(console);
    const int lines = 2000;  // far more than the pipe holds: nobody reads it meanwhile
    const std::string fill(row.width, 'x');
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread game([&, done] {
      for (int i = 0; i < lines; ++i) {
        const std::string text = "out " + std::to_string(i) + " " + fill;
        log_console_output(text.data(), text.size());
        log_console_output("\n", 1);
        if (with_log_lines) {
          log_infof("Test", "log %d %s", i, fill.c_str());
          write_pending();
        }
      }
      *done = true;
    });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!*done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const bool finished = done->load();
    if (!finished) close(fds[0]);  // unblocks a waiting writer so the test can end
    game.join();
    ASSERT_TRUE(finished) << "a write waited for the reader";
    std::string shown;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    log_console_output("after\n", 6);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    log_set_console_stream(nullptr);
    std::fclose(console);
    close(fds[0]);

    int whole_output = 0, whole_log = 0;
    for (int i = 0; i < lines; ++i) {
      if (shown.find("out " + std::to_string(i) + " " + fill + "\n") != std::string::npos) ++whole_output;
      if (shown.find("log " + std::to_string(i) + " " + fill + "\n") != std::string::npos) ++whole_log;
    }
    const std::string last = shown.substr(0, shown.size() - 6);
    ASSERT_EQ(shown.substr(shown.size() - 6), "after\n") << shown.substr(shown.size() - 300);
    // The last notice comes right before "after", on a line of its own.
    const std::string end_notice = with_log_lines ? log_notice : output_notice;
    ASSERT_GE(last.size(), end_notice.size());
    EXPECT_EQ(last.substr(last.size() - end_notice.size()), end_notice) << shown.substr(shown.size() - 300);
    const long long missed_output = notices_count(shown, output_notice);
    EXPECT_GT(missed_output, 0);
    EXPECT_EQ(whole_output + missed_output, lines);
    if (with_log_lines) {
      const long long missed_log = notices_count(shown, log_notice);
      EXPECT_GT(missed_log, 0);
      EXPECT_EQ(whole_log + missed_log, lines);
    }
    log_shutdown();
    cvar_shutdown();
  }
}

// Reads a pipe from `fd` after `delay`, until `want` bytes came or the
// deadline passed.
std::string read_slowly(int fd, size_t want, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  std::string got;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);  // a reader a little slower than the writer
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return got;
}

// With the console's queue running, the game's output waits for a reader
// that comes late or reads slowly: every byte arrives, in order, up to the
// queue's bound; beyond it the rest of that write is dropped with the
// notice, and the next line still arrives. The writer never waits.
TEST_F(LogTest, AReaderThatComesLateGetsTheGamesOutputUpToTheQueuesBound) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  const struct {
    size_t size;
    bool whole;
  } rows[] = {{200 * 1024, true}, {3 * OUTQUEUE_BOUND, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    start({{"log.stdout", "false"}});
    log_drain();
    log_set_console_stream(console);
    ASSERT_TRUE(log_start_console_queue());
    std::string big(row.size, ' ');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    const std::string notice =
        "\n(1 lines of the game's output were not shown here: standard output did not take them in time.)\n";
    const std::string expected =
        row.whole ? big + "next line\n" : big.substr(0, OUTQUEUE_BOUND) + notice + "next line\n";
    std::string got;
    std::thread reader([&] { got = read_slowly(fds[0], expected.size(), 300ms); });
    const auto before = std::chrono::steady_clock::now();
    log_console_output(big.data(), big.size());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the write waited for the reader";
    // The next tick's line: a moment later the queue has room again.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (outqueue_queued_bytes() > OUTQUEUE_BOUND - 4096 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    log_console_output("next line\n", 10);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 200);
    log_shutdown();
    log_set_console_stream(nullptr);
    std::fclose(console);
    close(fds[0]);
    cvar_shutdown();
  }
}

// What the queue still holds when logging shuts down is dropped after the
// grace and counted: the log file says how many lines of which stream were
// not shown, and the notice is tried once more on the stream itself (when
// the full pipe has no room for it, the next write that gets through
// carries it). The same for standard error, counted on standard error.
TEST_F(LogTest, WhatAReaderNeverTakesIsDroppedAfterTheGrace) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  for (bool on_stderr : {false, true}) {
    const std::string stream = on_stderr ? "standard error" : "standard output";
    const std::string other = on_stderr ? "standard output" : "standard error";
    SCOPED_TRACE(stream);
    TempVfs vfs;
    ASSERT_TRUE(vfs.ok) << vfs.error;
    vfs.dir.write("logs/.keep", "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    // Standard error is the process's own descriptor 2: the pipe stands in
    // for it while the row runs.
    const int saved_stderr = on_stderr ? dup(STDERR_FILENO) : -1;
    if (on_stderr) {
      ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
    }
    auto output = on_stderr ? log_console_error_output : log_console_output;
    start({{"log.stdout", "false"}});
    log_drain();
    if (!on_stderr) log_set_console_stream(console);
    ASSERT_TRUE(log_start_console_queue());
    const std::string line = std::string(99, 'q') + "\n";
    const int lines = 3000;  // 300 KB: far more than the pipe holds
    for (int i = 0; i < lines; ++i) output(line.data(), line.size());
    const auto before = std::chrono::steady_clock::now();
    log_shutdown();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(OUTQUEUE_GRACE_MS) - 50ms);
    EXPECT_LT(took, std::chrono::milliseconds(OUTQUEUE_GRACE_MS) + 10s);
    EXPECT_EQ(outqueue_queued_bytes(), 0u);
    std::string shown;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    output("after\n", 6);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    if (on_stderr) {
      dup2(saved_stderr, STDERR_FILENO);
      close(saved_stderr);
    }
    ASSERT_GT(shown.size(), 6u);
    EXPECT_EQ(shown.substr(shown.size() - 6), "after\n");
    // Whole lines, then the notice.
    size_t whole = 0;
    for (size_t at = shown.find(line); at != std::string::npos; at = shown.find(line, at + line.size())) ++whole;
    // The notice made at the quit, or carried by the next write.
    const long long missed =
        notices_count(shown,
                      " lines of the game's output were not shown here: " + stream + " did not take them in time.)\n") +
        notices_count(shown, " lines of the game's output were not shown on " + stream +
                                 ": it did not take them in time.)\n");
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(static_cast<long long>(whole) + missed, lines) << shown.substr(shown.size() - 200);
    // The log file, still open at the quit, names the stream and the count.
    const std::string file = vfs.dir.read("logs/hello-SDL.log");
    EXPECT_NE(file.find("* [Engine] (" + std::to_string(lines - whole) + " lines of the game's output were not shown on " +
                        stream + ": it did not take them in time.)\r\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("not shown on " + other), std::string::npos) << file;
    log_set_console_stream(nullptr);
    std::fclose(console);
    close(fds[0]);
    cvar_shutdown();
  }
}

// Standard output on a file or /dev/null: the reader always takes the
// bytes, so the queue's bound does not apply. A write far beyond it and the
// lines after it arrive whole and in order, also when logging shuts down
// right after them (a file is not cut by the grace), and nothing is counted
// as not shown.
TEST_F(LogTest, AFileOrDevNullGetsTheGamesOutputWhole) {
  for (bool dev_null : {false, true}) {
    SCOPED_TRACE(dev_null ? "/dev/null" : "a file");
    TempVfs vfs;
    ASSERT_TRUE(vfs.ok) << vfs.error;
    vfs.dir.write("logs/.keep", "");
    FILE* console = dev_null ? std::fopen("/dev/null", "w") : std::tmpfile();
    ASSERT_NE(console, nullptr);
    start({{"log.stdout", "true"}, {"log.subsystem", "false"}, {"log.level_char", "false"}});
    log_drain();
    log_set_console_stream(console);
    ASSERT_TRUE(log_start_console_queue());
    std::string big(3 * OUTQUEUE_BOUND, ' ');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    big += "\n";
    std::string expected = big;
    log_console_output(big.data(), big.size());
    for (int i = 0; i < 20000; ++i) {
      const std::string text = "line " + std::to_string(i) + " " + std::string(200, 'f') + "\n";
      log_console_output(text.data(), text.size());
      expected += text;
      if (i % 1000 == 0) {
        log_infof("Test", "log line %d", i);
        write_pending();
        expected += "log line " + std::to_string(i) + "\n";
      }
    }
    log_shutdown();
    expected += "Logging shutting down\n";
    if (!dev_null) {
      std::fflush(console);
      std::string got(static_cast<size_t>(lseek(fileno(console), 0, SEEK_END)), '\0');
      ASSERT_EQ(pread(fileno(console), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
    EXPECT_EQ(vfs.dir.read("logs/hello-SDL.log").find("not shown"), std::string::npos);
    log_set_console_stream(nullptr);
    std::fclose(console);
    cvar_shutdown();
  }
}

// A console whose writes fail (a full disk: /dev/full; a pipe whose reader
// closed it) takes nothing more: every line meant for it from then on, the
// game's and the log's, what its queue still held included, is counted, and
// the notice at the quit says why. With the console's queue and without it.
TEST_F(LogTest, WhatAFailingConsoleLosesIsCountedAndTheNoticeSaysWhy) {
  signal(SIGPIPE, SIG_IGN);  // as the engine sets it
  const struct {
    bool dev_full;  // else a pipe whose reader closed it
    bool queue;
  } rows[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& row : rows) {
    const std::string why = row.dev_full ? std::string("the disk is full") : std::string("its reader closed it");
    SCOPED_TRACE(why + (row.queue ? ", queued" : ", written at once"));
    TempVfs vfs;
    ASSERT_TRUE(vfs.ok) << vfs.error;
    vfs.dir.write("logs/.keep", "");
    int fds[2] = {-1, -1};
    FILE* console = nullptr;
    if (row.dev_full) {
      console = std::fopen("/dev/full", "w");
    } else {
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);
      console = fdopen(fds[1], "w");
    }
    ASSERT_NE(console, nullptr);
    start({{"log.stdout", "true"}, {"log.subsystem", "false"}, {"log.level_char", "false"}});
    log_drain();
    log_set_console_stream(console);
    if (row.queue) {
      ASSERT_TRUE(log_start_console_queue());
    }
    const int lines = 3000;
    const std::string line = std::string(299, 'o') + "\n";
    int logged = 0;
    for (int i = 0; i < lines; ++i) {
      if (i == 1500) {
        // A line in two pieces is one line.
        log_console_output(line.data(), 100);
        log_console_output(line.data() + 100, line.size() - 100);
      } else {
        log_console_output(line.data(), line.size());
      }
      if (i % 100 == 0) {
        log_infof("Test", "log line %d", i);
        ++logged;
        write_pending();
      }
    }
    log_shutdown();  // logs one line more
    ++logged;
    const std::string file = vfs.dir.read("logs/hello-SDL.log");
    EXPECT_NE(file.find("\n(" + std::to_string(lines) +
                        " lines of the game's output were not shown on standard output: " + why + ".)\r\n"),
              std::string::npos)
        << file.substr(file.size() > 1000 ? file.size() - 1000 : 0);
    EXPECT_NE(file.find("\n(" + std::to_string(logged) + " log lines were not shown on standard output: " +
                        why + ". The log file 'logs/hello-SDL.log' has them.)\r\n"),
              std::string::npos)
        << file.substr(file.size() > 1000 ? file.size() - 1000 : 0);
    EXPECT_EQ(file.find("in time"), std::string::npos);
    log_set_console_stream(nullptr);
    std::fclose(console);
    cvar_shutdown();
  }
}

// The game's output never waits for the log: not while a batch is being
// written to the log file (here a sink that holds the writer), with or
// without the console's queue.
TEST_F(LogTest, TheGamesOutputDoesNotWaitWhileTheLogIsWritten) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "queued" : "written at once");
    LogConsoleCapture console;
    start({{"log.stdout", "false"}});
    log_drain();
    if (queue) {
      ASSERT_TRUE(log_start_console_queue());
    }
    struct Gate {
      std::mutex mutex;
      std::condition_variable changed;
      bool held = false;
      bool released = false;
    };
    static Gate* gate;
    Gate g;
    gate = &g;
    log_set_sink(
        [](void*, const LogEntry*, const char*) {
          std::unique_lock lock(gate->mutex);
          gate->held = true;
          gate->changed.notify_all();
          gate->changed.wait_for(lock, 30s, [] { return gate->released; });
        },
        nullptr);
    log_infof("Test", "a batch that takes its time");
    std::thread publisher([] { write_pending(); });
    {
      std::unique_lock lock(g.mutex);
      ASSERT_TRUE(g.changed.wait_for(lock, 10s, [&] { return g.held; }));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread game([done] {
      log_console_output("printed\n", 8);
      *done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    const bool returned = done->load();
    {
      std::lock_guard lock(g.mutex);
      g.released = true;
    }
    g.changed.notify_all();
    publisher.join();
    game.join();
    log_set_sink(nullptr, nullptr);
    EXPECT_TRUE(returned) << "puts waited for the log writer";
    log_shutdown();
    EXPECT_EQ(console.contents(), "printed\n");
    cvar_shutdown();
  }
}

TEST_F(LogTest, LogFileNameWithASlashIsUsedAsItIs) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  vfs.dir.write("a/.keep", "");
  vfs.dir.write("logs/.keep", "");
  start({{"log.filename", "a/b.log"}, {"log.level_char", "false"}, {"log.subsystem", "false"}, {"log.stdout", "false"}});
  log_drain();
  log_infof("Test", "into a/b.log");
  write_pending();
  log_shutdown();
  EXPECT_NE(vfs.dir.read("a/b.log").find("into a/b.log\r\n"), std::string::npos);
  EXPECT_FALSE(vfs.dir.exists("logs/a"));
  EXPECT_FALSE(vfs.dir.exists("logs/a/b.log"));
}

TEST_F(LogTest, MissingLogDirectoryIsReportedAndLoggingGoesOn) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  LogSinkCapture sink;
  start({{"log.stdout", "false"}});
  auto lines = log_drain();
  ASSERT_GE(lines.size(), 2u);
  const std::string& failed = lines[lines.size() - 2].message;
  EXPECT_EQ(failed.rfind("Failed to open logfile 'logs/hello-SDL.log' (", 0), 0u) << failed;
  EXPECT_EQ(failed.back(), ')');
  EXPECT_EQ(lines.back().message, "Continuing on without log file, hoping this log info is going elsewhere, too.");
  log_infof("Test", "still here");
  write_pending();
  EXPECT_TRUE(log_has_message(sink.lines(), "still here"));
}

TEST_F(LogTest, FatalFlushBeforeAnythingElseWritesTheBufferedLines) {
  ASSERT_EQ(cvar_lookup("game_metadata.gameid", nullptr, nullptr), nullptr);
  ASSERT_FALSE(PHYSFS_isInit());
  log_flush_for_exit();  // before pre-initialisation: nothing to do
  LogConsoleCapture console;
  ASSERT_TRUE(log_preinit());
  log_errorf("Engine", "early failure");
  log_flush_for_exit();
  std::string out = console.contents();
  EXPECT_NE(out.find("* [Engine] Quillbrook Playframe\n"), std::string::npos) << out;
  EXPECT_NE(out.find("! [Engine] early failure\n* [Engine] Logging shutting down\n"), std::string::npos) << out;
  EXPECT_FALSE(log_is_initialised());
  EXPECT_FALSE(log_is_started());
}

TEST_F(LogTest, PublicationHandsBatchesToTheLastWorker) {
  LogSinkCapture sink;
  start({{"log.stdout", "false"}});
  log_drain();
  ASSERT_TRUE(janitor_init());
  std::vector<std::string> shown;
  auto show = [](void* user, const LogEntry* e) { static_cast<std::vector<std::string>*>(user)->push_back(e->message); };
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10; ++i) log_infof("Test", "line %03d", batch * 10 + i);
    log_publish(show, &shown);
  }
  ASSERT_EQ(shown.size(), 200u);
  ASSERT_TRUE(sink.wait_for([](const auto& lines) { return lines.size() >= 200; }, 10s));
  auto written = log_messages(sink.lines());
  ASSERT_EQ(written.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "line %03d", i);
    EXPECT_EQ(written[i], expected);
    EXPECT_EQ(shown[i], expected);
  }

  // Once the janitor has stopped, the batch is written here and now.
  janitor_shutdown();
  log_infof("Test", "inline");
  log_publish(nullptr, nullptr);
  auto after = log_messages(sink.lines());
  EXPECT_EQ(after.back(), "inline");
  log_publish(nullptr, nullptr);
  EXPECT_EQ(log_messages(sink.lines()).back(),
            "Failed to start janitor job to publish logs, have to do it immediately on the simulation thread...");
}

TEST_F(LogTest, ManyThreadsLogWhilePublishing) {
  LogSinkCapture sink;
  start({{"log.stdout", "false"}, {"log.filter_subsystems", "Engine"}});
  ASSERT_TRUE(janitor_init());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &finished] {
      for (int i = 0; i < kLines; ++i) log_infof("Test", "%d %d", t, i);
      finished.fetch_add(1);
    });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    log_publish(nullptr, nullptr);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& th : threads) th.join();
  log_publish(nullptr, nullptr);
  ASSERT_TRUE(sink.wait_for([](const auto& l) { return l.size() >= kThreads * kLines; }, 10s));
  std::vector<int> next(kThreads, 0);
  for (const CapturedLine& l : sink.lines()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.message.c_str(), "%d %d", &t, &i), 2) << l.message;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(LogTest, ThreadsStillLoggingDuringShutdownAreSafe) {
  start({{"log.stdout", "false"}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&stop, t] {
      static int counters[3];
      while (!stop.load()) {
        log_infof("Test", "busy %d", t);
        log_limitedf(&counters[t], "Test", LOG_INFO, "limited %d", t);
        log_message("Test", LOG_WARN, "plain");
      }
    });
  std::this_thread::sleep_for(20ms);
  log_shutdown();
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_FALSE(log_is_initialised());
  EXPECT_EQ(log_take_pending(), nullptr);
  // Logging can start over afterwards.
  ASSERT_TRUE(log_preinit());
  EXPECT_FALSE(log_drain().empty());
}

}  // namespace
