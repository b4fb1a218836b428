// The fuzz targets read no files: file reads always fail here.
#include "engine/services/formats_file.h"

char* formats_read_file(const char*, size_t* length) {
  if (length) *length = 0;
  return nullptr;
}

void formats_free_file(char*) {}
