// Directory listings over the virtual file system. A directory mounted from
// the native file system is read here, with one look at each entry (to leave
// out symbolic links) that tolerates the entry being gone by then; PhysicsFS's
// own listing gives up on the whole directory when that happens. Archives
// (the package appended to the executable, mounted archives) do not change
// under the engine and are listed by PhysicsFS.
#include "engine/core/vfs_list.h"

#include "engine/core/log.h"
#include "engine/core/vfs.h"

#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <physfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<VfsListEntryHook> entry_hook{nullptr};

// PhysicsFS attempts at an archive's part of a listing; each fails only when
// an entry of a native mount vanished while it was read.
constexpr int k_archive_attempts = 8;

using Names = std::vector<std::string>;

// The path as PhysicsFS reads it: no leading, trailing or doubled '/'; false
// for "." or ".." as a component and for ':' or '\\' anywhere.
bool sanitize(const char* in, std::string* out) {
  out->clear();
  const std::string_view p(in);
  for (size_t start = 0; start < p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find_first_of(":\\") != std::string_view::npos) return false;
    if (!out->empty()) out->push_back('/');
    out->append(part);
  }
  return true;
}

void add_name(Names* names, const char* name) {
  if (!vfs_is_temporary_name(name)) names->emplace_back(name);
}

// The entries of `rest` below the native directory `root`. Every directory on
// the way is entered without following a link, as PhysicsFS refuses paths
// through links. A directory that cannot be reached adds nothing.
void list_native(const char* root, const std::string& rest, Names* names) {
  int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t start = 0; dir >= 0 && start < rest.size();) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    const std::string part = rest.substr(start, slash - start);
    start = slash + 1;
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return;
  DIR* d = fdopendir(dir);
  if (!d) {
    close(dir);
    return;
  }
  const VfsListEntryHook hook = entry_hook.load(std::memory_order_acquire);
  try {
    while (const dirent* e = readdir(d)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || vfs_is_temporary_name(n)) continue;
      if (hook) hook(root, n);
      struct stat st;
      if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) continue;
      } else if (errno == ENOENT || e->d_type == DT_LNK) {
        continue;  // gone since the directory was read, or a link
      }
      names->emplace_back(n);
    }
  } catch (...) {
    closedir(d);
    throw;
  }
  closedir(d);
}

bool is_native_directory(const char* real) {
  struct stat st;
  return stat(real, &st) == 0 && S_ISDIR(st.st_mode);
}

PHYSFS_EnumerateCallbackResult collect(void* data, const char*, const char* name) {
  try {
    add_name(static_cast<Names*>(data), name);
  } catch (const std::bad_alloc&) {
    return PHYSFS_ENUM_ERROR;
  }
  return PHYSFS_ENUM_OK;
}

char** to_list(Names& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto** list = static_cast<char**>(SDL_calloc(names.size() + 1, sizeof(char*)));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    list[i] = SDL_strdup(names[i].c_str());
    if (!list[i]) {
      vfs_free_list(list);
      return nullptr;
    }
  }
  return list;
}

char** list(const char* directory) {
  std::string path;
  Names names;
  if (!sanitize(directory, &path)) return to_list(names);  // lists nothing, as PhysicsFS
  bool archive = false;
  char** search = PHYSFS_getSearchPath();
  if (!search) return nullptr;
  try {
    for (char** real = search; *real; ++real) {
      const char* mount_point = PHYSFS_getMountPoint(*real);
      std::string mount;
      sanitize(mount_point ? mount_point : "/", &mount);
      std::string rest = path;
      if (!mount.empty()) {
        if (path.size() < mount.size() && (path.empty() || mount.compare(0, path.size() + 1, path + "/") == 0)) {
          // The directory leads to the mount point: its next component is an entry.
          const size_t from = path.empty() ? 0 : path.size() + 1;
          add_name(&names, mount.substr(from, mount.find('/', from) - from).c_str());
          continue;
        }
        if (path.compare(0, mount.size(), mount) != 0 || (path.size() > mount.size() && path[mount.size()] != '/'))
          continue;  // not below this mount
        rest = path.size() > mount.size() ? path.substr(mount.size() + 1) : std::string();
      }
      if (is_native_directory(*real)) {
        list_native(*real, rest, &names);
      } else {
        archive = true;
      }
    }
    if (archive) {
      bool whole = false;
      for (int attempt = 0; attempt < k_archive_attempts && !whole; ++attempt)
        whole = PHYSFS_enumerate(path.c_str(), collect, &names) != 0;
      if (!whole) {
        log_warnf("Engine", "Listing '%s' may leave out files of archives: its folders kept changing (%s)",
                  directory, PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
      }
    }
  } catch (const std::bad_alloc&) {
    PHYSFS_freeList(search);
    return nullptr;
  }
  PHYSFS_freeList(search);
  return to_list(names);
}

}  // namespace

char** vfs_list(const char* directory) {
  if (!directory) return nullptr;
  try {
    return list(directory);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void vfs_free_list(char** list) {
  if (!list) return;
  for (char** n = list; *n; ++n) SDL_free(*n);
  SDL_free(list);
}

void vfs_list_set_entry_hook(VfsListEntryHook hook) { entry_hook.store(hook, std::memory_order_release); }
