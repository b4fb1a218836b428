// File access: whole files and lines read through the virtual file system
// (PhysicsFS), files written or appended on the native file system, a
// read-only SDL_RWops over a virtual file, and the allocator record that
// routes PhysicsFS's allocations through SDL's allocator.
// Buffers returned here are allocated with SDL's allocator; free them with
// vfs_free (or vfs_free_lines for line arrays).
#pragma once
#include <SDL.h>
#include <physfs.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// No init or deinit; SDL's malloc, realloc and free.
extern const PHYSFS_Allocator vfs_physfs_allocator;

void vfs_free(void* p);

// The whole file plus a NUL (the length excludes it); null and length 0 on failure.
char* vfs_read_file(const char* path, size_t* out_length);
// The file split at LF, CR LF and lone CR; element 0 owns the text; the array
// ends with a null pointer. Null on failure.
char** vfs_read_lines(const char* path, size_t* out_count);
void vfs_free_lines(char** lines);
int64_t vfs_file_size(const char* path);
bool vfs_exists(const char* path);
SDL_RWops* vfs_rwops_open(const char* path);

// Writes (mode 0), appends (mode 1) or creates only as a new file (mode 2,
// refused when it exists) `directory`/`name` on the native file system,
// creating each missing directory. `name` is relative: one that is
// absolute, has ".." as a component or holds '\\' or a NUL byte is refused, and
// so is one whose way passes through a symbolic link (the write never leaves
// the directory). A write (mode 0) goes to a hidden temporary file beside the
// target, is flushed to the disk and then renamed over it: when it fails, the
// previous file is left as it was and the temporary file is removed.
bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length);
