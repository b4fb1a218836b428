// Process entry: hands the command line to the engine.
#include "engine/app/engine.h"

int main(int argc, char** argv) { return engine_main(argc, argv); }
