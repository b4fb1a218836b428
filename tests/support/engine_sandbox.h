// A private installation of the engine for end-to-end tests: a temporary
// directory holding a copy of the built executable and its default font (outside production the
// write directory is the installation directory, so tests must not share
// one), a home and a data directory, and helpers to write small games and run
// the engine headless on them.
#pragma once
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

struct EngineSandbox {
  EngineSandbox();

  // Writes a game directory (relative to the sandbox root) with
  // metadata/game_metadata.txt naming `gameid` and `title`, any extra
  // metadata lines, and app/main.rb.
  void write_game(const std::string& dir, const std::string& gameid, const std::string& title,
                  const std::string& extra_metadata = "") const;

  // A spec that runs the installed executable with `args` from the sandbox
  // root, on SDL's dummy drivers with the sandbox's HOME and XDG_DATA_HOME.
  ProcessSpec spec(const std::vector<std::string>& args) const;
  ProcessResult run(const std::vector<std::string>& args, int timeout_ms = 30000) const;

  // Every file below the sandbox root, relative to it, sorted.
  std::vector<std::string> files() const;

  TempDir root;
  std::string install;  // root/install, holding the executable
  std::string exe;      // install/quillbrook
  std::string home;     // root/home
  std::string data;     // root/data (XDG_DATA_HOME)
};
