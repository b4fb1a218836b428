// File access: whole files and lines read through the virtual file system
// (PhysicsFS), files written or appended on the native file system, a
// read-only SDL_RWops over a virtual file, and the allocator record that
// routes PhysicsFS's allocations through SDL's allocator.
// Buffers returned here are allocated with SDL's allocator; free them with
// vfs_free (or vfs_free_lines for line arrays).
#pragma once
#include <SDL.h>
#include <physfs.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/vfs_disk.h"

// No init or deinit; SDL's malloc, realloc and free.
extern const PHYSFS_Allocator vfs_physfs_allocator;

void vfs_free(void* p);

// The spelling every file call goes by, readers and writers alike. A path
// names things with '/' between them; empty and "." names are dropped, so
// "./saves/x.txt", "saves//x.txt", "saves/./x.txt" and "saves/x.txt" are one
// path, and so are the top's spellings "", "." and "./". A leading '/' is
// dropped (the readers' mount points are spelled from the top; the writers
// refuse an absolute name before they ask). A path that ends in '/' or "/."
// after a name keeps one '/' at its end: it names a folder (no write makes a
// file of it). Refused: ".." as a name, '\\' and a NUL byte anywhere. Hidden:
// a path with any name made like the engine's temporary files (below; the
// mount points of the archives' twins, vfs_list.h, are named so too): no
// game's file is there.
enum class VfsPathCheck { ok, refused, hidden };
// Writes the path as above at `out` (room for path.size() + 1 bytes; NUL-ended)
// and its length at *out_length; what is written is only meaningful for ok.
VfsPathCheck vfs_normal_path(std::string_view path, char* out, size_t* out_length);
// The same in a new buffer (SDL_free it) for a reader; null when the path is
// refused or hidden, or without memory: the readers find nothing there.
char* vfs_readable_path(const char* path);
// The same in *out (its spelling only meaningful for ok); refused without memory.
VfsPathCheck vfs_normal_path(std::string_view path, std::string* out);

// Every reader here takes its path through vfs_readable_path: the engine's
// temporary files (those of whole-file writes, below) are no part of the
// virtual tree.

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
// creating each missing directory. `name` is relative and taken as
// vfs_normal_path spells it: one that is absolute, refused or hidden there is
// refused, and so is one whose way passes through a symbolic link (the write
// never leaves the directory). A write
// (mode 0) goes to a hidden temporary file beside the target (".<name>.<8 hex
// digits>.tmp") and is renamed over it once complete: when the write fails (a
// full disk, a file size limit) the previous file is left as it was and the
// temporary file is removed, and a process that dies meanwhile leaves the
// previous file. An append (mode 1) or a new file (mode 2) that fails partway
// takes back the bytes it wrote, and only while they are still the file's
// end (a file it made goes, while it holds nothing else), so that another
// program's bytes always stay: a write that returns false leaves the file as
// it was (but for a write in place, below), unless another program wrote
// after its bytes or cut the file meanwhile; then the file is left as it is,
// the log says so and the write is not tried again. A name that does not
// end in a file name ("saves/") is refused, and a write that fails removes
// the folders it made on its way (while empty). An append or a new file
// whose close reports an error after every byte was written is never made
// again: true when the file holds them all (the log says what the close
// reported), else false with them taken back. A write returning true has its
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

// Test hooks: the writes' write and close calls go through these when set
// (null: the system's), so that a test can act as another program between
// them, or as a file system whose close reports an error.
using VfsWriteCall = ssize_t (*)(int fd, const void* data, size_t length);
using VfsCloseCall = int (*)(int fd);
void vfs_set_file_calls(VfsWriteCall write_call, VfsCloseCall close_call);

// True for a name made like the engine's temporary files (any component of a
// path for vfs_path_is_temporary).
bool vfs_is_temporary_name(std::string_view component);
bool vfs_path_is_temporary(const char* path);

// The folder of `name` below `directory`, open, reached as the writes reach
// it (never through a symbolic link) but never created; -1 with errno.
int vfs_open_folder_below(const char* directory, std::string_view name);

// Deletes the file or empty directory `name` (spelled as for the writes; a
// '/' at its end is dropped) below `directory`, walking it as the writes do (never through a symbolic link; a link itself is refused with
// ELOOP). The engine's temporary files are not there (ENOENT), and a
// directory that holds nothing else is empty: the ones no write holds go
// with it, and so do its symbolic links when nothing but those is left (the
// links only, never what they point to). False with errno on failure;
// EINVAL for a name the writes would refuse.
bool vfs_delete_below(const char* directory, std::string_view name);
