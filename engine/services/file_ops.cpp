/*
 * Serves the game's file natives through the engine's virtual file system: queries resolve a path
 * with vfs_readable_path and then ask PhysicsFS, listings go to vfs_list and mounts to
 * vfs_list_mount. A delete first normalises the spelling with vfs_normal_path, tries below the
 * game directory, and otherwise falls back to PhysicsFS's write directory. When a folder will not
 * go because it is not empty, holds_only_made walks it through open descriptors. If everything
 * inside is named by `made`, is an engine temporary file or is a top-level symbolic link,
 * take_made_with removes the recorded entries, each folder after its contents, and the folder
 * delete is tried again. Failures come back as PhysicsFS error codes, with errno mapped onto them.
 */
#include "engine/services/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <physfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/core/vfs_list.h"

namespace {

// PhysicsFS's error enumerators from code 1 on, in code order.
constexpr const char* k_error_names[] = {
    "PHYSFS_ERR_OTHER_ERROR",      "PHYSFS_ERR_OUT_OF_MEMORY",     "PHYSFS_ERR_NOT_INITIALIZED",
    "PHYSFS_ERR_IS_INITIALIZED",   "PHYSFS_ERR_ARGV0_IS_NULL",     "PHYSFS_ERR_UNSUPPORTED",
    "PHYSFS_ERR_PAST_EOF",         "PHYSFS_ERR_FILES_STILL_OPEN",  "PHYSFS_ERR_INVALID_ARGUMENT",
    "PHYSFS_ERR_NOT_MOUNTED",      "PHYSFS_ERR_NOT_FOUND",         "PHYSFS_ERR_SYMLINK_FORBIDDEN",
    "PHYSFS_ERR_NO_WRITE_DIR",     "PHYSFS_ERR_OPEN_FOR_READING",  "PHYSFS_ERR_OPEN_FOR_WRITING",
    "PHYSFS_ERR_NOT_A_FILE",       "PHYSFS_ERR_READ_ONLY",         "PHYSFS_ERR_CORRUPT",
    "PHYSFS_ERR_SYMLINK_LOOP",     "PHYSFS_ERR_IO",                "PHYSFS_ERR_PERMISSION",
    "PHYSFS_ERR_NO_SPACE",         "PHYSFS_ERR_BAD_FILENAME",      "PHYSFS_ERR_BUSY",
    "PHYSFS_ERR_DIR_NOT_EMPTY",    "PHYSFS_ERR_OS_ERROR",          "PHYSFS_ERR_DUPLICATE",
    "PHYSFS_ERR_BAD_PASSWORD",     "PHYSFS_ERR_APP_CALLBACK",
};
// The table must hold one name for each code from 1 to PHYSFS_ERR_APP_CALLBACK, because
// fileops_error_name indexes it with code - 1; if the enum changes, the build stops here instead
// of shifting every name.
static_assert(sizeof(k_error_names) / sizeof(k_error_names[0]) == PHYSFS_ERR_APP_CALLBACK);

// Every type other than regular, directory and symlink maps to FileKind::other.
FileKind kind_of(PHYSFS_FileType type) {
  switch (type) {
    case PHYSFS_FILETYPE_REGULAR: return FileKind::regular;
    case PHYSFS_FILETYPE_DIRECTORY: return FileKind::directory;
    case PHYSFS_FILETYPE_SYMLINK: return FileKind::symlink;
    default: return FileKind::other;
  }
}

// The file system's error code for a native failure, as PhysicsFS names it.
int code_for_errno(int err) {
  // ENOTEMPTY and EEXIST both mean that a directory still has entries (rmdir may report either),
  // so both become DIR_NOT_EMPTY, which delete_below also tests for; every unlisted errno becomes
  // OS_ERROR.
  switch (err) {
    case ENOENT:
    case ENOTDIR: return PHYSFS_ERR_NOT_FOUND;
    case EINVAL:
    case ENAMETOOLONG: return PHYSFS_ERR_BAD_FILENAME;
    case ELOOP: return PHYSFS_ERR_SYMLINK_FORBIDDEN;
    case ENOTEMPTY:
    case EEXIST: return PHYSFS_ERR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM: return PHYSFS_ERR_PERMISSION;
    case EROFS: return PHYSFS_ERR_READ_ONLY;
    case EBUSY: return PHYSFS_ERR_BUSY;
    case EIO: return PHYSFS_ERR_IO;
    case ENOMEM: return PHYSFS_ERR_OUT_OF_MEMORY;
    default: return PHYSFS_ERR_OS_ERROR;
  }
}

using Found = std::vector<std::pair<std::string, bool>>;  // a name below the directory, a folder

// True when the folder `folder` (open), `name` below the directory, holds
// nothing but what `made` names, the engine's temporary files and (`top`)
// symbolic links, which a delete takes with it; what `made` names is added
// to `found`, a folder after what it holds.
bool holds_only_made(int folder, const std::string& name, bool top, const FileOpsMade& made, Found* found) {
  // The folder is reopened through "." so that fdopendir takes a descriptor this function owns and
  // closedir closes; the caller still closes `folder` itself.
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool only = true;
  // Exceptions, such as bad_alloc from the strings or `found`, close the directory and any nested
  // descriptor before they continue; delete_below catches bad_alloc.
  try {
    // Once `only` turns false, no further entry is read.
    while (const dirent* e = only ? readdir(d) : nullptr) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      struct stat st;
      // An entry that vanished between readdir and fstatat does not count against the folder; any
      // other stat failure does.
      if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        only = errno == ENOENT;  // gone meanwhile
        continue;
      }
      // A symbolic link is accepted only directly in the top folder and is never recorded in
      // `found`; in a nested folder it makes the answer false.
      if (S_ISLNK(st.st_mode)) {
        only = top;
        continue;
      }
      // Regular files with the engine's temporary names are passed over and not recorded.
      if (S_ISREG(st.st_mode) && vfs_is_temporary_name(n)) continue;
      const std::string below = name + "/" + n;
      const bool is_folder = S_ISDIR(st.st_mode);
      // Anything that is neither a folder nor a regular file, or that `made` does not name, keeps
      // the folder. For example, the file "a.png" in the folder "shots" is checked as made(user,
      // "shots/a.png", false).
      if (!(is_folder || S_ISREG(st.st_mode)) || !made.made(made.user, below.c_str(), is_folder)) {
        only = false;
        continue;
      }
      if (is_folder) {
        // O_NOFOLLOW refuses to open through a symbolic link if the entry changed after fstatat;
        // an open that fails keeps the folder.
        const int inner = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
          only = false;
          continue;
        }
        try {
          // A false answer from the nested folder also ends this loop.
          only = holds_only_made(inner, below, false, made, found);
        } catch (...) {
          close(inner);
          throw;
        }
        close(inner);
      }
      // Because a folder is recorded after its recursion, it comes after everything it holds, and
      // that is the order in which take_made_with deletes.
      found->emplace_back(below, is_folder);
    }
  } catch (...) {
    closedir(d);
    throw;
  }
  closedir(d);
  return only;
}

// vfs_delete_below, and for a folder that only what `made` names keeps (a
// screenshot's file that landed while the delete waited for it), those first.
bool take_made_with(const char* directory, const char* name, const FileOpsMade& made);

bool delete_below(const char* directory, const char* name, const FileOpsMade* made) {
  // The plain delete is tried first; the walk runs only after a not-empty failure and only when a
  // `made` callback was given.
  if (vfs_delete_below(directory, name)) return true;
  const int err = errno;
  if (!made || (err != ENOTEMPTY && err != EEXIST)) return false;
  try {
    // After the accepted entries are removed, the folder delete is tried once more, and its result
    // and errno are returned as they are.
    if (take_made_with(directory, name, *made)) return vfs_delete_below(directory, name);
  } catch (const std::bad_alloc&) {
  }
  // The first errno is restored, because the walk's system calls overwrite it, so fileops_delete
  // maps the original failure; running out of memory during the walk ends up here too.
  errno = err;
  return false;
}

// Removes what `made` names in the folder `name` below `directory` when
// nothing else keeps the folder; false (nothing removed) when something does.
bool take_made_with(const char* directory, const char* name, const FileOpsMade& made) {
  std::string folder_name(name);
  // A trailing slash is dropped so the last component can be split off: both "saves/shots/" and
  // "shots" give "shots", which is opened relative to what vfs_open_folder_below returns.
  if (!folder_name.empty() && folder_name.back() == '/') folder_name.pop_back();
  Found found;
  bool only = false;
  const int parent = vfs_open_folder_below(directory, folder_name);
  if (parent >= 0) {
    const size_t slash = folder_name.rfind('/');
    const std::string last = folder_name.substr(slash == std::string::npos ? 0 : slash + 1);
    // O_NOFOLLOW keeps a symbolic link in the folder's place from being walked; in that case
    // nothing is removed.
    const int folder = openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (folder >= 0) {
      try {
        only = holds_only_made(folder, folder_name, true, made, &found);
      } catch (...) {
        close(folder);
        throw;
      }
      close(folder);
    }
  }
  // Nothing is removed unless the whole tree passed. Removal failures are ignored, because the
  // caller's retried folder delete reports whether the folder went.
  if (!only) return false;
  for (const auto& [below, is_folder] : found) (void)vfs_delete_below(directory, below);
  return true;
}

}  // namespace

int64_t fileops_mtime(const char* path) {
  PHYSFS_Stat st;
  // A path that vfs_readable_path does not resolve, such as one of the engine's temporary files,
  // gives -1 without a stat.
  char* at = vfs_readable_path(path);
  const bool found = at && PHYSFS_stat(at, &st);
  SDL_free(at);
  return found ? st.modtime : -1;
}

bool fileops_stat(const char* path, FileStat* out) {
  PHYSFS_Stat st;
  // Resolved the same way as in fileops_mtime, so hidden files fail here as well.
  char* at = vfs_readable_path(path);
  const bool found = at && PHYSFS_stat(at, &st);
  SDL_free(at);
  if (!found) return false;
  out->file_size = st.filesize;
  out->mod_time = st.modtime;
  out->create_time = st.createtime;
  out->access_time = st.accesstime;
  out->readonly = st.readonly != 0;
  out->kind = kind_of(st.filetype);
  return true;
}

const char* fileops_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::regular: return "regular";
    case FileKind::directory: return "directory";
    case FileKind::symlink: return "symlink";
    case FileKind::other: break;
  }
  return "other";
}

char** fileops_list(const char* directory) { return vfs_list(directory); }

void fileops_free_list(char** list) { vfs_free_list(list); }

bool fileops_delete(const char* directory, const char* path, bool here_only, const FileOpsMade* made,
                    int* out_code) {
  *out_code = 0;
  if (!path) return false;
  char* spelled = static_cast<char*>(SDL_malloc(std::strlen(path) + 1));
  size_t length = 0;
  // Without a buffer the check counts as refused, but the first branch below tests the buffer
  // first, so OUT_OF_MEMORY is what is reported.
  const VfsPathCheck check = spelled ? vfs_normal_path(path, spelled, &length) : VfsPathCheck::refused;
  bool deleted = false;
  // Branch order: allocation, hidden paths reported as not found, refused or empty spellings, then
  // a delete below the game directory. After a failure there, any errno other than ENOENT, or any
  // failure with here_only, is mapped from errno; only a missing entry without here_only, or no
  // directory at all without here_only, goes on to the write directory.
  if (!spelled) {
    *out_code = PHYSFS_ERR_OUT_OF_MEMORY;
  } else if (check == VfsPathCheck::hidden) {
    *out_code = PHYSFS_ERR_NOT_FOUND;  // the engine's own files are not the game's
  } else if (check == VfsPathCheck::refused || length == 0) {
    *out_code = PHYSFS_ERR_BAD_FILENAME;
  } else if (directory && delete_below(directory, spelled, made)) {
    deleted = true;
  } else if (directory && (errno != ENOENT || here_only)) {
    *out_code = code_for_errno(errno);
  } else if (here_only) {
    *out_code = PHYSFS_ERR_NOT_FOUND;
  } else {
    // Not below the game directory: the write directory, where the engine's
    // own files (logs, the user's settings) are.
    deleted = PHYSFS_delete(spelled) != 0;
    // PhysicsFS reports its own code here, and 0 when it gives none.
    if (!deleted) *out_code = static_cast<int>(PHYSFS_getLastErrorCode());
  }
  SDL_free(spelled);
  return deleted;
}

const char* fileops_error_name(int code) {
  // For example, code 11 gives k_error_names[10], "PHYSFS_ERR_NOT_FOUND"; 0 and anything above 29
  // give null.
  if (code < 1 || code > PHYSFS_ERR_APP_CALLBACK) return nullptr;
  return k_error_names[code - 1];
}

bool fileops_mount(const char* path) {
  if (!path) return false;
  // The real location and the mount point are both `path`; a failure is logged through
  // log_vfs_errorf before false is returned.
  if (vfs_list_mount(path, path, false)) return true;
  log_vfs_errorf("Couldn't mount '%s'", path);
  return false;
}
