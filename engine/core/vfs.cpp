#include "engine/core/vfs.h"

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

static void* alloc_malloc(PHYSFS_uint64 n) {
  return n > SIZE_MAX ? nullptr : SDL_malloc(static_cast<size_t>(n));
}
static void* alloc_realloc(void* p, PHYSFS_uint64 n) {
  return n > SIZE_MAX ? nullptr : SDL_realloc(p, static_cast<size_t>(n));
}
static void alloc_free(void* p) { SDL_free(p); }

const PHYSFS_Allocator vfs_physfs_allocator = {nullptr, nullptr, alloc_malloc, alloc_realloc, alloc_free};

// The file system's last error text on this thread.
static const char* physfs_error_text() {
  const char* text = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
  return text ? text : "unknown error";
}

void vfs_free(void* p) { SDL_free(p); }

char* vfs_read_file(const char* path, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!path || vfs_path_is_temporary(path)) return nullptr;
  vfs_settle(path, false);
  PHYSFS_Stat st;
  if (!PHYSFS_stat(path, &st)) return nullptr;
  if (st.filetype == PHYSFS_FILETYPE_DIRECTORY) return nullptr;  // not a file, not an empty one
  if (st.filetype == PHYSFS_FILETYPE_OTHER) {
    // A FIFO, device or socket: opening it could wait for a writer forever.
    log_errorf("Engine", "Refusing to read '%s': it is not a regular file", path);
    return nullptr;
  }
  if (st.filesize < 0 || static_cast<uint64_t>(st.filesize) >= SIZE_MAX) return nullptr;
  const size_t size = static_cast<size_t>(st.filesize);
  char* buf = static_cast<char*>(SDL_malloc(size + 1));
  if (!buf) return nullptr;
  PHYSFS_File* f = PHYSFS_openRead(path);
  if (!f) {
    SDL_free(buf);
    return nullptr;
  }
  const PHYSFS_sint64 got = PHYSFS_readBytes(f, buf, size);
  PHYSFS_close(f);
  if (got < 0 || static_cast<uint64_t>(got) != size) {
    SDL_free(buf);
    return nullptr;
  }
  buf[size] = '\0';
  if (out_length) *out_length = size;
  return buf;
}

char** vfs_read_lines(const char* path, size_t* out_count) {
  if (out_count) *out_count = 0;
  size_t length = 0;
  char* text = vfs_read_file(path, &length);
  if (!text) return nullptr;
  size_t room = 1024;
  char** lines = static_cast<char**>(SDL_malloc(room * sizeof(char*)));
  if (!lines) {
    SDL_free(text);
    return nullptr;
  }
  size_t count = 0;
  lines[count++] = text;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') text[i++] = '\0';
    text[i] = '\0';
    if (count == room) {
      if (room > SIZE_MAX / (2 * sizeof(char*))) goto fail;
      auto* grown = static_cast<char**>(SDL_realloc(lines, room * 2 * sizeof(char*)));
      if (!grown) goto fail;
      lines = grown;
      room *= 2;
    }
    lines[count++] = text + i + 1;
  }
  {
    // count < SIZE_MAX / sizeof(char*) since the array held count pointers.
    auto* fitted = static_cast<char**>(SDL_realloc(lines, (count + 1) * sizeof(char*)));
    if (!fitted) {
      if (count == room) goto fail;
      fitted = lines;  // shrinking failed: keep the larger block
    }
    lines = fitted;
    lines[count] = nullptr;
    if (out_count) *out_count = count;
    return lines;
  }
fail:
  SDL_free(lines);
  SDL_free(text);
  return nullptr;
}

void vfs_free_lines(char** lines) {
  if (!lines) return;
  SDL_free(lines[0]);
  SDL_free(lines);
}

int64_t vfs_file_size(const char* path) {
  PHYSFS_Stat st;
  if (!path || vfs_path_is_temporary(path)) return -1;
  vfs_settle(path, false);
  if (!PHYSFS_stat(path, &st)) return -1;
  return st.filesize;
}

bool vfs_exists(const char* path) {
  if (!path || vfs_path_is_temporary(path)) return false;
  vfs_settle(path, false);
  return PHYSFS_exists(path) != 0;
}

// The read-only stream over a virtual file.

static PHYSFS_File* rw_file(SDL_RWops* rw) { return static_cast<PHYSFS_File*>(rw->hidden.unknown.data1); }

static Sint64 SDLCALL rw_size(SDL_RWops* rw) { return PHYSFS_fileLength(rw_file(rw)); }

static Sint64 SDLCALL rw_seek(SDL_RWops* rw, Sint64 offset, int whence) {
  PHYSFS_File* f = rw_file(rw);
  Sint64 pos = 0;
  if (whence == RW_SEEK_SET) {
    pos = offset;
  } else if (whence == RW_SEEK_CUR) {
    const PHYSFS_sint64 cur = PHYSFS_tell(f);
    if (cur < 0) {
      SDL_SetError("Can't find position in file: %s", physfs_error_text());
      return -1;
    }
    if (offset == 0) return cur;
    if (__builtin_add_overflow(cur, offset, &pos)) pos = -1;
  } else if (whence == RW_SEEK_END) {
    const PHYSFS_sint64 len = PHYSFS_fileLength(f);
    if (len < 0) {
      SDL_SetError("Can't find end of file: %s", physfs_error_text());
      return -1;
    }
    if (__builtin_add_overflow(len, offset, &pos)) pos = -1;
  } else {
    SDL_SetError("Invalid 'whence' parameter.");
    return -1;
  }
  if (pos < 0) {
    SDL_SetError("Attempt to seek past start of file.");
    return -1;
  }
  if (!PHYSFS_seek(f, static_cast<PHYSFS_uint64>(pos))) {
    SDL_SetError("PhysicsFS error: %s", physfs_error_text());
    return -1;
  }
  return pos;
}

static size_t SDLCALL rw_read(SDL_RWops* rw, void* ptr, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  size_t total = 0;
  if (__builtin_mul_overflow(size, count, &total) || total > static_cast<size_t>(INT64_MAX)) {
    SDL_SetError("Read request too large.");
    return 0;
  }
  PHYSFS_File* f = rw_file(rw);
  const PHYSFS_sint64 got = PHYSFS_readBytes(f, ptr, total);
  if (got >= 0 && static_cast<size_t>(got) == total) return count;
  if (got >= 0 && PHYSFS_eof(f)) return static_cast<size_t>(got) / size;
  SDL_SetError("PhysicsFS error: %s", physfs_error_text());
  return 0;
}

static size_t SDLCALL rw_write(SDL_RWops* rw, const void* ptr, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  size_t total = 0;
  if (__builtin_mul_overflow(size, count, &total) || total > static_cast<size_t>(INT64_MAX)) {
    SDL_SetError("Write request too large.");
    return 0;
  }
  const PHYSFS_sint64 put = PHYSFS_writeBytes(rw_file(rw), ptr, total);
  if (put < 0 || static_cast<size_t>(put) != total) SDL_SetError("PhysicsFS error: %s", physfs_error_text());
  // Whole objects written; a failed write is 0, never a wrapped -1.
  return put < 0 ? 0 : static_cast<size_t>(put) / size;
}

static int SDLCALL rw_close(SDL_RWops* rw) {
  if (!PHYSFS_close(rw_file(rw))) {
    SDL_SetError("PhysicsFS error: %s", physfs_error_text());
    return -1;
  }
  SDL_FreeRW(rw);
  return 0;
}

SDL_RWops* vfs_rwops_open(const char* path) {
  vfs_settle(path, false);
  PHYSFS_File* f = path && !vfs_path_is_temporary(path) ? PHYSFS_openRead(path) : nullptr;
  if (!f) {
    SDL_SetError("PhysicsFS error: %s", physfs_error_text());
    return nullptr;
  }
  SDL_RWops* rw = SDL_AllocRW();
  if (!rw) {
    PHYSFS_close(f);
    return nullptr;
  }
  rw->type = SDL_RWOPS_UNKNOWN;
  rw->size = rw_size;
  rw->seek = rw_seek;
  rw->read = rw_read;
  rw->write = rw_write;
  rw->close = rw_close;
  rw->hidden.unknown.data1 = f;
  return rw;
}

// Names reach here from game code through the file natives: only relative
// names below the directory are written. ".." is refused as a whole path
// component ("v1..2.txt" is an ordinary name).
static bool name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

static void log_refusal(std::string_view name, const char* directory, const char* reason) {
  const size_t shown = std::min(name.find('\0'), std::min(name.size(), size_t{256}));
  log_errorf("Engine", "Refusing to write '%.*s' in '%s': %s", static_cast<int>(shown),
             name.empty() ? "" : name.data(), directory, reason);
}

// The engine's temporary files: ".<name>.<8 lowercase hex digits>.tmp" beside
// the file they stand in for, <name> cut to k_temp_kept bytes.
constexpr size_t k_temp_kept = NAME_MAX - 16;
constexpr size_t k_temp_extra = 14;  // the dots, the digits and "tmp"

bool vfs_is_temporary_name(std::string_view n) {
  if (n.size() <= k_temp_extra || n.size() > NAME_MAX || n.front() != '.') return false;
  if (n.substr(n.size() - 4) != ".tmp" || n[n.size() - 13] != '.') return false;
  for (size_t i = n.size() - 12; i < n.size() - 4; ++i) {
    const char c = n[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view stands_for = n.substr(1, n.size() - k_temp_extra);
  return stands_for.size() <= k_temp_kept && stands_for.find('/') == std::string_view::npos &&
         stands_for.find('\0') == std::string_view::npos;
}

bool vfs_path_is_temporary(const char* path) {
  if (!path) return false;
  std::string_view p(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return vfs_is_temporary_name(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Removes the temporary file `name` in `dir` when no write holds it: a write
// keeps its temporary file locked from creation until it is renamed, so a
// lock that can be taken means the write that made it was interrupted. Only
// a regular file is removed, never through a link.
static bool remove_if_abandoned(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held;
  bool removed = false;
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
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

// Removes the abandoned temporary files of `stands_for` in `dir`.
static void remove_leftovers_of(int dir, std::string_view stands_for) {
  stands_for = stands_for.substr(0, k_temp_kept);
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    const std::string_view n(e->d_name);
    if (n.size() == stands_for.size() + k_temp_extra && vfs_is_temporary_name(n) &&
        n.substr(1, stands_for.size()) == stands_for) {
      remove_if_abandoned(dirfd(d), e->d_name);
    }
  }
  closedir(d);
}

static int sweep_directory(int dir, int depth, bool recursive, int* budget) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = readdir(d)) {
    if (--*budget < 0) break;
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (vfs_is_temporary_name(n)) {
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) removed += remove_if_abandoned(dirfd(d), n) ? 1 : 0;
      continue;
    }
    if (!recursive || depth >= 16 || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    const int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // not a directory, or a link to one
    removed += sweep_directory(sub, depth + 1, recursive, budget);
    close(sub);
  }
  closedir(d);
  return removed;
}

int vfs_remove_abandoned_temporaries(const char* directory, bool recursive) {
  if (!directory) return 0;
  const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int budget = 20000;  // entries looked at, so a huge tree cannot hold up the start
  const int removed = sweep_directory(dir, 0, recursive, &budget);
  close(dir);
  if (removed > 0) {
    log_infof("Engine", "Removed %d temporary file%s left by interrupted writes in '%s'", removed,
              removed == 1 ? "" : "s", directory);
  }
  return removed;
}

// Directories whose sync is queued and has not begun: a rename made before
// the sync begins is covered by it, so one queued sync per directory is enough.
namespace {
struct DirKey {
  dev_t dev;
  ino_t ino;
};
struct DirSync {
  int fd;
  DirKey key;
};
SDL_SpinLock pending_lock = 0;
DirKey pending_syncs[8];
int pending_count = 0;

bool take_pending(DirKey key) {
  for (int i = 0; i < pending_count; ++i) {
    if (pending_syncs[i].dev == key.dev && pending_syncs[i].ino == key.ino) {
      pending_syncs[i] = pending_syncs[--pending_count];
      return true;
    }
  }
  return false;
}
}  // namespace

static int sync_directory_job(void* argument) {
  auto* job = static_cast<DirSync*>(argument);
  SDL_AtomicLock(&pending_lock);
  take_pending(job->key);
  SDL_AtomicUnlock(&pending_lock);
  if (fsync(job->fd) != 0 && errno != EINVAL) {
    log_errorf("Engine", "Couldn't sync a directory after replacing a file in it: %s", std::strerror(errno));
  }
  close(job->fd);
  SDL_free(job);
  return 0;
}

// Makes a rename in `dir` durable. The file itself is on the disk already, so
// until the directory is synced a crash leaves either the previous file or the
// new one: the sync goes to the janitor when it runs, off the caller's thread.
static void sync_directory(int dir) {
  struct stat st;
  if (fstat(dir, &st) == 0) {
    const DirKey key{st.st_dev, st.st_ino};
    SDL_AtomicLock(&pending_lock);
    bool queued = false;
    for (int i = 0; i < pending_count && !queued; ++i)
      queued = pending_syncs[i].dev == key.dev && pending_syncs[i].ino == key.ino;
    const bool reserved = !queued && pending_count < static_cast<int>(std::size(pending_syncs));
    if (reserved) pending_syncs[pending_count++] = key;
    SDL_AtomicUnlock(&pending_lock);
    if (queued) return;
    if (reserved) {
      const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
      auto* job = static_cast<DirSync*>(SDL_malloc(sizeof(DirSync)));
      if (copy >= 0 && job) {
        *job = DirSync{copy, key};
        if (janitor_submit(sync_directory_job, job, JANITOR_TARGET_SHARED, false)) return;
      }
      SDL_AtomicLock(&pending_lock);
      take_pending(key);
      SDL_AtomicUnlock(&pending_lock);
      if (copy >= 0) close(copy);
      SDL_free(job);
    }
  }
  (void)fsync(dir);  // no janitor: here and now
}

// Commits of whole-file writes. While the janitor runs, a whole-file write
// puts its content in the temporary file during the tick and hands the rest
// (putting it on the disk, the rename over the file, the directory sync) to
// one worker chosen by the path, so the commits of a path run in order. A
// later write of a path whose commit has not begun takes its place (the
// earlier temporary file is removed), so a game that saves every tick queues
// one disk sync, not one per tick. Whatever could see the path first settles
// its pending commit: it waits for one that is running, and runs one that has
// not begun itself, so the wait is bounded by the commit.
namespace {

struct Commit {
  int dir = -1;  // the file's directory
  int fd = -1;   // the temporary file: open, so it stays locked until renamed
  char name[NAME_MAX + 1] = {};
  char temp[NAME_MAX + 1] = {};
  char label[PATH_MAX] = {};  // "<directory>/<name>" for log lines
};

struct PendingPath {
  uint64_t id;
  std::string path;  // the name as readers give it, without "." or empty components
  dev_t dev;         // the directory and the file name in it: one file
  ino_t ino;
  std::string name;
  Commit* queued = nullptr;  // not yet begun
  bool running = false;      // a commit is landing
  bool ahead = false;        // the next one is being synced by a reader meanwhile
  bool job_queued = false;
};

std::mutex commits_mutex;
std::condition_variable commit_landed;
std::vector<PendingPath*> pending_paths;
std::atomic<int> pending_path_count{0};
uint64_t last_pending_id = 0;

// "a//b/./c/" -> "a/b/c".
std::string normal_path(std::string_view p) {
  std::string out;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = slash + 1;
  }
  return out;
}

bool path_matches(const std::string& pending, const std::string& path, bool below) {
  if (pending == path) return true;
  if (!below) return false;
  if (path.empty()) return true;
  return pending.size() > path.size() && pending.compare(0, path.size(), path) == 0 && pending[path.size()] == '/';
}

PendingPath* find_pending(uint64_t id) {
  for (PendingPath* e : pending_paths)
    if (e->id == id) return e;
  return nullptr;
}

void drop_if_idle(PendingPath* e) {
  if (e->queued || e->running || e->ahead || e->job_queued) return;
  pending_paths.erase(std::find(pending_paths.begin(), pending_paths.end(), e));
  pending_path_count.fetch_sub(1);
  delete e;
}

void discard_commit(Commit* c) {
  (void)unlinkat(c->dir, c->temp, 0);
  close(c->fd);
  close(c->dir);
  delete c;
}

}  // namespace

// Puts the temporary file on the disk: its data and size (fdatasync leaves out
// only the times).
static bool sync_commit(Commit* c, int* error) {
  if (fdatasync(c->fd) == 0) return true;
  *error = errno;
  return false;
}

// Renames the synced temporary file over the file and makes the rename
// durable; when the sync or the rename failed, the temporary file is removed
// and the file is as it was.
static void place_commit(Commit* c, bool synced, int error) {
  bool ok = synced;
  if (ok && renameat(c->dir, c->temp, c->dir, c->name) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) (void)unlinkat(c->dir, c->temp, 0);
  close(c->fd);
  if (ok) {
    sync_directory(c->dir);
    remove_leftovers_of(c->dir, c->name);
  } else {
    log_errorf("Engine", "Couldn't write '%s': %s (the write had been reported done; the file is as it was)",
               c->label, std::strerror(error));
  }
  close(c->dir);
  delete c;
}

static void land_commit(Commit* c) {
  int error = 0;
  const bool synced = sync_commit(c, &error);
  place_commit(c, synced, error);
}

// Runs the commit queued for `e`, which is neither running nor ahead; the lock is held on
// entry and on return, and `e` may be gone by then.
static void run_queued(PendingPath* e, std::unique_lock<std::mutex>& lock) {
  Commit* c = e->queued;
  e->queued = nullptr;
  e->running = true;
  lock.unlock();
  land_commit(c);
  lock.lock();
  e->running = false;
  drop_if_idle(e);
  commit_landed.notify_all();
}

// The job of an entry has begun (on the janitor, or here when none could be
// queued): it lands what the entry still holds, after a running commit.
static void take_job(uint64_t id, std::unique_lock<std::mutex>& lock) {
  PendingPath* e = find_pending(id);
  if (e) e->job_queued = false;
  while (e && (e->running || e->ahead)) {
    commit_landed.wait(lock);
    e = find_pending(id);
  }
  if (!e) return;
  if (e->queued) {
    run_queued(e, lock);
  } else {
    drop_if_idle(e);  // settled by a reader meanwhile
  }
}

static int commit_job(void* argument) {
  std::unique_lock lock(commits_mutex);
  take_job(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument)), lock);
  return 0;
}

// A reader that finds a commit running and the next one queued puts the next
// one on the disk meanwhile, and renames it once the running one has landed:
// it waits for the longer of the two syncs, not for both.
static void sync_ahead(PendingPath* e, std::unique_lock<std::mutex>& lock) {
  Commit* c = e->queued;
  e->queued = nullptr;
  e->ahead = true;
  lock.unlock();
  int error = 0;
  const bool synced = sync_commit(c, &error);
  lock.lock();
  while (e->running) commit_landed.wait(lock);  // `e` stays while `ahead`
  e->ahead = false;
  e->running = true;
  lock.unlock();
  place_commit(c, synced, error);
  lock.lock();
  e->running = false;
  drop_if_idle(e);
  commit_landed.notify_all();
}

static void settle(const std::string& path, bool below) {
  std::unique_lock lock(commits_mutex);
  for (;;) {
    PendingPath* found = nullptr;
    int rank = 0;  // 3: lands at once, 2: syncs ahead, 1: waits
    for (PendingPath* e : pending_paths) {
      if (!(e->queued || e->running || e->ahead) || !path_matches(e->path, path, below)) continue;
      const int r = !e->running && !e->ahead ? 3 : e->running && e->queued && !e->ahead ? 2 : 1;
      if (r > rank) {
        found = e;
        rank = r;
      }
    }
    if (!found) return;
    if (rank == 3) {
      run_queued(found, lock);
    } else if (rank == 2) {
      sync_ahead(found, lock);
    } else {
      commit_landed.wait(lock);
    }
  }
}

void vfs_settle(const char* path, bool below) {
  if (pending_path_count.load() == 0 || !path) return;
  settle(normal_path(path), below);
}

void vfs_settle_all() { vfs_settle("", true); }

static void settle_name(std::string_view name, bool below) {
  if (pending_path_count.load() != 0) settle(normal_path(name), below);
}

// Hands the commit of a complete temporary file to the janitor; false when it
// could not (no worker runs), and the caller lands it.
static bool hand_over_commit(std::string_view name, Commit* c) {
  const int workers = janitor_thread_count();
  struct stat st;
  if (workers <= 0 || fstat(c->dir, &st) != 0) return false;
  std::string path = normal_path(name);
  const size_t hash = std::hash<std::string>{}(path);
  uint64_t id = 0;
  Commit* superseded = nullptr;
  bool submit = false;
  {
    std::lock_guard lock(commits_mutex);
    PendingPath* entry = nullptr;
    for (PendingPath* e : pending_paths) {
      if (e->dev == st.st_dev && e->ino == st.st_ino && e->name == c->name) entry = e;
    }
    if (!entry) {
      entry = new (std::nothrow) PendingPath{last_pending_id + 1, std::move(path), st.st_dev, st.st_ino, c->name};
      if (!entry) return false;
      ++last_pending_id;
      pending_paths.push_back(entry);
      pending_path_count.fetch_add(1);
    }
    superseded = entry->queued;
    entry->queued = c;
    submit = !entry->job_queued;
    entry->job_queued = true;
    id = entry->id;
  }
  if (superseded) discard_commit(superseded);
  if (!submit) return true;
  // The last worker publishes the log: commits go to the others when there are.
  const int target = 1 + static_cast<int>(hash % static_cast<size_t>(workers > 1 ? workers - 1 : 1));
  if (janitor_submit(commit_job, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), target, false)) return true;
  std::unique_lock lock(commits_mutex);
  take_job(id, lock);
  return true;
}

enum class OpenBelow { opened, through_link, not_regular, failed };

// Where a whole-file write goes: the new content is written to `temp` in the
// directory `dir` and renamed over `name` once it is complete, so a write
// that fails partway (a full disk, a file size limit, the process killed)
// leaves the previous file as it was. Where no replacement can take the
// file's place as the file itself would, `in_place` says why and the file is
// written where it is, as a plain write does.
struct Replacement {
  int dir = -1;
  char name[NAME_MAX + 1] = {};
  char temp[NAME_MAX + 1] = {};
  const char* in_place = nullptr;
};

// Copies one path component into a NUL-terminated buffer; false when too long.
static bool component_text(std::string_view component, char (&out)[NAME_MAX + 1]) {
  if (component.size() > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, component.data(), component.size());
  out[component.size()] = '\0';
  return true;
}

enum : int { k_mode_truncate = 3 };  // the existing file, emptied (a write in place)

// Opens the last component for appending (mode 1), as a new file (mode 2) or,
// existing, emptied for a write in place (k_mode_truncate).
static OpenBelow open_in_place(int dir, const char* part, int mode, int* out_fd) {
  const int how = mode == 1 ? O_APPEND | O_CREAT : mode == 2 ? O_EXCL | O_CREAT : O_TRUNC;
  const int fd = openat(dir, part, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | how, 0666);
  if (fd < 0) {
    if (errno == ENXIO) return OpenBelow::not_regular;  // a FIFO nobody reads, or a socket
    return errno == ELOOP ? OpenBelow::through_link : OpenBelow::failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return OpenBelow::not_regular;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status != -1) (void)fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  *out_fd = fd;
  return OpenBelow::opened;
}

// Opens a new temporary file beside the last component, which must be a
// regular file or missing. The temporary name is hidden (a leading dot) and
// tells which file it stands in for; it stays locked until it is renamed, so
// the sweeps of abandoned ones pass it by. The replaced file's owner and
// permissions carry over. A file the process may not write is refused, as a
// plain write would refuse it.
static OpenBelow open_replacement(int dir, const char* part, std::string_view name, Replacement* out,
                                  int* out_fd) {
  if (!*part) {  // "saves/": no file name
    errno = ENOENT;
    return OpenBelow::failed;
  }
  struct stat st;
  const bool exists = fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return OpenBelow::failed;
  if (exists && S_ISLNK(st.st_mode)) return OpenBelow::through_link;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return OpenBelow::failed;
  }
  if (exists && !S_ISREG(st.st_mode)) return OpenBelow::not_regular;
  if (exists && faccessat(dir, part, W_OK, AT_EACCESS) != 0) return OpenBelow::failed;
  std::memcpy(out->name, part, std::strlen(part) + 1);
  static std::atomic<uint32_t> counter{0};
  const int kept = static_cast<int>(std::min(std::strlen(part), k_temp_kept));
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t tag = static_cast<uint32_t>(getpid()) * 2654435761u ^ counter.fetch_add(1) * 40503u ^
                   static_cast<uint32_t>(SDL_GetPerformanceCounter());
    SDL_snprintf(out->temp, sizeof out->temp, ".%.*s.%08x.tmp", kept, part, tag);
    const int fd = openat(dir, out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      if (!exists || (errno != EACCES && errno != EPERM)) return OpenBelow::failed;
      out->in_place = "its directory is not writable";
      settle_name(name, false);  // an earlier commit must not land over it
      return open_in_place(dir, part, k_mode_truncate, out_fd);
    }
    // A sweep that took the lock first is removing this file: take another.
    // (Without locks on this file system no sweep can take one either.)
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      continue;
    }
    struct stat mine;
    if (fstat(fd, &mine) != 0 || mine.st_nlink == 0) {
      close(fd);
      continue;
    }
    if (exists) {
      if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0) {
        (void)unlinkat(dir, out->temp, 0);
        close(fd);
        out->in_place = "a replacement could not keep its owner";
        settle_name(name, false);
        return open_in_place(dir, part, k_mode_truncate, out_fd);
      }
      (void)fchmod(fd, st.st_mode & 07777);
    }
    *out_fd = fd;
    return OpenBelow::opened;
  }
  return OpenBelow::failed;
}

// Walks `name` below `directory` one component at a time without following a
// symbolic link: on success *out_dir is the last directory (open) and `last`
// holds the last component. Missing directories are created when `create`.
static OpenBelow walk_below(const char* directory, std::string_view name, bool create, int* out_dir,
                            char (&last)[NAME_MAX + 1]) {
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT && create) {
    // The directory itself is the engine's own choice: create what is missing of it.
    if (char* copy = SDL_strdup(directory)) {
      for (char* p = copy + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        (void)mkdir(copy, 0755);
        *p = '/';
      }
      (void)mkdir(copy, 0755);
      SDL_free(copy);
    }
    dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return OpenBelow::failed;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const bool is_last = slash == std::string_view::npos;
    const std::string_view component = name.substr(start, is_last ? std::string_view::npos : slash - start);
    char part[NAME_MAX + 1];
    if (!component_text(component, part)) {
      close(dir);
      return OpenBelow::failed;
    }
    if (is_last) {
      std::memcpy(last, part, sizeof part);
      *out_dir = dir;
      return OpenBelow::opened;
    }
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    // Most directories exist already; opening them reports what matters.
    if (create) (void)mkdirat(dir, part, 0755);
    const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st;
      const bool link = fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      close(dir);
      errno = err;
      return link ? OpenBelow::through_link : OpenBelow::failed;
    }
    close(dir);
    dir = next;
  }
}

// Opens `name` below `directory` for writing: each directory on the way is
// created when missing and entered without following a symbolic link, and the
// file itself is opened without following one, so a link inside the
// directory can neither lead the write outside it nor make it overwrite the
// link's target. Only a regular file is written: the file is opened without
// blocking, so a FIFO without a reader fails at once (ENXIO) instead of
// waiting for one, and anything that is not a regular file (a FIFO with a
// reader, a device, a socket) is refused. A whole-file write (mode 0) opens a
// temporary file beside it instead (or the file itself, see Replacement) and
// keeps the directory open in `replacement`. On failure errno tells why.
static OpenBelow open_below(const char* directory, std::string_view name, int mode, int* out_fd,
                            Replacement* replacement) {
  int dir = -1;
  char part[NAME_MAX + 1];
  const OpenBelow walked = walk_below(directory, name, true, &dir, part);
  if (walked != OpenBelow::opened) return walked;
  const OpenBelow result =
      mode == 0 ? open_replacement(dir, part, name, replacement, out_fd) : open_in_place(dir, part, mode, out_fd);
  const int err = errno;
  if (result == OpenBelow::opened && mode == 0) {
    replacement->dir = dir;
  } else {
    close(dir);
  }
  errno = err;
  return result;
}

static bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole content to the open file and puts it on the disk (the data
// and the size; fdatasync leaves out only the times). False with errno.
static bool write_durably(int fd, const void* data, size_t length) {
  return (length == 0 || write_all(fd, data, length)) && fdatasync(fd) == 0;
}

// Whether the commit of a replacement can go to the janitor: a worker runs.
// (A rename a shared directory would refuse cannot happen here: a file that
// is not the process's own is written in place, its owner could not be kept.)
static bool may_hand_over() { return janitor_thread_count() > 0; }

static void log_in_place(const char* directory, std::string_view name, const char* why) {
  log_warnf("Engine", "Writing '%s/%.*s' in place, since %s: a write that fails now loses its previous content",
            directory, static_cast<int>(name.size()), name.data(), why);
}

bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length) {
  if (!directory || (!data && length != 0)) return false;
  if (!name_is_safe(name)) {
    log_refusal(name, directory, "names must be relative, without '..', '\\' or NUL");
    return false;
  }
  if (name.size() > static_cast<size_t>(INT32_MAX)) return false;
  // An append or a new file follows the commits of the path still pending.
  if (mode != 0) settle_name(name, false);
  int fd = -1;
  Replacement replacement;
  switch (open_below(directory, name, mode, &fd, &replacement)) {
    case OpenBelow::opened: break;
    case OpenBelow::through_link:
      log_refusal(name, directory, "names must not pass through a symbolic link");
      return false;
    case OpenBelow::not_regular:
      log_refusal(name, directory, "it is not a regular file (a FIFO, device or socket)");
      return false;
    case OpenBelow::failed:
      log_errorf("Engine", "Couldn't open '%s/%.*s' for writing: %s", directory, static_cast<int>(name.size()),
                 name.data(), std::strerror(errno));
      return false;
  }
  const int len = static_cast<int>(name.size());
  const bool replacing = mode == 0 && !replacement.in_place;
  if (mode == 0 && replacement.in_place) log_in_place(directory, name, replacement.in_place);
  // A replacement takes the old file's place only once it is on the disk; it
  // is renamed while still locked, so no sweep can take it for abandoned.
  bool complete = length == 0 || write_all(fd, data, length);
  int error = errno;
  if (replacing && complete && may_hand_over()) {
    auto* c = new (std::nothrow) Commit;
    if (c) {
      c->dir = replacement.dir;
      c->fd = fd;
      std::memcpy(c->name, replacement.name, sizeof c->name);
      std::memcpy(c->temp, replacement.temp, sizeof c->temp);
      SDL_snprintf(c->label, sizeof c->label, "%s/%.*s", directory, len, name.data());
      if (hand_over_commit(name, c)) return true;
      delete c;
    }
  }
  if (replacing && complete) settle_name(name, false);  // earlier commits of the file land first
  if (mode == 0 && complete && fdatasync(fd) != 0) {
    complete = false;
    error = errno;
  }
  bool renamed = false;
  bool rename_failed = false;
  if (replacing && complete) {
    renamed = renameat(replacement.dir, replacement.temp, replacement.dir, replacement.name) == 0;
    if (!renamed) {
      error = errno;
      complete = false;
      rename_failed = true;
    }
  }
  if (replacing && !renamed) (void)unlinkat(replacement.dir, replacement.temp, 0);
  if (close(fd) != 0 && complete) {
    complete = false;
    error = errno;
  }
  if (rename_failed && (error == EPERM || error == EACCES) &&
      faccessat(replacement.dir, replacement.name, W_OK, AT_EACCESS) == 0) {
    // The rename was refused (a shared directory, for one) but the file
    // itself may be written: write it where it is.
    char why[160];
    SDL_snprintf(why, sizeof why, "its replacement could not be renamed over it (%s)", std::strerror(error));
    log_in_place(directory, name, why);
    rename_failed = false;
    complete = open_in_place(replacement.dir, replacement.name, k_mode_truncate, &fd) == OpenBelow::opened;
    error = errno;
    if (complete) {
      complete = write_durably(fd, data, length);
      error = errno;
      if (close(fd) != 0 && complete) {
        complete = false;
        error = errno;
      }
    }
  }
  if (renamed) {
    sync_directory(replacement.dir);
    remove_leftovers_of(replacement.dir, replacement.name);
  }
  if (replacement.dir >= 0) close(replacement.dir);
  if (!complete) {
    log_errorf("Engine", "Couldn't write '%s/%.*s': %s%s", directory, len, name.data(), std::strerror(error),
               rename_failed ? " (its new content could not be renamed over it; the file is as it was)" : "");
  }
  return complete;
}

bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(0, directory, name, data, length);
}

bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(1, directory, name, data, length);
}

bool vfs_delete_below(const char* directory, std::string_view name) {
  if (!directory) {
    errno = ENOENT;
    return false;
  }
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (!name_is_safe(name)) {
    errno = EINVAL;
    return false;
  }
  settle_name(name, true);
  int dir = -1;
  char part[NAME_MAX + 1];
  const OpenBelow walked = walk_below(directory, name, false, &dir, part);
  if (walked == OpenBelow::through_link) errno = ELOOP;
  if (walked != OpenBelow::opened) return false;
  bool deleted = false;
  struct stat st;
  if (std::strcmp(part, ".") == 0) {
    errno = EINVAL;
  } else if (vfs_is_temporary_name(part)) {
    errno = ENOENT;  // the engine's own files are not the game's
  } else if (fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      deleted = unlinkat(dir, part, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
    }
  }
  const int err = errno;
  close(dir);
  errno = err;
  return deleted;
}
