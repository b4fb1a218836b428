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

#include "engine/core/vfs_disk.h"

// No init or deinit; SDL's malloc, realloc and free.
extern const PHYSFS_Allocator vfs_physfs_allocator;

void vfs_free(void* p);

// The engine's temporary files (those of whole-file writes, below) are no
// part of the virtual tree: the readers here do not see them.

// The whole file plus a NUL (the length excludes it); null and length 0 on failure.
char* vfs_read_file(const char* path, size_t* out_length);
// The file split at LF, CR LF and lone CR; element 0 owns the text; the array
// ends with a null pointer. Null on failure.
char** vfs_read_lines(const char* path, size_t* out_count);
void vfs_free_lines(char** lines);
int64_t vfs_file_size(const char* path);
bool vfs_exists(const char* path);
SDL_RWops* vfs_rwops_open(const char* path);
// The rest of a stream, from where it stands to its end, plus a NUL (the
// length excludes it): its size is only where the buffer starts, so a file
// that grows or shrinks meanwhile is read to its actual end. Null on a read
// error or without memory.
char* vfs_rwops_read_rest(SDL_RWops* rw, size_t* out_length);

// Writes (mode 0), appends (mode 1) or creates only as a new file (mode 2,
// refused when it exists) `directory`/`name` on the native file system,
// creating each missing directory. `name` is relative: one that is absolute,
// has ".." as a component or holds '\\' or a NUL byte is refused, and so is one
// whose way passes through a symbolic link (the write never leaves the
// directory) and one with a component named like the engine's temporary files
// (below). A write
// (mode 0) goes to a hidden temporary file beside the target (".<name>.<8 hex
// digits>.tmp") and is renamed over it once complete: when the write fails (a
// full disk, a file size limit) the previous file is left as it was and the
// temporary file is removed, and a process that dies meanwhile leaves the
// previous file. An append (mode 1) or a new file (mode 2) that fails partway
// is cut back to what it was (a new file removed): a write that returns false
// leaves the file as it was (but for a write in place, below). A write that returns true has its
// new content in place under its name, for every reader in this process and
// others, and holds no descriptor; putting it on the disk, and freeing the
// content it replaced, is the engine's disk work after it (vfs_disk.h), which
// also removes the temporary files that interrupted writes left in its
// folder (a write without a worker: those of its name). A write that finds
// the disk full lets go of what the engine holds there and is tried again,
// and may wait (bounded) for the engine's own disk work to let go of more
// (vfs_disk.h). A file the process may not write is refused; where a
// replacement cannot take the file's place (the directory is not writable,
// the file's owner could not be kept, the rename is refused) a file that may
// be written is written in place, with a warning.
bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length);

// True for a name made like the engine's temporary files (the last component
// of a path for vfs_path_is_temporary).
bool vfs_is_temporary_name(std::string_view component);
bool vfs_path_is_temporary(const char* path);

// The folder of `name` below `directory`, open, reached as the writes reach
// it (never through a symbolic link) but never created; -1 with errno.
int vfs_open_folder_below(const char* directory, std::string_view name);

// Deletes the file or empty directory `name` below `directory`, walking it as
// the writes do (never through a symbolic link; a link itself is refused with
// ELOOP). The engine's temporary files are not there (ENOENT), and a
// directory that holds nothing else is empty: the ones no write holds go
// with it, and so do its symbolic links when nothing but those is left (the
// links only, never what they point to). False with errno on failure;
// EINVAL for a name the writes would refuse.
bool vfs_delete_below(const char* directory, std::string_view name);
