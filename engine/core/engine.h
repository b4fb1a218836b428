// The engine process: entry, start-up in its fixed order, and the fatal path.
#pragma once

int engine_main(int argc, char** argv);
