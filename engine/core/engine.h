// The engine process: entry, start-up in its fixed order, and the fatal path.
#pragma once

int engine_main(int argc, char** argv);

extern char* engine_argv0;
extern char* engine_joined_argv;
extern char* engine_game_dir;
extern char* engine_root_dir;
