/*
 * Answers a version query among the arguments after the first by printing the version and
 * returning 0; any other command line returns 1.
 */
#include "engine/core/engine.h"

#include <cstdio>
#include <cstring>

int engine_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Dashes are skipped, so "--version" also matches.
    const char* a = argv[i];
    while (*a == '-') ++a;
    if (std::strcmp(a, "version") == 0) {
      std::printf("6.12\n");
      return 0;
    }
  }
  std::fprintf(stderr, "quillbrook: start-up is not built yet\n");
  return 1;
}

char* engine_argv0 = nullptr;
char* engine_joined_argv = nullptr;
char* engine_game_dir = nullptr;
char* engine_root_dir = nullptr;
