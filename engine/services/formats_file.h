// Whole-file reads for the data-format natives (the XML and JSON file forms),
// through the engine's virtual file system.
#pragma once

#include <cstddef>

// The whole file plus a terminating NUL (the length excludes it), or null
// with *length 0 when it cannot be read. Free with formats_free_file.
char* formats_read_file(const char* path, size_t* length);
void formats_free_file(char* buffer);
