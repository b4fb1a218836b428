/*
 * Brings PhysicsFS up over a fresh TempDir: allocator, init, mount, then write directory. The
 * first failing step stores its reason in error and leaves ok false. The destructor shuts
 * PhysicsFS down before the dir member removes the directory.
 */
#include "tests/support/temp_vfs.h"

#include "engine/core/vfs.h"

#include <physfs.h>

static std::string last_error() {
  const char* text = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
  return text ? text : "unknown error";
}

TempVfs::TempVfs() {
  // PhysicsFS accepts an allocator only while it is not initialised.
  if (PHYSFS_isInit()) PHYSFS_deinit();  // left over by an earlier test in this process
  if (!PHYSFS_setAllocator(&vfs_physfs_allocator)) {
    error = "setAllocator: " + last_error();
    return;
  }
  if (!PHYSFS_init(nullptr)) {
    error = "init: " + last_error();
    return;
  }
  if (!PHYSFS_mount(dir.path.c_str(), nullptr, 0)) {
    error = "mount: " + last_error();
    return;
  }
  if (!PHYSFS_setWriteDir(dir.path.c_str())) {
    error = "setWriteDir: " + last_error();
    return;
  }
  ok = true;
}

TempVfs::~TempVfs() {
  if (PHYSFS_isInit()) PHYSFS_deinit();
}
