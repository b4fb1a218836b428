// Directory listings over the virtual file system. A directory mounted from
// the native file system is read here, with one look at each entry (to leave
// out symbolic links) that tolerates the entry being gone by then; PhysicsFS's
// own listing gives up on the whole directory when that happens.
//
// An archive (the package appended to the executable, an archive a game
// mounts) does not change while it is mounted and is listed by PhysicsFS, but
// never through the native directories: PhysicsFS lists a path over the whole
// search path and fails when an entry of a native directory vanishes under
// it. So each archive gets a twin: the same file mounted a second time (under
// another spelling of its path, as PhysicsFS ignores a second mount of one
// name), at the end of the search path, at a mount point of its own that no
// native directory holds. Listing a path below that mount point reads the
// twin alone. The twin is mounted with its archive (vfs_list_mount) or at the
// archive's first listing, and goes when its archive leaves the search path.
// Both mounts read the archive through archive_io's buffer, so the twin's
// reading of the index costs a few calls, not a second pass field by field.
// Its mount point is named like the engine's temporary files, which no
// listing shows, no read finds (vfs_normal_path) and no game write makes.
#include "engine/core/vfs_list.h"

#include "engine/core/archive_io.h"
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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<VfsListEntryHook> entry_hook{nullptr};

// Spellings of an archive's path tried for its twin.
constexpr int k_twin_spellings = 4;

using Names = std::vector<std::string>;

// The twin of an archive: its search-path entry and its mount point.
struct Twin {
  std::string archive;  // the archive's search-path entry
  std::string name;
  std::string mount;  // as sanitize gives it
};

std::mutex twins_mutex;
std::vector<Twin> twins;
unsigned twins_made = 0;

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

// True when the search-path entry `real`, mounted at `mount`, is a twin.
bool is_twin(const char* real, const std::string& mount) {
  std::lock_guard lock(twins_mutex);
  for (const Twin& t : twins)
    if (t.name == real && t.mount == mount) return true;
  return false;
}

// Unmounts the twins of archives no longer in the search path.
void forget_unmounted_twins(char** search) {
  std::lock_guard lock(twins_mutex);
  for (auto t = twins.begin(); t != twins.end();) {
    bool mounted = false;
    for (char** real = search; *real && !mounted; ++real) mounted = t->archive == *real;
    if (mounted) {
      ++t;
    } else {
      PHYSFS_unmount(t->name.c_str());
      t = twins.erase(t);
    }
  }
}

// `real` spelled with `times` "./" before its last component.
std::string respelled(const std::string& real, int times) {
  const size_t last = real.rfind('/') + 1;  // 0 without a '/'
  std::string out = real.substr(0, last);
  for (int i = 0; i < times; ++i) out += "./";
  return out + real.substr(last);
}

// The mount point of the archive `real`'s twin, mounting the twin when it has
// none (yet, or any more: the file system was started again); false when the
// archive cannot be mounted again.
bool twin_mount_point(const char* real, std::string* mount) {
  std::lock_guard lock(twins_mutex);
  for (auto t = twins.begin(); t != twins.end(); ++t) {
    if (t->archive != real) continue;
    std::string at;
    const char* mount_point = PHYSFS_getMountPoint(t->name.c_str());
    if (mount_point && sanitize(mount_point, &at) && at == t->mount) {
      *mount = t->mount;
      return true;
    }
    twins.erase(t);
    break;
  }
  for (int times = 1; times <= k_twin_spellings; ++times) {
    std::string name = respelled(real, times);
    if (PHYSFS_getMountPoint(name.c_str())) continue;  // that spelling is mounted already
    char point[32];
    std::snprintf(point, sizeof point, ".archive.%08x.tmp", ++twins_made);
    if (!archive_io_mount(name.c_str(), point, 1)) return false;
    twins.push_back(Twin{real, std::move(name), point});
    *mount = point;
    return true;
  }
  PHYSFS_setErrorCode(PHYSFS_ERR_DUPLICATE);
  return false;
}

struct Collected {
  Names* names;
  bool out_of_memory;
};

PHYSFS_EnumerateCallbackResult collect(void* data, const char*, const char* name) {
  auto* c = static_cast<Collected*>(data);
  try {
    add_name(c->names, name);
  } catch (const std::bad_alloc&) {
    c->out_of_memory = true;
    return PHYSFS_ENUM_STOP;
  }
  return PHYSFS_ENUM_OK;
}

// The entries of `rest` in the archive `real`, read from its twin.
void list_archive(const char* directory, const char* real, const std::string& rest, Names* names) {
  static int warned = 0;
  std::string mount;
  if (!twin_mount_point(real, &mount)) {
    log_limitedf(&warned, "Engine", LOG_WARN, "Listing '%s' leaves out the files of '%s': it cannot be read again (%s)",
                 directory, real, PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
    return;
  }
  const std::string inside = rest.empty() ? mount : mount + "/" + rest;
  Collected c{names, false};
  const bool listed = PHYSFS_enumerate(inside.c_str(), collect, &c) != 0;
  if (c.out_of_memory) throw std::bad_alloc();
  if (!listed) {
    log_limitedf(&warned, "Engine", LOG_WARN, "Listing '%s' leaves out the files of '%s' (%s)", directory, real,
                 PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
  }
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
  // Spelled as every file call spells it; a path refused or hidden there,
  // or one PhysicsFS refuses, lists nothing.
  std::string spelled;
  if (vfs_normal_path(directory, &spelled) != VfsPathCheck::ok) return to_list(names);
  if (!sanitize(spelled.c_str(), &path)) return to_list(names);
  char** search = PHYSFS_getSearchPath();
  if (!search) return nullptr;
  try {
    forget_unmounted_twins(search);
    for (char** real = search; *real; ++real) {
      const char* mount_point = PHYSFS_getMountPoint(*real);
      std::string mount;
      if (!mount_point || !sanitize(mount_point, &mount)) continue;  // unmounted meanwhile
      if (is_twin(*real, mount)) continue;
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
        list_archive(directory, *real, rest, &names);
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

bool vfs_list_mount(const char* real, const char* mount_point, bool append) {
  if (!archive_io_mount(real, mount_point, append ? 1 : 0)) return false;
  if (!is_native_directory(real)) {
    std::string twin;
    if (!twin_mount_point(real, &twin)) {
      log_warnf("Engine", "Couldn't mount '%s' a second time for its listings (%s): they may leave out its files",
                real, PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
    }
  }
  return true;
}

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
