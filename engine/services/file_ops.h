// Queries and changes on the virtual file system (PhysicsFS) behind the
// game's file natives: modification time, a plain stat record, directory
// listings merged over every mount, deletion where the game's writes go,
// mounting an extra directory or archive, and the names of PhysicsFS's error
// codes. The engine's temporary files are not shown to games: they have no
// time, no stat, no place in a listing and cannot be deleted.
#pragma once
#include <cstdint>

enum class FileKind { regular, directory, symlink, other };

// What the file system knows of one entry; -1 where it has no value.
struct FileStat {
  int64_t file_size;
  int64_t mod_time;
  int64_t create_time;
  int64_t access_time;
  bool readonly;
  FileKind kind;
};

// Modification time in seconds since the epoch; -1 when the stat fails.
int64_t fileops_mtime(const char* path);
// False when the path is in no mount.
bool fileops_stat(const char* path, FileStat* out);
// "regular", "directory", "symlink" or "other".
const char* fileops_kind_name(FileKind kind);

// The names in a directory over all mounts, each once, in strcmp order,
// ending with a null pointer (vfs_list); an entry that vanishes while the
// directory is read is left out, never fails the listing. Null without memory.
// Free with fileops_free_list.
char** fileops_list(const char* directory);
void fileops_free_list(char** list);

// What a delete may take with a folder besides what the folder holds of its
// own: `made`(user, name below the directory, is a folder) is true for the
// files and folders that screenshots the delete waited for made there.
struct FileOpsMade {
  bool (*made)(void* user, const char* name, bool folder);
  void* user;
};

// Deletes a file or an empty directory where the game's writes put it: below
// `directory` (the game directory) or, when it is not there and not
// `here_only`, in the write directory. A folder that holds nothing but what
// `made` names (null: nothing), the engine's temporary files and symbolic
// links goes with those. The path is spelled as every file call spells it
// (vfs_normal_path). On failure *out_code is the file system's error code for
// why (0 when it gave none).
bool fileops_delete(const char* directory, const char* path, bool here_only, const FileOpsMade* made,
                    int* out_code);
// "PHYSFS_ERR_OTHER_ERROR" (1) ... "PHYSFS_ERR_APP_CALLBACK" (29); null for
// any other code.
const char* fileops_error_name(int code);

// Mounts the real directory or archive at `path` at the mount point of the
// same text, in front of the search path. Logs and returns false on failure.
bool fileops_mount(const char* path);
