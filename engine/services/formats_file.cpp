// The data formats read files with the virtual file system's whole-file read.
#include "engine/services/formats_file.h"

#include "engine/core/vfs.h"

char* formats_read_file(const char* path, size_t* length) {
  if (length) *length = 0;
  if (!path || !PHYSFS_isInit()) return nullptr;
  return vfs_read_file(path, length);
}

void formats_free_file(char* buffer) { vfs_free(buffer); }
