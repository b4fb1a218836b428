// Reads a whole file through PhysicsFS (the virtual file system).
#include "engine/services/formats_file.h"

#include <SDL.h>
#include <physfs.h>

char* formats_read_file(const char* path, size_t* length) {
  if (length) *length = 0;
  if (!path || !PHYSFS_isInit()) return nullptr;
  PHYSFS_Stat st;
  if (!PHYSFS_stat(path, &st) || st.filesize < 0) return nullptr;
  size_t size = static_cast<size_t>(st.filesize);
  char* buffer = static_cast<char*>(SDL_malloc(size + 1));
  if (!buffer) return nullptr;
  PHYSFS_File* f = PHYSFS_openRead(path);
  if (!f) {
    SDL_free(buffer);
    return nullptr;
  }
  PHYSFS_sint64 got = PHYSFS_readBytes(f, buffer, size);
  PHYSFS_close(f);
  if (got < 0 || static_cast<size_t>(got) != size) {
    SDL_free(buffer);
    return nullptr;
  }
  buffer[size] = '\0';
  if (length) *length = size;
  return buffer;
}

void formats_free_file(char* buffer) { SDL_free(buffer); }
