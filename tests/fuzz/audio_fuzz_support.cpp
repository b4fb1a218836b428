// What the audio decoders need from the engine, for the fuzz target: the
// error log goes nowhere and the virtual file system holds no files.
#include <cstdarg>

#include "engine/core/log.h"
#include "engine/core/vfs.h"

void log_errorf(const char*, const char*, ...) {}
void log_message(const char*, LogLevel, const char*) {}
void log_messagef(const char*, LogLevel, const char*, ...) {}
int64_t vfs_file_size(const char*) { return -1; }
SDL_RWops* vfs_rwops_open(const char*) { return nullptr; }
char* vfs_read_file(const char*, size_t* length) {
  if (length) *length = 0;
  return nullptr;
}
void vfs_free(void*) {}
