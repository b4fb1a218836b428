#include "engine/core/vfs_disk.h"

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"

#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr size_t k_aside_max_files = 256;
constexpr int64_t k_aside_max_bytes = int64_t{64} << 20;
constexpr size_t k_aside_max_folders = 32;
constexpr uint64_t k_aside_pause_ms = 2000;  // after a full disk
constexpr auto k_full_disk_wait = std::chrono::steady_clock::duration(std::chrono::seconds(2));  // a tick's or a call's
constexpr size_t k_full_disk_wait_for = 16;  // contents a wait looks for at most
constexpr size_t k_quit_syncs_one_by_one = 64;
constexpr size_t k_folders_cleared_max = 1024;  // remembered at once
constexpr int k_sweep_slice = 256;  // entries a sweep looks at before the worker's other jobs
constexpr int k_sweep_depth = 16;

namespace {

// A folder that links aside are in, open; shared by its links.
struct AsideFolder {
  dev_t dev;
  ino_t ino;
  int fd;
  int links;
};

// A link aside, or the room reserved for one while it is made (no name yet).
struct AsideLink {
  int folder = -1;  // the descriptor of its AsideFolder
  dev_t dev = 0;    // its file system
  std::string name;
  ino_t ino = 0;  // the old content
  int64_t bytes = 0;
};

struct DiskSync {
  std::string directory;  // the directory the write was made below
  std::string name;       // the name below it
  std::string key;        // "<directory>/<name>"
  std::string folder;     // the key of the file's own directory
  uint64_t aside = 0;     // the link aside it keeps (under the lock while it is queued)
  bool covered = false;   // the quit put its file system on the disk (under the lock)
};

// A content the engine holds on the disk for a moment: open in a sync under
// way (`fd`; its room comes free when it is closed, if its name was replaced
// meanwhile) or being freed (`bytes`, fd -1).
struct Holder {
  uint64_t id;
  dev_t dev;
  int fd;
  int64_t bytes;
};

std::mutex disk_mutex;
std::unordered_map<std::string, DiskSync*> syncs_queued;   // by key, not yet begun
std::unordered_map<std::string, int> folder_syncs_queued;  // by folder, not yet begun
std::unordered_map<uint64_t, AsideLink> asides;            // every link aside held, by id
std::vector<AsideFolder> aside_folders;
int64_t aside_bytes = 0;
uint64_t aside_last_id = 0;
uint64_t asides_paused_until = 0;  // SDL ticks
dev_t asides_paused_dev = 0;       // the file system that was full
std::vector<Holder> holders;
uint64_t holder_last_id = 0;
std::condition_variable holder_gone;
std::set<std::pair<dev_t, ino_t>> folders_cleared;  // of leftovers, by a sync this run

// The calling thread's waits on a full disk: once it marks ticks, what is
// left of the tick's; else each call has the whole bound.
struct FullDiskWaits {
  bool ticks = false;
  std::chrono::steady_clock::duration left = k_full_disk_wait;
};
thread_local FullDiskWaits full_disk_waits;

std::atomic<VfsDiskObserver> disk_observer{nullptr};

// Takes a sync off the queued ones (the lock is held).
void forget_queued(const DiskSync& s) {
  const auto q = syncs_queued.find(s.key);
  if (q != syncs_queued.end() && q->second == &s) syncs_queued.erase(q);
  const auto f = folder_syncs_queued.find(s.folder);
  if (f != folder_syncs_queued.end() && --f->second <= 0) folder_syncs_queued.erase(f);
}

// Takes the link `id` out of the record (the lock is held); false when it is
// no longer there (freed already, or given up to a full disk or a folder's
// delete). Its folder stays open for the caller until drop_folder.
bool take_aside(uint64_t id, AsideLink* out) {
  const auto a = asides.find(id);
  if (a == asides.end()) return false;
  aside_bytes -= a->second.bytes;
  *out = std::move(a->second);
  asides.erase(a);
  return true;
}

// One link fewer in the folder `fd` (the lock is held); its descriptor, to
// close, when that was the last, else -1.
int drop_folder(int fd) {
  for (auto f = aside_folders.begin(); f != aside_folders.end(); ++f) {
    if (f->fd != fd) continue;
    if (--f->links > 0) return -1;
    aside_folders.erase(f);
    return fd;
  }
  return -1;
}

// Records a holder (the lock is held); its id, or 0 without memory (no wait
// then counts on it).
uint64_t hold(dev_t dev, int fd, int64_t bytes) {
  try {
    holders.push_back({holder_last_id + 1, dev, fd, bytes});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return ++holder_last_id;
}

void let_go(uint64_t id) {
  if (id == 0) return;
  {
    std::lock_guard lock(disk_mutex);
    const auto h = std::find_if(holders.begin(), holders.end(), [id](const Holder& x) { return x.id == id; });
    if (h != holders.end()) holders.erase(h);
  }
  holder_gone.notify_all();
}

// True when the file `st` is a link aside.
bool kept_aside(const struct stat& st) {
  std::lock_guard lock(disk_mutex);
  return std::any_of(asides.begin(), asides.end(),
                     [&](const auto& a) { return a.second.ino == st.st_ino && a.second.dev == st.st_dev; });
}

// The room a holder's content gives back once let go (the lock is held): a
// content open in a sync only when no name links it any more.
int64_t room_held(const Holder& h) {
  if (h.fd < 0) return h.bytes;
  struct stat st;
  if (fstat(h.fd, &st) != 0 || st.st_nlink != 0) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Removes a link taken out of the record from its folder, unless something
// else has its name now, and lets go of the folder.
void unlink_aside(const AsideLink& a) {
  struct stat st;
  if (!a.name.empty() && fstatat(a.folder, a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_ino == a.ino && unlinkat(a.folder, a.name.c_str(), 0) == 0) {
    vfs_disk_observe(VfsDiskEvent::freed, a.name.c_str());
  }
  int fd = -1;
  {
    std::lock_guard lock(disk_mutex);
    fd = drop_folder(a.folder);
  }
  if (fd >= 0) close(fd);
}

// Takes every link aside that `pick` chooses out of the record (the lock is held).
template <typename Pick>
void take_asides(Pick pick, std::vector<AsideLink>* taken) {
  for (auto a = asides.begin(); a != asides.end();) {
    if (!pick(a->second)) {
      ++a;
      continue;
    }
    try {
      taken->push_back(AsideLink{});
    } catch (const std::bad_alloc&) {
      return;  // the rest stay recorded, to be freed by their syncs
    }
    aside_bytes -= a->second.bytes;
    taken->back() = std::move(a->second);
    a = asides.erase(a);
  }
}

// Sweeps of the leftovers of interrupted writes.

// Sweeps run in the background stop when the generation they were queued in
// has passed (the engine is quitting); the next start carries on.
std::atomic<uint64_t> sweep_generation{0};

struct Sweep {
  std::string directory;
  bool recursive = false;
  bool stoppable = false;
  uint64_t generation = 0;
  bool opened = false;
  std::vector<DIR*> folders;  // the folder being read, below the ones it is in
  int removed = 0;

  ~Sweep() {
    for (DIR* d : folders) closedir(d);
  }
  bool stopped() const {
    return stoppable && sweep_generation.load(std::memory_order_relaxed) != generation;
  }
};

DIR* open_folder(int at, const char* name) {
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;  // not a directory, or a link to one
  DIR* d = fdopendir(fd);
  if (!d) close(fd);
  return d;
}

// Removes the temporary files no write holds in the folder `folder` (open).
void remove_abandoned_in(int folder) {
  DIR* d = open_folder(folder, ".");
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    if (vfs_is_temporary_name(e->d_name) && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN))
      (void)vfs_disk_remove_if_abandoned(dirfd(d), e->d_name);
  }
  closedir(d);
}

// True the first time this run that a sync comes to the folder `dir` (open):
// reading a whole folder holds it against the game's writes, so once is
// enough (the record forgets them all when it is full).
bool first_sync_in(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  std::lock_guard lock(disk_mutex);
  if (folders_cleared.size() >= k_folders_cleared_max) folders_cleared.clear();
  try {
    return folders_cleared.emplace(st.st_dev, st.st_ino).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Looks at up to `budget` entries (any count when negative); true once the
// sweep has ended (done or stopped).
bool sweep_some(Sweep* s, int budget) {
  if (!s->opened) {
    s->opened = true;
    DIR* top = open_folder(AT_FDCWD, s->directory.c_str());
    if (!top) return true;
    try {
      s->folders.push_back(top);
    } catch (const std::bad_alloc&) {
      closedir(top);
      return true;
    }
  }
  while (!s->folders.empty()) {
    if (s->stopped()) return true;
    if (budget >= 0 && budget-- == 0) return false;
    DIR* d = s->folders.back();
    const dirent* e = readdir(d);
    if (!e) {
      closedir(d);
      s->folders.pop_back();
      continue;
    }
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (vfs_is_temporary_name(n)) {
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) s->removed += vfs_disk_remove_if_abandoned(dirfd(d), n);
      continue;
    }
    if (!s->recursive || s->folders.size() > k_sweep_depth || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN))
      continue;
    if (DIR* sub = open_folder(dirfd(d), n)) {
      try {
        s->folders.push_back(sub);
      } catch (const std::bad_alloc&) {
        closedir(sub);
      }
    }
  }
  return true;
}

void sweep_report(const Sweep& s) {
  if (s.removed > 0) {
    log_infof("Engine", "Removed %d temporary file%s left by interrupted writes in '%s'", s.removed,
              s.removed == 1 ? "" : "s", s.directory.c_str());
  }
}

// One slice of a background sweep; the next goes to the back of the first
// worker's queue, behind the syncs queued meanwhile. When the janitor takes
// no more jobs (it is shutting down without a quit) the rest runs here.
int sweep_slice_job(void* argument) {
  auto* s = static_cast<Sweep*>(argument);
  for (;;) {
    if (sweep_some(s, k_sweep_slice)) break;
    vfs_disk_observe(VfsDiskEvent::swept, s->directory.c_str());
    if (janitor_submit(sweep_slice_job, s, 1, false)) return 0;
  }
  vfs_disk_observe(VfsDiskEvent::swept, s->directory.c_str());
  sweep_report(*s);
  delete s;
  return 0;
}

}  // namespace

void vfs_set_disk_observer(VfsDiskObserver observer) { disk_observer.store(observer); }

void vfs_disk_observe(VfsDiskEvent event, const char* path) {
  if (const VfsDiskObserver o = disk_observer.load()) o(event, path);
}

// A write keeps its temporary file locked from creation until it is renamed,
// so a lock that can be taken means the write that made it was interrupted;
// a link aside is no leftover either (the lane frees it). Only a regular
// file is removed, never through a link.
bool vfs_disk_remove_if_abandoned(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held;
  bool removed = false;
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && !kept_aside(held) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat named;
    // Still the file under that name (not renamed away since it was opened).
    if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      removed = unlinkat(dir, name, 0) == 0;
    }
  }
  close(fd);
  return removed;
}

void vfs_disk_remove_leftovers_of(int dir, std::string_view stands_for) {
  stands_for = stands_for.substr(0, NAME_MAX - 16);  // as the temporary names keep it
  DIR* d = open_folder(dir, ".");
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view n(e->d_name);
    // ".<stands_for>.XXXXXXXX.tmp"
    if (n.size() == stands_for.size() + 14 && vfs_is_temporary_name(n) && n.substr(1, stands_for.size()) == stands_for) {
      vfs_disk_remove_if_abandoned(dirfd(d), e->d_name);
    }
  }
  closedir(d);
}

int vfs_remove_abandoned_temporaries(const char* directory, bool recursive) {
  if (!directory) return 0;
  Sweep s;
  try {
    s.directory = directory;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  s.recursive = recursive;
  sweep_some(&s, -1);
  sweep_report(s);
  return s.removed;
}

bool vfs_sweep_in_background(const char* directory, bool recursive) {
  if (!directory || janitor_thread_count() <= 0) return false;
  auto* s = new (std::nothrow) Sweep;
  if (!s) return false;
  try {
    s->directory = directory;
  } catch (const std::bad_alloc&) {
    delete s;
    return false;
  }
  s->recursive = recursive;
  s->stoppable = true;
  s->generation = sweep_generation.load();
  // The first worker: the last one publishes the log.
  if (janitor_submit(sweep_slice_job, s, 1, false)) return true;
  delete s;
  return false;
}

void vfs_stop_background_sweeps() { sweep_generation.fetch_add(1); }

// Links aside.

uint64_t vfs_disk_keep_aside(int dir, const char* name, int64_t bytes) {
  struct stat folder;
  if (fstat(dir, &folder) != 0) return 0;
  uint64_t id = 0;
  {
    std::lock_guard lock(disk_mutex);
    if (folder.st_dev == asides_paused_dev && SDL_GetTicks64() < asides_paused_until) return 0;
    if (asides.size() >= k_aside_max_files || bytes > k_aside_max_bytes - aside_bytes) return 0;
    auto f = std::find_if(aside_folders.begin(), aside_folders.end(),
                          [&](const AsideFolder& a) { return a.dev == folder.st_dev && a.ino == folder.st_ino; });
    try {
      if (f == aside_folders.end()) {
        if (aside_folders.size() >= k_aside_max_folders) return 0;
        aside_folders.reserve(k_aside_max_folders);
        const int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return 0;
        aside_folders.push_back({folder.st_dev, folder.st_ino, fd, 0});
        f = aside_folders.end() - 1;
      }
      AsideLink link;
      link.folder = f->fd;
      link.dev = folder.st_dev;
      link.bytes = bytes;
      id = ++aside_last_id;
      asides.emplace(id, std::move(link));
    } catch (const std::bad_alloc&) {
      if (f != aside_folders.end() && f->links == 0) {
        close(f->fd);
        aside_folders.erase(f);
      }
      return 0;
    }
    ++f->links;
    aside_bytes += bytes;
  }
  static std::atomic<uint32_t> counter{0};
  const int kept = static_cast<int>(std::min(std::strlen(name), size_t{NAME_MAX - 16}));
  char hidden[NAME_MAX + 1];
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint32_t tag = static_cast<uint32_t>(getpid()) * 2246822519u ^ counter.fetch_add(1) * 3266489917u ^
                         static_cast<uint32_t>(SDL_GetPerformanceCounter());
    SDL_snprintf(hidden, sizeof hidden, ".%.*s.%08x.tmp", kept, name, tag);
    if (linkat(dir, name, dir, hidden, 0) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    struct stat st;
    if (fstatat(dir, hidden, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard lock(disk_mutex);
      const auto a = asides.find(id);
      if (a != asides.end()) {
        try {
          a->second.name = hidden;
          a->second.ino = st.st_ino;
          return id;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    (void)unlinkat(dir, hidden, 0);  // given up meanwhile, or no memory
    break;
  }
  vfs_disk_free(id);
  return 0;
}

void vfs_disk_free(uint64_t id) {
  if (id == 0) return;
  AsideLink link;
  uint64_t holder = 0;
  {
    std::lock_guard lock(disk_mutex);
    if (!take_aside(id, &link)) return;
    holder = hold(link.dev, -1, link.bytes);
  }
  unlink_aside(link);
  let_go(holder);
}

static int free_job(void* argument) {
  vfs_disk_free(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument)));
  return 0;
}

// Frees a link aside on the janitor's lane (here when it takes no job).
static void free_on_lane(uint64_t id) {
  if (id == 0) return;
  if (!janitor_submit(free_job, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), JANITOR_TARGET_LANE, false))
    vfs_disk_free(id);
}

// A full disk.

bool vfs_disk_give_up(const char* directory, std::string_view name) {
  struct stat full {};
  const int folder = vfs_open_folder_below(directory, name);
  const bool known = folder >= 0 && fstat(folder, &full) == 0;
  if (folder >= 0) close(folder);
  std::vector<AsideLink> taken;
  {
    std::lock_guard lock(disk_mutex);
    if (known) {
      asides_paused_dev = full.st_dev;
      asides_paused_until = SDL_GetTicks64() + k_aside_pause_ms;
    }
    take_asides([&](const AsideLink& a) { return !known || a.dev == full.st_dev; }, &taken);
  }
  for (const AsideLink& a : taken) unlink_aside(a);
  return !taken.empty();
}

bool vfs_disk_wait_for_room(const char* directory, std::string_view name, int64_t need) {
  FullDiskWaits& waits = full_disk_waits;
  if (waits.left <= waits.left.zero()) return false;
  struct stat full;
  struct statvfs room;
  const int folder = vfs_open_folder_below(directory, name);
  if (folder < 0) return false;
  const bool known = fstat(folder, &full) == 0;
  // The room anyone may take (ext4 keeps some for itself, even from root).
  const int64_t free_now = need >= 0 && fstatvfs(folder, &room) == 0
                               ? static_cast<int64_t>(room.f_bavail) * static_cast<int64_t>(room.f_frsize)
                               : -1;
  close(folder);
  if (!known) return false;
  // The contents held on that file system whose room would come free, if
  // they would make the room needed with the room free now.
  Holder those[k_full_disk_wait_for];
  size_t count = 0;
  int64_t held = 0;
  std::unique_lock lock(disk_mutex);
  for (const Holder& h : holders) {
    const int64_t bytes = h.dev == full.st_dev && count < k_full_disk_wait_for ? room_held(h) : 0;
    if (bytes <= 0) continue;
    those[count++] = {h.id, h.dev, -1, bytes};
    held += bytes;
  }
  if (held == 0 || (free_now >= 0 && free_now + held < need)) return false;
  lock.unlock();
  std::string what;
  try {
    what.append(directory).append("/").append(name);
  } catch (const std::bad_alloc&) {
  }
  vfs_disk_observe(VfsDiskEvent::full_disk_wait, what.c_str());
  const auto start = std::chrono::steady_clock::now();
  lock.lock();
  // Until those gone make the room (all of them, when the room free is not known).
  holder_gone.wait_for(lock, waits.left, [&] {
    int64_t freed = 0, left = 0;
    for (size_t i = 0; i < count; ++i) {
      const bool still = std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.id == those[i].id; });
      (still ? left : freed) += those[i].bytes;
    }
    return left == 0 || (free_now >= 0 && free_now + freed >= need);
  });
  lock.unlock();
  if (waits.ticks) waits.left -= std::chrono::steady_clock::now() - start;
  return true;
}

void vfs_disk_waited_in_vain() {
  if (full_disk_waits.ticks) full_disk_waits.left = full_disk_waits.left.zero();
}

void vfs_disk_tick() {
  full_disk_waits.ticks = true;
  full_disk_waits.left = k_full_disk_wait;
}

void vfs_disk_clear_folder(int folder) {
  struct stat st;
  std::vector<AsideLink> taken;
  if (fstat(folder, &st) == 0) {
    std::lock_guard lock(disk_mutex);
    const auto f = std::find_if(aside_folders.begin(), aside_folders.end(),
                                [&](const AsideFolder& a) { return a.dev == st.st_dev && a.ino == st.st_ino; });
    if (f != aside_folders.end()) {
      const int fd = f->fd;
      take_asides([fd](const AsideLink& a) { return a.folder == fd; }, &taken);
    }
    folders_cleared.erase({st.st_dev, st.st_ino});  // a folder made later may get its number
  }
  for (const AsideLink& a : taken) unlink_aside(a);
  remove_abandoned_in(folder);
}

// Syncs.

// Puts the file of a sync, then (unless a later sync in its folder will) the
// folder, on the disk. While the file is open it is a holder: a write on a
// full disk may wait for the content it keeps.
static void sync_file(const DiskSync& s) {
  const size_t slash = s.name.rfind('/');
  const char* part = s.name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  // Never creating a folder: one the game deleted meanwhile took the file with it.
  const int dir = vfs_open_folder_below(s.directory.c_str(), s.name);
  if (dir < 0) return;
  // A file the process may write but not read (mode 0200) is synced through a write-only descriptor.
  int fd = openat(dir, part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = openat(dir, part, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // Gone meanwhile: nothing of this write to keep.
    if (errno != ENOENT) {
      log_errorf("Engine", "Couldn't open '%s' to put it on the disk: %s (a power cut now could lose its new content)",
                 s.key.c_str(), std::strerror(errno));
    }
  } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {  // else replaced by something else meanwhile
    uint64_t holder = 0;
    {
      std::lock_guard lock(disk_mutex);
      holder = hold(st.st_dev, fd, 0);
    }
    if (fdatasync(fd) != 0) {
      log_errorf("Engine", "Couldn't put '%s' on the disk: %s (a power cut now could lose its new content)",
                 s.key.c_str(), std::strerror(errno));
    } else {
      vfs_disk_observe(VfsDiskEvent::file_synced, s.key.c_str());
    }
    if (holder != 0) {
      // Closing frees a content replaced meanwhile: from here on that is a free under way.
      std::lock_guard lock(disk_mutex);
      for (Holder& h : holders) {
        if (h.id != holder) continue;
        h.bytes = room_held(h);
        h.fd = -1;
      }
    }
    close(fd);
    fd = -1;
    let_go(holder);
  }
  if (fd >= 0) close(fd);
  bool later = false;
  {
    std::lock_guard lock(disk_mutex);
    later = folder_syncs_queued.count(s.folder) != 0;
  }
  if (!later) {
    if (fsync(dir) == 0) {
      vfs_disk_observe(VfsDiskEvent::directory_synced, s.folder.c_str());
    } else if (errno != EINVAL) {
      log_errorf("Engine", "Couldn't sync the directory of '%s' after replacing it: %s", s.key.c_str(),
                 std::strerror(errno));
    }
  }
  if (first_sync_in(dir)) remove_abandoned_in(dir);
  close(dir);
}

static int disk_sync_job(void* argument) {
  auto* s = static_cast<DiskSync*>(argument);
  bool covered = false;
  {
    std::lock_guard lock(disk_mutex);
    forget_queued(*s);
    covered = s->covered;
  }
  if (!covered) sync_file(*s);
  // The content its name replaced last: its disk writes are done by now.
  free_on_lane(s->aside);
  delete s;
  return 0;
}

bool vfs_disk_queue_sync(const char* directory, std::string_view name, uint64_t aside) {
  const int workers = janitor_thread_count();
  if (workers <= 0) return false;
  auto* s = new (std::nothrow) DiskSync;
  if (!s) return false;
  try {
    s->directory = directory;
    s->name = name;
    s->key = s->directory + "/" + s->name;
    s->folder = s->key.substr(0, s->key.rfind('/'));
  } catch (const std::bad_alloc&) {
    delete s;
    return false;
  }
  bool submit = false;
  uint64_t older = 0;  // the link a queued sync of the name held before this one
  {
    std::lock_guard lock(disk_mutex);
    try {
      const auto [q, inserted] = syncs_queued.try_emplace(s->key, s);
      if (inserted) {
        try {
          ++folder_syncs_queued[s->folder];
        } catch (const std::bad_alloc&) {
          syncs_queued.erase(q);
          throw;
        }
      }
      // A sync of this name that has not begun will see this content. It
      // keeps the newest content replaced: the rename that put that one in
      // place may have started its disk writes a moment ago. The older one
      // it held goes to the lane.
      if (aside != 0) {
        older = q->second->aside;
        q->second->aside = aside;
      }
      submit = inserted;
    } catch (const std::bad_alloc&) {
      delete s;
      return false;
    }
  }
  free_on_lane(older);
  if (!submit) {
    delete s;
    return true;
  }
  // The last worker publishes the log: syncs go to the others when there are,
  // those of one name always to the same worker.
  const size_t hash = std::hash<std::string>{}(s->key);
  const int target = 1 + static_cast<int>(hash % static_cast<size_t>(workers > 1 ? workers - 1 : 1));
  if (!janitor_submit(disk_sync_job, s, target, false)) disk_sync_job(s);  // here and now
  return true;
}

// The quit.

void vfs_disk_quit() {
  vfs_stop_background_sweeps();
  {
    std::lock_guard lock(disk_mutex);
    asides_paused_until = 0;
    folders_cleared.clear();
  }
  // One queued sync of each folder, for the way to it and its key.
  struct Folder {
    std::string directory, name, key;
  };
  std::vector<Folder> folders;
  {
    std::lock_guard lock(disk_mutex);
    if (syncs_queued.size() <= k_quit_syncs_one_by_one) return;
    try {
      std::unordered_set<std::string_view> seen;
      for (const auto& [key, s] : syncs_queued) {
        if (seen.insert(s->folder).second) folders.push_back({s->directory, s->name, s->folder});
      }
    } catch (const std::bad_alloc&) {
      return;  // one by one, then
    }
    for (const auto& [key, s] : syncs_queued) s->covered = true;
  }
  // Each file system once, through the first of its folders, then each folder.
  std::vector<dev_t> systems;
  for (const Folder& f : folders) {
    const int fd = vfs_open_folder_below(f.directory.c_str(), f.name);
    struct stat st;
    if (fd < 0) continue;  // gone meanwhile, and its files with it
    if (fstat(fd, &st) == 0 && std::find(systems.begin(), systems.end(), st.st_dev) == systems.end()) {
      try {
        systems.push_back(st.st_dev);
      } catch (const std::bad_alloc&) {
      }
      if (syncfs(fd) == 0) {
        vfs_disk_observe(VfsDiskEvent::file_system_synced, f.key.c_str());
      } else {
        log_errorf("Engine", "Couldn't put the files written below '%s' on the disk: %s (a power cut now could lose "
                   "their new content)", f.key.c_str(), std::strerror(errno));
      }
    }
    close(fd);
  }
  for (const Folder& f : folders) {
    const int fd = vfs_open_folder_below(f.directory.c_str(), f.name);
    if (fd < 0) continue;
    if (fsync(fd) == 0) {
      vfs_disk_observe(VfsDiskEvent::directory_synced, f.key.c_str());
    } else if (errno != EINVAL) {
      log_errorf("Engine", "Couldn't sync the directory '%s': %s", f.key.c_str(), std::strerror(errno));
    }
    close(fd);
  }
}
