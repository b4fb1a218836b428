// The real executable run as a subprocess from a private installation: the
// version switch, command-line errors, the set switch and cvars files, where
// production mode puts things, a packaged game, failures at different steps
// of start-up, an orderly shutdown on SIGTERM or SIGINT, and the game's own
// output on a console nobody reads or with standard output closed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace fs = std::filesystem;

namespace {

// The refusal of a switch given before the game directory, naming the
// program as it was started.
std::string switch_first_message(const std::string& program) {
  return "The game directory must be provided as the first argument to " + program + " if you want to use switches.";
}
constexpr const char* kReady = "Janitor is using";  // the last line start-up logs

// Runs the engine until its log file at `log_path` shows that start-up ended,
// then sends `sig`.
ProcessResult run_until_started(const EngineSandbox& sb, ProcessSpec spec, const std::string& log_path,
                                int sig = SIGTERM) {
  spec.signal = sig;
  spec.signal_when_file = log_path;
  spec.signal_when_file_contains = kReady;
  return run_process(spec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(EngineProcess, VersionSwitchAnywhereAnswersAndCreatesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},          {"-version"},          {"--version"},        {"---version"},
      {"game", "version"},  {"game", "--version"}, {"--fullscreen", "-version"},
      {"game", "--set", "log.level", "spam", "--version"},
  };
  for (const auto& args : cases) {
    EngineSandbox sb;
    ProcessResult r = sb.run(args, 20000);
    std::string label = args.front() + " ... " + args.back();
    EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.err;
    EXPECT_EQ(r.out, "6.12\n") << label;
    EXPECT_EQ(sb.files(), (std::vector<std::string>{"install/font.ttf", "install/quillbrook"})) << label;
    EXPECT_TRUE(fs::is_empty(sb.home)) << label;
    EXPECT_TRUE(fs::is_empty(sb.data)) << label;
  }
}

TEST(EngineProcess, ASwitchBeforeTheGameDirectoryIsFatal) {
  const std::vector<std::vector<std::string>> cases = {
      {"--fullscreen", "game"},
      {"-production"},
      {"--set", "log.level", "spam", "game"},
  };
  for (const auto& args : cases) {
    EngineSandbox sb;
    sb.write_game("install/game", "switchfirst", "Switch First");
    ProcessResult r = sb.run(args, 20000);
    EXPECT_EQ(r.exit_code, 1) << args.front();
    EXPECT_TRUE(contains(r.err, "\n\nStartup failure!:\n" + switch_first_message(sb.exe) + "\n\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "Console attached")) << args.front();
    // The file system did not exist yet: no log file, no write directory.
    EXPECT_FALSE(fs::exists(sb.install + "/logs")) << args.front();
  }
}

TEST(EngineProcess, FailuresBeforeAndAfterTheFileSystemEndWithCodeOne) {
  {
    // The file system exists but no write directory: the buffered lines still
    // reach standard output.
    EngineSandbox sb;
    ProcessResult r = sb.run({"missing-game"}, 20000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Startup failure!:\nCouldn't mount 'missing-game' directory: ")) << r.err;
    // Both places a relative game directory is looked for are named.
    EXPECT_TRUE(contains(r.err, "(tried '" + sb.root.path + "/missing-game' and '" + sb.install + "/missing-game')"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "Log started at")) << r.out;
    EXPECT_FALSE(fs::exists(sb.install + "/logs"));
  }
  {
    // Production with no usable preference directory: the write directory
    // cannot be made.
    EngineSandbox sb;
    sb.write_game("game", "nowrite", "No Write");
    sb.root.write("not-a-directory", "x");
    ProcessSpec spec = sb.spec({"game", "--production"});
    spec.env["XDG_DATA_HOME"] = sb.root.file("not-a-directory");
    spec.timeout_ms = 20000;
    ProcessResult r = run_process(spec);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Startup failure!:\nCouldn't mount write directory: ")) << r.err;
  }
}

TEST(EngineProcess, SetSwitchReachesAVariableDefinedLaterAndFilesOverrideIt) {
  EngineSandbox sb;
  sb.write_game("install/game", "setgame", "Set Game");
  // log.* variables are defined only when logging starts, long after the
  // command line is read; a cvars file read later still wins over the switch.
  sb.root.write("install/game/metadata/cvars.txt", "log.level_char = true\n");
  ProcessSpec spec = sb.spec({"game", "--set", "log.subsystem", "false", "-set", "log.level_char", "false"});
  std::string log = sb.install + "/logs/setgame.log";
  ProcessResult r = run_until_started(sb, spec, log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "\n- Game ID: setgame\r\n")) << text;
  EXPECT_FALSE(contains(text, "[Engine]")) << text;
}

TEST(EngineProcess, UserCvarsInTheWriteDirectoryAreReadInProduction) {
  EngineSandbox sb;
  sb.write_game("game", "usercvars", "User Cvars");
  std::string write_dir = sb.data + "/User Cvars";
  sb.root.write("data/User Cvars/user_cvars.txt", "log.subsystem=false\n");
  ProcessSpec spec = sb.spec({"game", "--production", "--set", "log.subsystem", "true"});
  std::string log = write_dir + "/logs/usercvars.log";
  ProcessResult r = run_until_started(sb, spec, log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "- Game ID: usercvars\r\n")) << text;
  EXPECT_FALSE(contains(text, "[Engine]")) << text;
}

// In production the write directory is named after the title, kept as
// written in the log, with only the directory name made safe.
TEST(EngineProcess, ProductionWriteDirectoryIsAFlatNameMadeFromTheTitle) {
  struct Row {
    const char* title;
    const char* directory;  // below XDG_DATA_HOME
  };
  const Row rows[] = {
      {"Wait... What?", "Wait... What?"},
      {"AC/DC Live", "AC_DC Live"},
      {".", "titledir"},  // no directory of its own: the game id names it
  };
  for (const Row& row : rows) {
    EngineSandbox sb;
    sb.write_game("game", "titledir", row.title);
    std::string log = sb.data + "/" + row.directory + "/logs/titledir.log";
    ProcessResult r = run_until_started(sb, sb.spec({"game", "--production"}), log);
    EXPECT_EQ(r.exit_code, 0) << row.title << "\n" << r.err;
    EXPECT_FALSE(r.timed_out) << row.title;
    EXPECT_TRUE(contains(read_file(log), std::string("- [Engine] Game Title: ") + row.title + "\r\n"))
        << row.title << "\n" << read_file(log);
    EXPECT_FALSE(fs::exists(sb.data + "/logs")) << row.title;  // never the data directory itself
  }
}

// Where the production switch and the marker file put things.
TEST(EngineProcess, ProductionSwitchAndMarkerDecideDirectoriesAndLogLines) {
  struct Case {
    const char* name;
    bool production_switch;
    bool marker;
    // The relative game directory resolves against the installation directory
    // exactly when the working directory was changed (no production switch).
    bool chdir_to_install;
    bool production;
  };
  const Case cases[] = {
      {"neither", false, false, true, false},
      {"switch", true, false, false, true},
      {"marker", false, true, true, true},
      {"both", true, true, false, true},
  };
  for (const Case& c : cases) {
    EngineSandbox sb;
    std::string game_parent = c.chdir_to_install ? "install/" : "";
    sb.write_game(game_parent + "game", "prodgame", "Prod Game");
    if (c.marker) sb.root.write(game_parent + "game/metadata/quillbrook_production_build", "1");
    std::vector<std::string> args = {"game"};
    if (c.production_switch) args.push_back("--production");
    std::string write_dir = c.production ? sb.data + "/Prod Game" : sb.install;
    std::string log = write_dir + "/logs/prodgame.log";
    ProcessResult r = run_until_started(sb, sb.spec(args), log);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;

    std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "- [Engine] Game Dir: game\r\n")) << c.name << "\n" << text;
    EXPECT_EQ(contains(text, "- [Engine] Process Working Directory: " + sb.install + "/\r\n"), !c.production)
        << c.name << "\n" << text;
    EXPECT_TRUE(contains(text, std::string("- [Engine] Production Build: ") + (c.production ? "yes" : "no")))
        << c.name;
    EXPECT_EQ(contains(r.out, "Console attached (or allocated)!"), !c.production) << c.name;
    // Only the write directory gets a log.
    EXPECT_EQ(fs::exists(sb.install + "/logs"), !c.production) << c.name;
    EXPECT_EQ(fs::exists(sb.data + "/Prod Game"), c.production) << c.name;
  }
}

TEST(EngineProcess, WithoutAGameDirectoryTheEngineUsesPackageThenMygame) {
  {
    // A packaged executable started without arguments runs the game in its ZIP.
    EngineSandbox sb;
    sb.write_game("pkggame", "packaged", "Packaged Game");
    fs::create_directories(sb.root.file("dist"));
    std::string packaged = sb.root.file("dist/mygame-linux");
    ProcessResult p = run_process(ProcessSpec{
        .args = {std::string(QBK_SOURCE_DIR) + "/scripts/package", sb.exe, sb.root.file("pkggame"), packaged}});
    ASSERT_EQ(p.exit_code, 0) << p.err;

    ProcessSpec spec = sb.spec({});
    spec.args[0] = packaged;
    std::string log = sb.root.file("dist/logs/packaged.log");
    ProcessResult r = run_until_started(sb, spec, log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "- [Engine] Game ID: packaged\r\n")) << text;
    EXPECT_TRUE(contains(text, "- [Engine] Game Title: Packaged Game\r\n")) << text;
    EXPECT_TRUE(contains(text, "- [Engine] Game Dir: (none)\r\n")) << text;
  }
  {
    // No package: mygame beside the executable becomes the game directory.
    EngineSandbox sb;
    sb.write_game("install/mygame", "besideexe", "Beside");
    std::string log = sb.install + "/logs/besideexe.log";
    ProcessResult r = run_until_started(sb, sb.spec({}), log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(read_file(log), "- [Engine] Game Dir: " + sb.install + "//mygame\r\n")) << read_file(log);
  }
  {
    // Neither: no game directory, defaults everywhere.
    EngineSandbox sb;
    std::string log = sb.install + "/logs/hello-SDL.log";
    ProcessResult r = run_until_started(sb, sb.spec({}), log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(read_file(log), "- [Engine] Game Dir: (none)\r\n")) << read_file(log);
  }
}

// However the packaged executable is started, it finds the game in its own
// archive: by a relative path, a relative symbolic link, or through PATH.
TEST(EngineProcess, APackagedGameRunsHoweverItIsStarted) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // run from the sandbox root
    bool through_path;
  };
  const Row rows[] = {
      {"relative path", {"dist/mygame-linux"}, false},
      {"relative symbolic link", {"./play"}, false},
      {"PATH", {"/bin/sh", "-c", "exec playgame"}, true},
  };
  for (const Row& row : rows) {
    EngineSandbox sb;
    sb.write_game("pkggame", "packaged", "Packaged Game");
    fs::create_directories(sb.root.file("dist"));
    fs::create_directories(sb.root.file("bin"));
    std::string packaged = sb.root.file("dist/mygame-linux");
    ProcessResult p = run_process(ProcessSpec{
        .args = {std::string(QBK_SOURCE_DIR) + "/scripts/package", sb.exe, sb.root.file("pkggame"), packaged}});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    fs::create_symlink("dist/mygame-linux", sb.root.file("play"));
    fs::create_symlink("../dist/mygame-linux", sb.root.file("bin/playgame"));

    ProcessSpec spec = sb.spec({});
    spec.args = row.args;
    if (row.through_path) spec.env["PATH"] = sb.root.file("bin") + ":/usr/bin:/bin";
    std::string log = sb.root.file("dist/logs/packaged.log");
    ProcessResult r = run_until_started(sb, spec, log);
    EXPECT_EQ(r.exit_code, 0) << row.name << "\n" << r.err;
    EXPECT_FALSE(r.timed_out) << row.name;
    std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "- [Engine] Game Title: Packaged Game\r\n")) << row.name << "\n" << text;
    EXPECT_FALSE(contains(text, "app/main.rb not found")) << row.name << "\n" << text;
  }
}

// A packaged game takes switches once a game directory comes first: its own
// folder does, and the game still comes from its archive. A switch alone is
// refused with a message that names the packaged executable as it was started.
TEST(EngineProcess, APackagedGameTakesSwitchesAfterItsOwnFolder) {
  EngineSandbox sb;
  sb.write_game("pkggame", "packaged", "Packaged Game");
  fs::create_directories(sb.root.file("dist"));
  std::string packaged = sb.root.file("dist/mygame-linux");
  ProcessResult p = run_process(ProcessSpec{
      .args = {std::string(QBK_SOURCE_DIR) + "/scripts/package", sb.exe, sb.root.file("pkggame"), packaged}});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  std::string log = sb.root.file("dist/logs/packaged.log");

  ProcessSpec refused = sb.spec({"--set", "log.subsystem", "false"});
  refused.args[0] = "dist/mygame-linux";
  refused.timeout_ms = 20000;
  ProcessResult r = run_process(refused);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "\n\nStartup failure!:\n" + switch_first_message("dist/mygame-linux") + "\n\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "./quillbrook")) << r.err;
  EXPECT_FALSE(fs::exists(log));

  ProcessSpec taken = sb.spec({"dist", "--set", "log.subsystem", "false"});
  taken.args[0] = "dist/mygame-linux";
  r = run_until_started(sb, taken, log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "\n- Game Title: Packaged Game\r\n")) << text;
  EXPECT_FALSE(contains(text, "[Engine]")) << text;  // the switch took effect
  EXPECT_FALSE(contains(text, "app/main.rb not found")) << text;
}

// Packaging into a folder that does not exist yet makes it; an output that
// cannot be a file is refused in one line.
TEST(EngineProcess, PackagingMakesTheOutputsFolderOrRefusesInOneLine) {
  struct Row {
    const char* output;  // from the sandbox root
    const char* refusal;  // "" when the package is made
  };
  const Row rows[] = {
      {"out/mygame", ""},
      {"out/linux/x64/mygame", ""},
      {"out/", "package: 'out/' is a directory; name the file to write\n"},
      {"afile/mygame", "package: cannot write 'afile/mygame': 'afile' is not a folder\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EngineSandbox sb;
    sb.write_game("pkggame", "packaged", "Packaged Game");
    std::ofstream(sb.root.file("afile")) << "a file";
    ProcessResult p = run_process(ProcessSpec{
        .args = {std::string(QBK_SOURCE_DIR) + "/scripts/package", sb.exe, "pkggame", row.output},
        .cwd = sb.root.path});
    std::string packaged = sb.root.file(row.output);
    if (*row.refusal) {
      EXPECT_EQ(p.exit_code, 1);
      EXPECT_EQ(p.err, row.refusal);
      EXPECT_FALSE(fs::is_regular_file(packaged));
    } else {
      EXPECT_EQ(p.exit_code, 0) << p.err;
      EXPECT_EQ(p.err, "");
      ASSERT_TRUE(fs::is_regular_file(packaged));
      EXPECT_GT(fs::file_size(packaged), fs::file_size(sb.exe));
      EXPECT_NE(fs::status(packaged).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
  }
}

// A relative game directory is found from where the user started the
// engine, as in `build/quillbrook mygame` from a source tree.
TEST(EngineProcess, ARelativeGameDirectoryIsTakenFromTheStartingDirectory) {
  EngineSandbox sb;
  sb.write_game("mygame", "fromcwd", "From Cwd");
  std::string log = sb.install + "/logs/fromcwd.log";
  ProcessResult r = run_until_started(sb, sb.spec({"mygame"}), log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(read_file(log), "- [Engine] Game Dir: " + sb.root.path + "/mygame\r\n")) << read_file(log);
}

// A terminal nobody reads: its master side, -1 when none could be opened;
// ptsname gives the side the engine writes to.
int open_unread_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
    close(master);
    return -1;
  }
  return master;
}

// A console that went away (`| head`) or is never read must neither end the
// process nor hold back the log file or the exit.
TEST(EngineProcess, AClosedOrUndrainedConsoleNeitherKillsNorStalls) {
  for (bool close_console : {true, false}) {
    EngineSandbox sb;
    sb.write_game("install/game", "console", "Console");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  200.times { |i| $qbk.log_info('filler line ' + ('x' * 100)) }\nend\n");
    std::string log = sb.install + "/logs/console.log";
    ProcessSpec spec = sb.spec({"game"});
    if (close_console) spec.close_out_when_output = kReady;
    else spec.leave_out_unread = true;
    spec.signal = SIGTERM;
    // Once the ticks are filling the console, not just once start-up ended.
    spec.signal_when_file = log;
    spec.signal_when_file_contains = "filler line";
    spec.signal_delay_ms = 1500;
    spec.timeout_ms = 30000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out) << close_console;
    EXPECT_EQ(r.term_signal, 0) << close_console;
    EXPECT_EQ(r.exit_code, 0) << close_console << "\n" << r.err;
    EXPECT_TRUE(contains(read_file(log), "* [Engine] Logging shutting down")) << close_console;
  }
}

// The game's own output (puts, and $stdout's and $stderr's own writes) to a
// pipe or a terminal nobody reads: the console takes no more after a few
// ticks, the queue fills, and then the rest is dropped rather than waited
// for. The ticks go on and one SIGTERM ends the game in order.
TEST(EngineProcess, AGamesOutputNobodyReadsHoldsBackNeitherTheTicksNorTheQuit) {
  enum class Console { UnreadPipe, UnreadTerminal, UnreadErrorPipe };
  const struct {
    const char* prints;  // prints the line `t` (Ruby)
    Console console;
  } rows[] = {
      {"puts t", Console::UnreadPipe},
      {"puts t", Console::UnreadTerminal},
      {"$stdout.puts t", Console::UnreadPipe},
      {"STDOUT.write(t, \"\\n\")", Console::UnreadPipe},
      {"$stdout.print t, \"\\n\"; $stdout.printf(\"%s\\n\", t); $stdout << t << \"\\n\"", Console::UnreadTerminal},
      {"$stderr.puts t", Console::UnreadErrorPipe},
      {"STDERR.write(t + \"\\n\")", Console::UnreadErrorPipe},
  };
  for (const auto& row : rows) {
    const bool terminal = row.console == Console::UnreadTerminal;
    SCOPED_TRACE(std::string(row.prints) + (terminal ? " (unread terminal)" : " (unread pipe)"));
    int master = -1;
    if (terminal) {
      master = open_unread_terminal();
      ASSERT_GE(master, 0);
    }
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    // Twenty lines a tick: the pipe, then the queue, are full after a few hundred ticks at most.
    sb.root.write("install/game/app/main.rb",
                  std::string("def tick args\n  20.times { |i| t = \"tick #{Kernel.tick_count} line #{i} \" + ('x' * 100); ") +
                      row.prints + " }\n"
                      "  print 'no line break', ' ', Kernel.tick_count\n  p :after_print\n"
                      "  $qbk.log_info('REACHED TICK 300') if Kernel.tick_count == 300\nend\n");
    std::string log = sb.install + "/logs/printer.log";
    ProcessSpec spec = sb.spec({"game"});
    if (terminal) spec.stdout_path = ptsname(master);
    else if (row.console == Console::UnreadPipe) spec.leave_out_unread = true;
    else spec.leave_err_unread = true;
    spec.signal = SIGTERM;
    spec.signal_when_file = log;
    spec.signal_when_file_contains = "REACHED TICK 300";
    spec.signal_delay_ms = 500;
    spec.timeout_ms = 50000;  // generous: the ticks and the quit must come, not come fast
    ProcessResult r = run_process(spec);
    if (master >= 0) close(master);
    EXPECT_TRUE(r.signal_sent) << "the ticks stopped\n" << r.err;
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(read_file(log), "* [Engine] Logging shutting down"));
  }
}

// A reader that comes late (a pager, a busy `| cat`) gets the game's output
// whole up to the console queue's bound: a 200 KB line whole, and the next
// tick's line after it; of a 10 MB line the first megabytes, then the
// notice, then the lines printed once the reader reads.
TEST(EngineProcess, AGamesOutputReadLateArrivesWhole) {
  const struct {
    size_t size;
    bool whole;
  } rows[] = {{200000, true}, {10000000, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  puts 'BIG' + ('y' * " + std::to_string(row.size) +
                      ") if Kernel.tick_count == 3\n"
                      "  $stdout.puts 'NEXT TICK' if Kernel.tick_count == 4 || (" + (row.whole ? "false" : "true") +
                      " && Kernel.tick_count > 4)\n"
                      "  $qbk.log_info('PRINTED') if Kernel.tick_count == 30\nend\n");
    std::string log = sb.install + "/logs/printer.log";
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
    spec.read_out_when_file = log;
    spec.read_out_when_file_contains = "PRINTED";
    spec.signal = SIGTERM;
    spec.signal_when_output = "NEXT TICK\n";
    spec.timeout_ms = 60000;
    ProcessResult r = run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t big = r.out.find("BIG");
    ASSERT_NE(big, std::string::npos) << r.out.substr(0, 300);
    const size_t ys = r.out.find_first_not_of('y', big + 3) - (big + 3);
    if (row.whole) {
      EXPECT_EQ(ys, row.size);
      EXPECT_EQ(r.out.substr(big + 3 + ys), "\nNEXT TICK\n");
    } else {
      EXPECT_GT(ys, size_t{3} << 20);  // most of the queue's 4 MiB
      EXPECT_LT(ys, size_t{5} << 20);
      // Until the reader comes the queue is full, and the next ticks' lines
      // are dropped too (and counted); once it reads, they arrive again.
      const std::string rest = r.out.substr(big + 3 + ys);
      EXPECT_EQ(rest.rfind("\n(", 0), 0u) << rest.substr(0, 300);
      EXPECT_NE(rest.find(" lines of the game's output were not shown here: standard output did not take them in "
                          "time.)\n"),
                std::string::npos)
          << rest.substr(0, 300);
      ASSERT_GE(rest.size(), 10u);
      EXPECT_EQ(rest.substr(rest.size() - 10), "NEXT TICK\n");
    }
  }
}

// The game's output, read: every byte as printed and in order, lines and
// pieces without a line break alike, after what start-up printed.
TEST(EngineProcess, AGamesOutputComesOutAsPrinted) {
  EngineSandbox sb;
  sb.write_game("install/game", "printer", "Printer");
  sb.root.write("install/game/app/main.rb",
                "def tick args\n  return unless Kernel.tick_count == 3\n"
                "  print 'A', 1\n  puts ' B', [:c]\n  p 'd'\n  print \"\\e[1m\\xff\\r\\n\"\n"
                "  puts 'GAME_PRINTED'\nend\n");
  std::string log = sb.install + "/logs/printer.log";
  ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
  spec.signal = SIGTERM;
  spec.signal_when_output = "GAME_PRINTED";
  ProcessResult r = run_process(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Console attached (or allocated)!\nA1 B\nc\n\"d\"\n\x1b[1m\xff\r\nGAME_PRINTED\n");
}

// Standard output or standard error on a file or /dev/null: the reader
// always takes the bytes, so the console queue's bound does not apply and
// everything arrives whole (`quillbrook game > out.txt`): one puts beyond
// the bound, and 20 MB of 1,000-byte lines in one tick.
TEST(EngineProcess, AGamesOutputToAFileArrivesWhole) {
  enum class Target { OutFile, ErrFile, DevNull };
  const int lines = 20000;
  const struct {
    const char* prints;  // Ruby, at tick 3
    std::string expected;  // what the stream holds after "Console attached" (files)
    Target target;
  } rows[] = {
      {"puts 'BIG' + ('y' * 5_000_000)", "BIG" + std::string(5000000, 'y') + "\n", Target::OutFile},
      {"20_000.times { |i| puts format('%06d', i) + ('z' * 993) }", "", Target::OutFile},
      {"$stderr.write('BIG' + ('y' * 5_000_000) + \"\\n\")", "BIG" + std::string(5000000, 'y') + "\n",
       Target::ErrFile},
      {"puts 'BIG' + ('y' * 5_000_000)", "", Target::DevNull},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prints);
    std::string expected = row.expected;
    if (expected.empty())
      for (int i = 0; i < lines; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%06d", i);
        expected += number + std::string(993, 'z') + "\n";
      }
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    sb.root.write("install/game/app/main.rb", std::string("def tick args\n  t = Kernel.tick_count\n  ") + row.prints +
                                                  " if t == 3\n  puts 'NEXT TICK' if t == 4\n  exit if t == 5\nend\n");
    sb.root.write("out.txt", "");
    const std::string out_file = sb.root.file("out.txt");
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
    if (row.target == Target::OutFile) spec.stdout_path = out_file;
    if (row.target == Target::ErrFile) spec.stderr_path = out_file;
    if (row.target == Target::DevNull) spec.stdout_path = "/dev/null";
    spec.timeout_ms = 90000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    const std::string log = read_file(sb.install + "/logs/printer.log");
    EXPECT_TRUE(contains(log, "* [Engine] Logging shutting down"));
    EXPECT_FALSE(contains(log, "were not shown")) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    const std::string got = read_file(out_file);
    if (row.target == Target::OutFile) {
      EXPECT_EQ(got.size(), std::string("Console attached (or allocated)!\n").size() + expected.size() + 10);
      EXPECT_TRUE(got == "Console attached (or allocated)!\n" + expected + "NEXT TICK\n") << got.substr(0, 300);
    } else if (row.target == Target::ErrFile) {
      EXPECT_NE(got.find(expected), std::string::npos) << got.size();
      EXPECT_FALSE(contains(got, "were not shown"));
      EXPECT_EQ(r.out, "Console attached (or allocated)!\nNEXT TICK\n");
    }
  }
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

// The game's numbered 1,000-byte lines that arrived whole on a stream.
long long whole_numbered_lines(const std::string& text, int total) {
  std::vector<bool> seen(static_cast<size_t>(total), false);
  long long whole = 0;
  const std::string fill(990, 'x');
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end - start != 999 || text[start] != 'L' || text.compare(start + 9, 990, fill) != 0) continue;
    const int i = std::atoi(text.substr(start + 1, 7).c_str());
    char head[16];
    std::snprintf(head, sizeof head, "L%07d ", i);
    if (i < 0 || i >= total || seen[static_cast<size_t>(i)] || text.compare(start, 9, head) != 0) continue;
    seen[static_cast<size_t>(i)] = true;
    ++whole;
  }
  return whole;
}

// What the console queue drops at the quit (the grace ran out for a pipe
// read slowly or not at all, or notices queued behind the full queue were
// dropped with it) is counted and said: in the log file, and on standard
// error when it takes it. Every line printed either arrived whole or is
// counted, by a notice on the stream or by the quit's. The same whether the
// game quits by itself or on SIGTERM, for either stream.
TEST(EngineProcess, WhatTheQuitDropsIsCountedInTheLogAndOnStandardError) {
  enum class Reader { Slow, Never };
  const struct {
    const char* label;
    int per_tick;  // 1,000-byte lines per tick
    int ticks;
    bool on_stderr;  // the game prints to $stderr (standard output is read)
    Reader reader;
    bool sigterm;      // else the game quits by itself a second later
    bool stderr_file;  // standard error is a file
  } rows[] = {
      {"3 MB, slow reader, quits by itself", 3000, 1, false, Reader::Slow, false, false},
      {"3 MB, slow reader, SIGTERM", 3000, 1, false, Reader::Slow, true, false},
      {"3 MB, no reader, standard error a file", 3000, 1, false, Reader::Never, false, true},
      {"1 MB a tick, slow reader", 1000, 12, false, Reader::Slow, false, false},
      {"3 MB on standard error, no reader, SIGTERM", 3000, 1, true, Reader::Never, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const int total = row.per_tick * row.ticks;
    const int last = 3 + row.ticks - 1;
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  t = Kernel.tick_count\n  out = " + std::string(row.on_stderr ? "$stderr" : "$stdout") +
                      "\n  if t >= 3 && t <= " + std::to_string(last) + "\n    base = (t - 3) * " +
                      std::to_string(row.per_tick) + "\n    " + std::to_string(row.per_tick) +
                      ".times { |i| out.print(format('L%07d ', base + i) + ('x' * 990) + \"\\n\") }\n  end\n"
                      "  $qbk.log_info('PRINTED') if t == " + std::to_string(last) + "\n" +
                      (row.sigterm ? "" : "  exit if t == " + std::to_string(last + 60) + "\n") + "end\n");
    sb.root.write("err.txt", "");
    const std::string err_file = sb.root.file("err.txt");
    const std::string log_path = sb.install + "/logs/printer.log";
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
    if (row.stderr_file) spec.stderr_path = err_file;
    // A reader that never reads still gets what the pipe held once the engine exits.
    if (row.reader == Reader::Never && row.on_stderr) spec.leave_err_unread = true;
    if (row.reader == Reader::Never && !row.on_stderr) spec.leave_out_unread = true;
    if (row.reader == Reader::Slow) spec.out_read_bytes_per_s = 200 * 1000;
    if (row.sigterm) {
      spec.signal = SIGTERM;
      spec.signal_when_file = log_path;
      spec.signal_when_file_contains = "PRINTED";
    }
    spec.timeout_ms = 90000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    const std::string log = read_file(log_path);
    const std::string stream = row.on_stderr ? "standard error" : "standard output";
    const std::string other = row.on_stderr ? "standard output" : "standard error";
    const std::string quit_sentence =
        " lines of the game's output were not shown on " + stream + ": it did not take them in time.)";
    const long long said_at_quit = notices_count(log, quit_sentence);
    EXPECT_GT(said_at_quit, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_FALSE(contains(log, "were not shown on " + other)) << "counted on the wrong stream";
    const std::string& printed = row.on_stderr ? r.err : r.out;
    const long long whole = whole_numbered_lines(printed, total);
    const long long said_on_stream =
        notices_count(printed, " lines of the game's output were not shown here: " + stream +
                                   " did not take them in time.)\n");
    EXPECT_EQ(whole + said_on_stream + said_at_quit, total)
        << whole << " whole, " << said_on_stream << " said on the stream, " << said_at_quit << " at the quit";
    // Standard output's loss is said on standard error too, when it takes it.
    if (!row.on_stderr) {
      const std::string notice = "(" + std::to_string(said_at_quit) + quit_sentence + "\n";
      const std::string err = row.stderr_file ? read_file(err_file) : r.err;
      EXPECT_TRUE(contains(err, notice)) << err.substr(0, 2000);
    }
  }
}

// Output a stream did not take because its writes failed is counted, all of
// it (what was queued for it, and everything printed after), and the notice
// at the quit says why, in the log file and on standard error: standard
// output on a full file system (its last line cut), on /dev/full (with the
// log's lines, which the log file has), and on a pipe whose reader closed it.
TEST(EngineProcess, OutputLostToAStreamThatFailsIsCountedAndTheNoticeSaysWhy) {
  enum class Target { FullDisk, DevFull, ClosedPipe };
  const struct {
    const char* label;
    Target target;
    const char* why;
  } rows[] = {
      {"/dev/full, log lines too", Target::DevFull, "the disk is full"},
      {"a pipe whose reader closed it", Target::ClosedPipe, "its reader closed it"},
      {"a full file system", Target::FullDisk, "the disk is full"},  // last: it skips where mounting is not allowed
  };
  const int lines = 4000;  // 1,000 bytes each
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    // The lines come once the test says so (for the pipe: once it is closed).
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  t = Kernel.tick_count\n  puts 'FIRST' if t == 3\n"
                  "  if t > 3 && !$done && args.qbk.read_file('go.txt')\n"
                  "    " + std::to_string(lines) + ".times { |i| puts format('L%07d ', i) + ('x' * 990) }\n"
                  "    $done = t\n  end\n  exit if $done && t == $done + 2\nend\n");
    struct SmallDisk {
      std::string path;
      bool mounted = false;
      ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
      }
    } disk{sb.root.file("small")};
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", row.target == Target::DevFull ? "true" : "false"});
    spec.timeout_ms = 90000;
    const std::string out_file = disk.path + "/out.txt";
    if (row.target == Target::FullDisk) {
      ASSERT_EQ(mkdir(disk.path.c_str(), 0755), 0);
      disk.mounted = mount("tmpfs", disk.path.c_str(), "tmpfs", 0, "size=1m") == 0;
      if (!disk.mounted) GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
      sb.root.write("small/out.txt", "");
      spec.stdout_path = out_file;
    }
    if (row.target == Target::DevFull) spec.stdout_path = "/dev/full";
    if (row.target == Target::ClosedPipe) {
      spec.signal_when_output = "FIRST";
      spec.close_out_when_output = "FIRST";
      spec.action = [&sb] { sb.root.write("install/game/go.txt", "go"); };
    } else {
      sb.root.write("install/game/go.txt", "go");
    }
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    // Every line printed ("Console attached (or allocated)!", "FIRST" and the
    // numbered ones) arrived with its line end or is counted.
    const long long printed = lines + 2;
    const std::string arrived = row.target == Target::FullDisk ? read_file(out_file) : r.out;
    const long long whole = std::count(arrived.begin(), arrived.end(), '\n');
    const std::string sentence = " lines of the game's output were not shown on standard output: " +
                                 std::string(row.why) + ".)";
    const std::string log = read_file(sb.install + "/logs/printer.log");
    const long long counted = notices_count(log, sentence);
    if (row.target == Target::ClosedPipe) {
      // What the pipe held when its reader closed it is lost uncounted: at
      // most its 64 KiB.
      EXPECT_LE(whole + counted, printed) << whole << " arrived, " << counted << " counted";
      EXPECT_GE(whole + counted, printed - 66) << whole << " arrived, " << counted << " counted";
    } else {
      EXPECT_EQ(whole + counted, printed) << whole << " arrived, " << counted << " counted";
    }
    if (row.target == Target::FullDisk) {
      EXPECT_GT(whole, 100);  // the disk took some, then cut a line
      EXPECT_NE(arrived.back(), '\n');
    }
    if (row.target == Target::DevFull) {
      EXPECT_EQ(whole, 0);
      EXPECT_GT(notices_count(log, " log lines were not shown on standard output: the disk is full. The log file "
                                   "'logs/printer.log' has them.)"),
                0)
          << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
    EXPECT_TRUE(contains(r.err, "(" + std::to_string(counted) + sentence + "\n")) << r.err.substr(0, 2000);
    EXPECT_FALSE(contains(log, "did not take them in time")) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
}

// Standard output on a slow disk (each write waits 20 ms for every 64 KiB)
// while a tick prints 12 or 20 MB: the first interrupt asks for the quit,
// which the tick's output holds up; the second ends the process at once with
// 128 + the signal number and says so in the log file and on standard error,
// the output still queued left unwritten. (The engine used to wait for the
// output there: after 12 MB its own quit then destroyed the output's running
// thread, SIGABRT; after 20 MB the alarm ended it, SIGALRM.)
TEST(EngineProcess, ASecondInterruptEndsTheProcessWhileItsOutputWaitsForASlowDisk) {
  const struct {
    int sig;
    int lines;  // of 1,000 bytes, printed in one tick
  } rows[] = {{SIGTERM, 12000}, {SIGINT, 20000}};
  for (const auto& row : rows) {
    const int sig = row.sig;
    SCOPED_TRACE(sig);
    EngineSandbox sb;
    sb.write_game("install/game", "slowout", "Slow Out");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  return unless Kernel.tick_count == 3\n  $stderr.puts 'PRINTING'\n  " +
                      std::to_string(row.lines) + ".times { |i| puts format('%06d', i) + ('s' * 993) }\nend\n");
    sb.root.write("out.txt", "");
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
    spec.stdout_path = sb.root.file("out.txt");
    spec.out_write_ms_per_64k = 20;
    spec.signal = sig;
    spec.signal_when_output = "PRINTING";
    spec.signal_delay_ms = 500;
    spec.signal_again_after_ms = 1000;
    spec.timeout_ms = 90000;
    ProcessResult r = run_process(spec);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err.substr(0, 2000);
    const std::string said = "Second interrupt (signal " + std::to_string(sig) + "): ending at once.";
    EXPECT_TRUE(contains(read_file(sb.install + "/logs/slowout.log"), said));
    EXPECT_TRUE(contains(r.err, said)) << r.err.substr(0, 2000);
    // The disk takes it all in more than three seconds; the end came long before.
    EXPECT_LT(read_file(sb.root.file("out.txt")).size(), size_t{1000} * static_cast<size_t>(row.lines));
  }
}

// Every write to descriptors 1 and 2 goes through the console queue,
// whatever IO object makes it: a write on a new IO for descriptor 1 (or 2)
// lands after every line queued before it, on a line of its own.
TEST(EngineProcess, EveryIOOnTheStandardDescriptorsKeepsTheOrder) {
  const struct {
    const char* before;  // prints line `l` (Ruby)
    const char* direct;  // then writes "DIRECT\n", each piece from a new IO
    bool on_stderr;
  } rows[] = {
      {"puts l", "IO.new(1, 'w').write('DI'); IO.new(1, 'w').syswrite(\"RECT\\n\")", false},
      {"$stdout.write(l, \"\\n\")",
       "io = IO.new(1, 'w'); io.print 'DI'; io << 'R'; io.printf('%s', 'E'); $stdout = IO.new(1, 'w'); "
       "$stdout.puts 'CT'; $stdout = STDOUT",
       false},
      {"STDERR.print l, \"\\n\"", "IO.new(2, 'w').write('DI'); IO.new(2, 'w').syswrite(\"RECT\\n\")",
       true},
  };
  const int lines = 5000;  // 1 MB: far more than a pipe holds, so the queue still has them
  for (const auto& row : rows) {
    SCOPED_TRACE(row.direct);
    EngineSandbox sb;
    sb.write_game("install/game", "printer", "Printer");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  t = Kernel.tick_count\n  if t == 3\n    " + std::to_string(lines) +
                      ".times { |i| l = format('%05d', i) + ('w' * 194); " + row.before + " }\n    " + row.direct +
                      "\n  end\n"
                      "  if t == 4\n    begin\n      IO.new(1, 'r').write('x')\n    rescue IOError => e\n"
                      "      puts \"REFUSED #{e.class}\"\n    end\n    r, w = IO.pipe\n    w.write('pipe')\n"
                      "    w.close\n    puts \"OTHER #{r.read}\"\n  end\n  exit if t == 5\nend\n");
    ProcessSpec spec = sb.spec({"game", "--set", "log.stdout", "false"});
    spec.timeout_ms = 90000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    std::string block;
    for (int i = 0; i < lines; ++i) {
      char number[8];
      std::snprintf(number, sizeof number, "%05d", i);
      block += number + std::string(194, 'w') + "\n";
    }
    block += "DIRECT\n";
    if (row.on_stderr) {
      EXPECT_EQ(r.out, "Console attached (or allocated)!\nREFUSED IOError\nOTHER pipe\n");
      EXPECT_NE(r.err.find(block), std::string::npos) << r.err.substr(0, 300);
    } else {
      EXPECT_EQ(r.out.size(), block.size() + 60);
      EXPECT_TRUE(r.out == "Console attached (or allocated)!\n" + block + "REFUSED IOError\nOTHER pipe\n")
          << "DIRECT at " << r.out.find("DIRECT") << " of " << r.out.size();
    }
  }
}

// Started with some of its standard descriptors closed (`quillbrook game
// >&-`), the engine opens them on /dev/null before anything else can take
// them: the log file is not written twice through descriptor 1, and the game
// runs and quits as usual.
TEST(EngineProcess, ClosedStandardDescriptorsAreNotTakenByWhatTheEngineOpens) {
  const std::vector<std::vector<int>> rows = {{1}, {0, 1, 2}, {1, 2}};
  for (const std::vector<int>& closed : rows) {
    std::string label;
    for (int fd : closed) label += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + label);
    EngineSandbox sb;
    sb.write_game("install/game", "closedout", "Closed Out");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  puts 'printed by the game'\n  $qbk.log_info(\"logged at #{Kernel.tick_count}\")\n"
                  "  $qbk.log_info('REACHED TICK 120') if Kernel.tick_count == 120\nend\n");
    std::string log = sb.install + "/logs/closedout.log";
    ProcessSpec spec = sb.spec({"game"});
    spec.closed_fds = closed;
    spec.signal = SIGTERM;
    spec.signal_when_file = log;
    spec.signal_when_file_contains = "REACHED TICK 120";
    spec.timeout_ms = 60000;
    ProcessResult r = run_process(spec);
    EXPECT_TRUE(r.signal_sent) << r.err;
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "* [Engine] Logging shutting down"));
    // Each line once, with its line end: nothing else wrote into the file.
    size_t count = 0;
    for (const std::string& line : lines_of(text)) count += line == "- [Engine] logged at 60" ? 1 : 0;
    EXPECT_EQ(count, 1u) << text.substr(0, 2000);
    EXPECT_FALSE(contains(text, "printed by the game")) << text.substr(0, 2000);
    EXPECT_EQ(r.out, "");
  }
}

// Standard output on a terminal nobody reads (one stopped with Ctrl-S):
// the terminal takes bytes only while it has room and a larger write waits
// for a reader, which would hold the log writer and with it the quit. After
// SIGTERM the engine still ends in order, the log file written to its end.
TEST(EngineProcess, AnUnreadTerminalDoesNotStopTheQuit) {
  int terminal = open_unread_terminal();
  ASSERT_GE(terminal, 0);
  EngineSandbox sb;
  sb.write_game("install/game", "console", "Console");
  // Logs far more than a terminal holds, then says so on standard error.
  sb.root.write("install/game/app/main.rb",
                "def tick args\n  200.times { |i| $qbk.log_info('filler line ' + ('x' * 100)) }\n"
                "  $stderr.puts 'FILLED' if Kernel.tick_count == 30\nend\n");
  ProcessSpec spec = sb.spec({"game"});
  spec.stdout_path = ptsname(terminal);
  spec.signal = SIGTERM;
  spec.signal_when_output = "FILLED";
  spec.signal_delay_ms = 500;
  spec.timeout_ms = 60000;  // generous: the quit must come, not come fast
  ProcessResult r = run_process(spec);
  close(terminal);
  EXPECT_TRUE(r.signal_sent) << r.err;
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(read_file(sb.install + "/logs/console.log"), "* [Engine] Logging shutting down"));
}

// A tick that never returns: the first interrupt cannot be acted on, the
// second ends the process at once, with the log written.
TEST(EngineProcess, ASecondInterruptEndsAStuckGameAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    EngineSandbox sb;
    sb.write_game("install/game", "stuck", "Stuck");
    sb.root.write("install/game/app/main.rb",
                  "def tick args\n  $qbk.log_info('stuck now')\n  puts 'stuck now'\n  $stdout.flush\n  loop { }\nend\n");
    std::string log = sb.install + "/logs/stuck.log";
    ProcessSpec spec = sb.spec({"game"});
    spec.signal = sig;
    // Once the tick is stuck: on a loaded machine the first tick may come
    // long after start-up ended, and an interrupt before it may let the
    // engine quit before it is ever stuck.
    spec.signal_when_output = "stuck now";
    spec.signal_delay_ms = 1000;
    spec.signal_again_after_ms = 500;
    spec.timeout_ms = 20000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out) << sig;
    EXPECT_EQ(r.exit_code, 128 + sig) << sig << "\n" << r.err;
    std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "Second interrupt (signal " + std::to_string(sig) + "): ending at once.")) << text;
  }
}

// The framework's own work around the tick fails on every step: the quit
// still arrives, and the failure is not reported sixty times a second.
TEST(EngineProcess, QuitArrivesWhenTheFrameworkFailsEveryTick) {
  const char* games[] = {
      "def tick args\n  args.outputs = nil\nend\n",
      "class Array\n  def each\n    raise 'each is broken'\n  end\nend\ndef tick args\nend\n",
  };
  for (const char* game : games) {
    EngineSandbox sb;
    sb.write_game("install/game", "broken", "Broken");
    sb.root.write("install/game/app/main.rb", game);
    std::string log = sb.install + "/logs/broken.log";
    ProcessSpec spec = sb.spec({"game"});
    spec.signal = SIGTERM;
    // Two seconds after the first failing tick was reported (a loaded
    // machine may take that long just to reach it after start-up).
    spec.signal_when_file = log;
    spec.signal_when_file_contains = "Game state and exception will be written";
    spec.signal_delay_ms = 2000;
    spec.timeout_ms = 20000;
    ProcessResult r = run_process(spec);
    EXPECT_FALSE(r.timed_out) << game;
    EXPECT_EQ(r.exit_code, 0) << game << r.err;
    std::string text = read_file(log);
    size_t reports = 0;
    for (const std::string& line : lines_of(text)) {
      if (contains(line, "* EXCEPTION:") || contains(line, "Ruby exception in")) ++reports;
    }
    EXPECT_GE(reports, 1u) << game << text;
    EXPECT_LE(reports, 3u) << game << text;
    EXPECT_TRUE(contains(text, "* [Engine] Logging shutting down")) << game;
  }
}

// One interrupt is enough however the engine was started: also as a shell's
// background job (the signal ignored at start, so SDL installs no handler of
// its own) and with SDL's signal handlers turned off by its hint.
TEST(EngineProcess, SignalEndsInAnOrderlyShutdown) {
  const struct {
    int sig;
    bool ignored_at_start;
    bool sdl_handlers_off;
  } cases[] = {
      {SIGTERM, false, false}, {SIGINT, false, false}, {SIGTERM, true, false},
      {SIGINT, true, false},   {SIGTERM, false, true}, {SIGINT, false, true},
  };
  for (const auto& c : cases) {
    const int sig = c.sig;
    const std::string label = std::to_string(sig) + (c.ignored_at_start ? " ignored at start" : "") +
                              (c.sdl_handlers_off ? " SDL handlers off" : "");
    EngineSandbox sb;
    sb.write_game("install/game", "stopme", "Stop Me");
    std::string log = sb.install + "/logs/stopme.log";
    ProcessSpec spec = sb.spec({"game"});
    if (c.ignored_at_start) spec.ignored_signals = {sig};
    if (c.sdl_handlers_off) spec.env["SDL_NO_SIGNAL_HANDLERS"] = "1";
    ProcessResult r = run_until_started(sb, spec, log, sig);
    ASSERT_TRUE(r.signal_sent) << label;
    EXPECT_FALSE(r.timed_out) << label;
    EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.err;

    std::vector<std::string> lines = lines_of(read_file(log));
    const std::vector<std::string> expected = {
        "? [Engine] Shutdown: runtime quit",      "? [Engine] Shutdown: HTTP client",
        "? [Engine] Shutdown: runtime quit!",     "? [Engine] Shutdown: audio",
        "? [Engine] Shutdown: render context",    "? [Engine] Shutdown: HTTP server",
        "? [Engine] Shutdown: game controllers",  "? [Engine] Shutdown: janitor",
        "? [Engine] Shutdown: message buffers",   "? [Engine] Shutdown: console variables",
        "* [Engine] Logging shutting down",
    };
    ASSERT_GE(lines.size(), expected.size()) << label;
    std::vector<std::string> tail(lines.end() - expected.size(), lines.end());
    EXPECT_EQ(tail, expected) << label;
  }
}

TEST(EngineProcess, ALongCommandLineIsCutForRuby) {
  EngineSandbox sb;
  sb.write_game("install/game", "longline", "Long Line");
  std::string big(600, 'x');
  std::string log = sb.install + "/logs/longline.log";
  ProcessResult r = run_until_started(sb, sb.spec({"game", "--label", big, "--label", big + "y"}), log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "will not be sent over: " + big + "."));
  EXPECT_TRUE(contains(r.err, "WARNING: ARGV is too long. The following argument will not be sent over: " + big +
                                  "y."))
      << r.err;
}

// A game that rewrites 1,000 files every tick ends promptly on SIGTERM (the
// quit waits for one disk sync per name, not one per write), and every write
// a tick finished is in place under its name, with none of the engine's
// hidden files left beside them.
TEST(EngineProcess, SigtermEndsAGameWritingAThousandFilesATick) {
  EngineSandbox sb;
  sb.write_game("install/game", "writer", "Writer");
  sb.root.write("install/game/app/main.rb",
                "def tick args\n"
                "  t = Kernel.tick_count\n"
                "  1000.times { |i| args.qbk.write_file(\"autosave/f#{i}.txt\", \"tick #{t}\") or raise 'failed' }\n"
                "  puts \"done #{t}\"\n  $stdout.flush\nend\n");
  ProcessSpec spec = sb.spec({"game"});
  spec.signal = SIGTERM;
  spec.signal_when_output = "done 5";
  spec.timeout_ms = 120000;  // generous: the quit must come, not come fast
  ProcessResult r = run_process(spec);
  EXPECT_TRUE(r.signal_sent) << r.err;
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int last = -1;
  for (const std::string& line : lines_of(r.out))
    if (line.rfind("done ", 0) == 0) last = std::stoi(line.substr(5));
  ASSERT_GE(last, 5) << r.out;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = read_file(sb.install + "/game/autosave/f" + std::to_string(i) + ".txt");
    ASSERT_EQ(text.rfind("tick ", 0), 0u) << "f" << i << ": " << text;
    EXPECT_GE(std::stoi(text.substr(5)), last) << "f" << i;
  }
  for (const std::string& f : sb.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

}  // namespace
