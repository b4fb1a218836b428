// Process entry: makes sure the standard descriptors are open, then hands the
// command line to the engine.
#include "engine/app/engine.h"
#include "engine/platform/console.h"

int main(int argc, char** argv) {
  console_open_closed_standard_streams();
  return engine_main(argc, argv);
}
