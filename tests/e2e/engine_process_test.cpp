// The real executable run as a subprocess from a private installation: the
// version switch, command-line errors, the set switch and cvars files, where
// production mode puts things, a packaged game, failures at different steps
// of start-up, and an orderly shutdown on SIGTERM or SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSwitchFirst =
    "The game directory must be provided as the first argument to ./quillbrook if you want to use switches.";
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
    EXPECT_TRUE(contains(r.err, std::string("\n\nStartup failure!:\n") + kSwitchFirst + "\n\n")) << r.err;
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

TEST(EngineProcess, SignalEndsInAnOrderlyShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    EngineSandbox sb;
    sb.write_game("install/game", "stopme", "Stop Me");
    std::string log = sb.install + "/logs/stopme.log";
    ProcessResult r = run_until_started(sb, sb.spec({"game"}), log, sig);
    ASSERT_TRUE(r.signal_sent) << sig;
    EXPECT_EQ(r.exit_code, 0) << sig << "\n" << r.err;
    EXPECT_FALSE(r.timed_out);

    std::vector<std::string> lines = lines_of(read_file(log));
    const std::vector<std::string> expected = {
        "? [Engine] Shutdown: runtime quit",      "? [Engine] Shutdown: HTTP client",
        "? [Engine] Shutdown: runtime quit!",     "? [Engine] Shutdown: audio",
        "? [Engine] Shutdown: render context",    "? [Engine] Shutdown: HTTP server",
        "? [Engine] Shutdown: game controllers",  "? [Engine] Shutdown: janitor",
        "? [Engine] Shutdown: message buffers",   "? [Engine] Shutdown: console variables",
        "* [Engine] Logging shutting down",
    };
    ASSERT_GE(lines.size(), expected.size()) << sig;
    std::vector<std::string> tail(lines.end() - expected.size(), lines.end());
    EXPECT_EQ(tail, expected) << sig;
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

}  // namespace
