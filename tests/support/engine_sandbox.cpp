/*
 * This builds a private engine installation under a temporary root for end-to-end tests. It copies
 * the built executable and its font, writes minimal games, and produces process specs that run the
 * copy headless with the sandbox's own home and data directories. QBK_EXECUTABLE and
 * QBK_BINARY_DIR come from the build.
 */
#include "tests/support/engine_sandbox.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

EngineSandbox::EngineSandbox() {
  install = root.path + "/install";
  exe = install + "/quillbrook";
  home = root.path + "/home";
  data = root.path + "/data";
  fs::create_directories(install);
  fs::create_directories(home);
  fs::create_directories(data);
  // With the default copy options, copy_file throws if the file exists or the copy fails, so a
  // broken sandbox stops the test at construction.
  fs::copy_file(QBK_EXECUTABLE, exe);
  // Owner read, write and execute bits are added in case the copy did not keep the execute bit.
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  // The default font the build places beside the executable.
  fs::copy_file(std::string(QBK_BINARY_DIR) + "/font.ttf", install + "/font.ttf");
}

void EngineSandbox::write_game(const std::string& dir, const std::string& gameid, const std::string& title,
                               const std::string& extra_metadata) const {
  root.write(dir + "/metadata/game_metadata.txt",
             "devid=testdev\ndevtitle=Test Developer\ngameid=" + gameid + "\ngametitle=" + title +
                 "\nversion=0.1\n" + extra_metadata);
  // An empty tick is enough for the engine to load the game.
  root.write(dir + "/app/main.rb", "def tick args\nend\n");
}

ProcessSpec EngineSandbox::spec(const std::vector<std::string>& args) const {
  ProcessSpec s;
  // The executable path becomes argv[0], ahead of the caller's arguments.
  s.args.push_back(exe);
  s.args.insert(s.args.end(), args.begin(), args.end());
  s.env = {
      {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"},   {"SDL_RENDER_DRIVER", "software"},
      {"ALSOFT_DRIVERS", "null"},   {"HOME", home},                  {"XDG_DATA_HOME", data},
      {"ASAN_OPTIONS", "detect_leaks=1"},
  };
  // Removing these keeps the engine from reaching a real display or reading the user's
  // configuration.
  s.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "QBK_PACING_TRACE"};
  s.cwd = root.path;
  return s;
}

ProcessResult EngineSandbox::run(const std::vector<std::string>& args, int timeout_ms) const {
  ProcessSpec s = spec(args);
  s.timeout_ms = timeout_ms;
  return run_process(s);
}

std::vector<std::string> EngineSandbox::files() const {
  std::vector<std::string> out;
  // The result includes the install tree, so it lists the executable and font too. Sorting makes
  // comparisons stable.
  for (const auto& e : fs::recursive_directory_iterator(root.path)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root.path).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
