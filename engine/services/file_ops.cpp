#include "engine/services/file_ops.h"

#include <physfs.h>

#include <cerrno>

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
static_assert(sizeof(k_error_names) / sizeof(k_error_names[0]) == PHYSFS_ERR_APP_CALLBACK);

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

}  // namespace

int64_t fileops_mtime(const char* path) {
  PHYSFS_Stat st;
  if (!path || vfs_path_is_temporary(path)) return -1;
  if (!PHYSFS_stat(path, &st)) return -1;
  return st.modtime;
}

bool fileops_stat(const char* path, FileStat* out) {
  PHYSFS_Stat st;
  if (!path || vfs_path_is_temporary(path)) return false;
  if (!PHYSFS_stat(path, &st)) return false;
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

bool fileops_delete(const char* directory, const char* path, int* out_code) {
  *out_code = 0;
  if (!path) return false;
  if (vfs_path_is_temporary(path)) {
    *out_code = PHYSFS_ERR_NOT_FOUND;
    return false;
  }
  if (directory) {
    if (vfs_delete_below(directory, path)) return true;
    if (errno != ENOENT) {
      *out_code = code_for_errno(errno);
      return false;
    }
  }
  // Not below the game directory: the write directory, where the engine's own
  // files (logs, the user's settings) are.
  if (PHYSFS_delete(path)) return true;
  *out_code = static_cast<int>(PHYSFS_getLastErrorCode());
  return false;
}

const char* fileops_error_name(int code) {
  if (code < 1 || code > PHYSFS_ERR_APP_CALLBACK) return nullptr;
  return k_error_names[code - 1];
}

bool fileops_mount(const char* path) {
  if (!path) return false;
  if (vfs_list_mount(path, path, false)) return true;
  log_vfs_errorf("Couldn't mount '%s'", path);
  return false;
}
