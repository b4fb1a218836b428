// Reading archive files for PhysicsFS through a buffer. PhysicsFS's own
// file access makes one system call for every field it reads, so taking in
// an archive's index costs some twenty calls per entry (a second per mount of
// an archive of 20,000 files); read through this module, the index comes in
// pieces of 16 KB. Each reader (and each duplicate PhysicsFS makes for an
// open file) has its own descriptor and buffer, and reads with pread, so
// readers on different threads never meet. The file is taken as it is when
// opened: an archive does not change while it is mounted.
#pragma once
#include <physfs.h>

// A reader over the file at `path` (native spelling), at position 0; null
// with PhysicsFS's error code set when the file cannot be opened.
PHYSFS_Io* archive_io_open(const char* path);

// As PHYSFS_mount, but an archive file is read through archive_io_open. A
// native directory, or a path that cannot be looked at, is handed to
// PHYSFS_mount itself; a name already in the search path is left as it is
// (true), as PHYSFS_mount does. False with PhysicsFS's error code.
bool archive_io_mount(const char* real, const char* mount_point, int append);
