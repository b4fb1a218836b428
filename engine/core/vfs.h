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

// Writes (mode 0), appends (mode 1) or creates only as a new file (mode 2,
// refused when it exists) `directory`/`name` on the native file system,
// creating each missing directory. `name` is relative: one that is
// absolute, has ".." as a component or holds '\\' or a NUL byte is refused, and
// so is one whose way passes through a symbolic link (the write never leaves
// the directory). A write (mode 0) goes to a hidden temporary file beside the
// target (".<name>.<8 hex digits>.tmp"), is put on the disk and then renamed
// over it, and the rename is made durable by syncing the directory: when the
// write fails, the previous file is left as it was and the temporary file is
// removed; one that succeeds also removes those that interrupted writes of the
// same name left behind. While janitor workers run, the write returns once the
// content is in the temporary file and a worker commits it (sync, rename,
// directory sync); a commit that fails there is logged and leaves the previous
// file. Every reader, stat, listing, append and delete here first settles the
// pending commits of its path (see vfs_settle), so none sees the file as it was. A file the process may not write is
// refused; where a replacement cannot take the file's place (the directory is
// not writable, the file's owner could not be kept, the rename is refused)
// a file that may be written is written in place, with a warning.
bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length);
bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length);

// Lands the pending commits of whole-file writes of `path` (a name as the
// readers take it; with `below`, also of every path below it, "" for all):
// waits for one that is running and runs one that has not begun.
void vfs_settle(const char* path, bool below);
void vfs_settle_all();

// True for a name made like the engine's temporary files (the last component
// of a path for vfs_path_is_temporary).
bool vfs_is_temporary_name(std::string_view component);
bool vfs_path_is_temporary(const char* path);

// Removes the temporary files that interrupted writes left in `directory` (and
// below it, without following links, when `recursive`): only regular files
// named exactly like the engine's and held by no write. Returns the count and
// logs it when there were any.
int vfs_remove_abandoned_temporaries(const char* directory, bool recursive);

// Deletes the file or empty directory `name` below `directory`, walking it as
// the writes do (never through a symbolic link; a link itself is refused with
// ELOOP). The engine's temporary files are not there (ENOENT). False with
// errno on failure; EINVAL for a name the writes would refuse.
bool vfs_delete_below(const char* directory, std::string_view name);
