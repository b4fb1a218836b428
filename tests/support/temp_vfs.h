// The virtual file system over a temporary directory for one test: PhysicsFS
// is initialised (with the engine's allocator record), the directory is
// mounted for reading and set as the write directory; all of it is shut down
// and removed at the end.
#pragma once
#include "tests/support/temp_dir.h"

#include <string>

struct TempVfs {
  TempVfs();
  ~TempVfs();
  TempVfs(const TempVfs&) = delete;
  TempVfs& operator=(const TempVfs&) = delete;

  // True when PhysicsFS came up with the directory mounted and writable.
  bool ok = false;
  // PhysicsFS's text for the first failure, "" when ok.
  std::string error;
  TempDir dir;
};
