// Ruby harness with the data-format natives: a bare FFI::Misc class carrying
// the parse natives (instance in $misc) and the Zlib class; optionally a
// temporary directory mounted into the virtual file system.
#pragma once
#include <mruby.h>

#include <memory>

#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"

struct FormatsRuby : RubyHarness {
  FormatsRuby();
};

// Initialises PhysicsFS with a fresh temporary directory mounted at the root
// of the search path; deinitialises it at the end of the scope.
struct MountedTempDir {
  MountedTempDir();
  ~MountedTempDir();
  TempDir dir;
};
