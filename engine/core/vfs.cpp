#include "engine/core/vfs.h"

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/util.h"
#include "engine/core/vfs_disk.h"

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
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// Reads a stream from where it stands to its end into a new buffer with a NUL
// after the bytes; `read`(buffer, n) gives the count read, 0 at the end and
// -1 on an error. `known`, the bytes left when the read begins (-1 when not
// known), is only where the buffer starts: a file that grows meanwhile (an
// append) is read on to its new end, one that shrinks up to its end. Null on
// a read error or without memory.
template <typename Read>
static char* read_to_end(int64_t known, Read read, size_t* out_length) {
  size_t room = known >= 0 && static_cast<uint64_t>(known) < SIZE_MAX / 2 ? static_cast<size_t>(known) : 0;
  char* buf = static_cast<char*>(SDL_malloc(room + 1));
  if (!buf) return nullptr;
  size_t used = 0;
  for (;;) {
    if (used < room) {
      const int64_t got = read(buf + used, room - used);
      if (got < 0) break;
      used += static_cast<size_t>(got);
      if (got > 0) continue;
      // Nothing more: the file ended before the size it had when the read began.
    } else {
      // The buffer is full: only a read that finds nothing more ends the file.
      char probe[4096];
      const int64_t got = read(probe, sizeof probe);
      if (got < 0) break;
      if (got > 0) {
        const size_t n = static_cast<size_t>(got);
        if (room >= SIZE_MAX / 4) break;
        const size_t grown = std::max(room * 2, room + n);
        auto* bigger = static_cast<char*>(SDL_realloc(buf, grown + 1));
        if (!bigger) break;
        buf = bigger;
        room = grown;
        std::memcpy(buf + used, probe, n);
        used += n;
        continue;
      }
    }
    buf[used] = '\0';
    if (out_length) *out_length = used;
    return buf;
  }
  SDL_free(buf);
  return nullptr;
}

char* vfs_read_file(const char* path, size_t* out_length) {
  if (out_length) *out_length = 0;
  char* at = vfs_readable_path(path);
  if (!at) return nullptr;
  // Only what the path is: a whole-file write renames its new content over
  // the file, so the size is taken from the file once it is open, never here.
  PHYSFS_Stat st;
  PHYSFS_File* f = nullptr;
  if (!PHYSFS_stat(at, &st) || st.filetype == PHYSFS_FILETYPE_DIRECTORY) {
    // missing, or not a file (not an empty one either)
  } else if (st.filetype == PHYSFS_FILETYPE_OTHER) {
    // A FIFO, device or socket: opening it could wait for a writer forever.
    log_errorf("Engine", "Refusing to read '%s': it is not a regular file", path);
  } else {
    f = PHYSFS_openRead(at);
  }
  SDL_free(at);
  if (!f) return nullptr;
  char* buf = read_to_end(
      PHYSFS_fileLength(f), [f](char* to, size_t n) -> int64_t { return PHYSFS_readBytes(f, to, n); }, out_length);
  PHYSFS_close(f);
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
  char* at = vfs_readable_path(path);
  const bool found = at && PHYSFS_stat(at, &st);
  SDL_free(at);
  return found ? st.filesize : -1;
}

bool vfs_exists(const char* path) {
  char* at = vfs_readable_path(path);
  const bool found = at && PHYSFS_exists(at);
  SDL_free(at);
  return found;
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
  char* at = vfs_readable_path(path);
  if (!at) PHYSFS_setErrorCode(PHYSFS_ERR_NOT_FOUND);
  PHYSFS_File* f = at ? PHYSFS_openRead(at) : nullptr;
  SDL_free(at);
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

char* vfs_rwops_read_rest(SDL_RWops* rw, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!rw) return nullptr;
  const Sint64 size = SDL_RWsize(rw);
  const Sint64 at = SDL_RWtell(rw);
  const int64_t left = size >= 0 && at >= 0 && size >= at ? size - at : -1;
  return read_to_end(
      left, [rw](char* to, size_t n) -> int64_t { return static_cast<int64_t>(SDL_RWread(rw, to, 1, n)); },
      out_length);
}

// Names reach here from game code through the file natives. One spelling
// for every call, readers and writers: ".." is refused as a whole path
// component ("v1..2.txt" is an ordinary name), empty and "." components are
// no names at all.
VfsPathCheck vfs_normal_path(std::string_view path, char* out, size_t* out_length) {
  *out_length = 0;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return VfsPathCheck::refused;
  size_t length = 0;
  bool hidden = false;
  bool folder = false;  // the last component is empty or "." after a name
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    folder = part.empty() || part == ".";
    if (folder) continue;
    if (part == "..") return VfsPathCheck::refused;
    hidden = hidden || vfs_is_temporary_name(part);
    if (length > 0) out[length++] = '/';
    std::memcpy(out + length, part.data(), part.size());
    length += part.size();
  }
  if (folder && length > 0) out[length++] = '/';
  out[length] = '\0';
  *out_length = length;
  return hidden ? VfsPathCheck::hidden : VfsPathCheck::ok;
}

VfsPathCheck vfs_normal_path(std::string_view path, std::string* out) {
  try {
    out->resize(path.size() + 1);
  } catch (const std::bad_alloc&) {
    return VfsPathCheck::refused;
  }
  size_t length = 0;
  const VfsPathCheck check = vfs_normal_path(path, out->data(), &length);
  out->resize(length);
  return check;
}

char* vfs_readable_path(const char* path) {
  if (!path) return nullptr;
  const size_t given = std::strlen(path);
  auto* out = static_cast<char*>(SDL_malloc(given + 1));
  size_t length = 0;
  if (out && vfs_normal_path(std::string_view(path, given), out, &length) == VfsPathCheck::ok) return out;
  SDL_free(out);
  return nullptr;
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

// True when a component of `name` is named like the engine's temporary
// files: such a folder would be hidden from the listings and the deletes.
static bool has_temporary_component(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (vfs_is_temporary_name(name.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

bool vfs_path_is_temporary(const char* path) { return path && has_temporary_component(path); }

// `name` as a write or delete below a directory takes it: relative, spelled
// as vfs_normal_path spells it, not empty. A '/' it keeps at its end (a folder)
// is left to the caller.
static VfsPathCheck name_below(std::string_view name, std::string* out) {
  if (name.empty() || name.front() == '/') return VfsPathCheck::refused;
  const VfsPathCheck check = vfs_normal_path(name, out);
  return check == VfsPathCheck::ok && out->empty() ? VfsPathCheck::refused : check;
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
  bool replaces = false;  // a file is there under the name
  int64_t replaced_bytes = 0;
  bool created = false;  // an append or a new file: this call made the file
  struct stat opened {};  // an append or a new file: the file's status once open
  int made_folders = 0;   // the folders on the way this call made (the deepest)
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
// existing, emptied for a write in place (k_mode_truncate). *created (when
// given) tells whether this call made the file: an append opens a file that
// is there without creating one, so that a failed append knows whether the
// name is its own to remove. *opened (when given) is the file's status.
static OpenBelow open_in_place(int dir, const char* part, int mode, int* out_fd, bool* created = nullptr,
                               struct stat* opened = nullptr) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  bool made = mode == 2;
  if (mode == 1) {
    // Another program may create or remove the name in between: a few rounds.
    for (int round = 0; round < 8; ++round) {
      fd = openat(dir, part, flags | O_APPEND);
      if (fd >= 0 || errno != ENOENT) break;
      fd = openat(dir, part, flags | O_APPEND | O_CREAT | O_EXCL, 0666);
      made = fd >= 0;
      if (fd >= 0 || errno != EEXIST) break;
    }
  } else {
    fd = openat(dir, part, flags | (mode == 2 ? O_EXCL | O_CREAT : O_TRUNC), 0666);
  }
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
  (void)fcntl(fd, F_SETFL, mode == 1 ? O_APPEND : 0);  // blocking from here on
  *out_fd = fd;
  if (created) *created = made;
  if (opened) *opened = st;
  return OpenBelow::opened;
}

// Opens a new temporary file beside the last component, which must be a
// regular file or missing. The temporary name is hidden (a leading dot) and
// tells which file it stands in for; it stays locked until it is renamed, so
// the sweeps of abandoned ones pass it by. The replaced file's owner and
// permissions carry over. A file the process may not write is refused, as a
// plain write would refuse it.
static OpenBelow open_replacement(int dir, const char* part, Replacement* out, int* out_fd) {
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
        return open_in_place(dir, part, k_mode_truncate, out_fd);
      }
      (void)fchmod(fd, st.st_mode & 07777);
    }
    out->replaces = exists;
    out->replaced_bytes = exists ? static_cast<int64_t>(st.st_size) : 0;
    *out_fd = fd;
    return OpenBelow::opened;
  }
  return OpenBelow::failed;
}

// The part of a name that holds its folders (before its last '/').
static std::string_view folders_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// Removes the `count` folders a write made on its way that failed, the
// deepest first: `dir` is the deepest (open; it stays open) and `folders`
// the part of the name that ends with it. Each goes only while it is empty
// and still under its name; the first that stays keeps those above it.
static void remove_made_folders(int dir, std::string_view folders, int count) {
  const int saved = errno;
  int child = count > 0 ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : -1;
  for (; count > 0 && child >= 0; --count) {
    std::string_view part;
    do {  // its name: the last component, the walk having skipped "" and "."
      const size_t slash = folders.rfind('/');
      part = slash == std::string_view::npos ? folders : folders.substr(slash + 1);
      folders = slash == std::string_view::npos ? std::string_view{} : folders.substr(0, slash);
    } while ((part.empty() || part == ".") && !folders.empty());
    char text[NAME_MAX + 1];
    struct stat mine, named;
    const int parent = openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool same = parent >= 0 && component_text(part, text) && fstat(child, &mine) == 0 &&
                      fstatat(parent, text, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
                      named.st_ino == mine.st_ino;
    close(child);
    child = parent;
    if (!same || unlinkat(parent, text, AT_REMOVEDIR) != 0) break;
  }
  if (child >= 0) close(child);
  errno = saved;
}

// Walks `name` below `directory` one component at a time without following a
// symbolic link: on success *out_dir is the last directory (open) and `last`
// holds the last component. Missing directories are created when `create`;
// *made (when given) counts those of the deepest that this walk made, for
// remove_made_folders. A walk that fails removes the ones it made.
static OpenBelow walk_below(const char* directory, std::string_view name, bool create, int* out_dir,
                            char (&last)[NAME_MAX + 1], int* made = nullptr) {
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
  int made_here = 0;
  size_t start = 0;
  for (;;) {
    const size_t begin = start;
    const size_t slash = name.find('/', start);
    const bool is_last = slash == std::string_view::npos;
    const std::string_view component = name.substr(start, is_last ? std::string_view::npos : slash - start);
    // The part of the name that ends with the directory `dir`.
    const std::string_view above = name.substr(0, begin ? begin - 1 : 0);
    char part[NAME_MAX + 1];
    if (!component_text(component, part)) {
      remove_made_folders(dir, above, made_here);
      close(dir);
      return OpenBelow::failed;
    }
    if (is_last) {
      std::memcpy(last, part, sizeof part);
      *out_dir = dir;
      if (made) *made = made_here;
      return OpenBelow::opened;
    }
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    // Most directories exist already: opened first, made only when missing.
    bool made_this = false;
    int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      made_this = mkdirat(dir, part, 0755) == 0;
      next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st;
      const bool link = fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (!made_this || unlinkat(dir, part, AT_REMOVEDIR) == 0) remove_made_folders(dir, above, made_here);
      close(dir);
      errno = err;
      return link ? OpenBelow::through_link : OpenBelow::failed;
    }
    made_here = made_this ? made_here + 1 : 0;  // one that was there ends the count
    close(dir);
    dir = next;
  }
}

int vfs_open_folder_below(const char* directory, std::string_view name) {
  int dir = -1;
  char part[NAME_MAX + 1];
  const OpenBelow walked = walk_below(directory, name, false, &dir, part);
  if (walked == OpenBelow::through_link) errno = ELOOP;
  return walked == OpenBelow::opened ? dir : -1;
}

// Opens `name` below `directory` for writing: each directory on the way is
// created when missing and entered without following a symbolic link, and the
// file itself is opened without following one, so a link inside the
// directory can neither lead the write outside it nor make it overwrite the
// link's target. Only a regular file is written: the file is opened without
// blocking, so a FIFO without a reader fails at once (ENXIO) instead of
// waiting for one, and anything that is not a regular file (a FIFO with a
// reader, a device, a socket) is refused. A whole-file write (mode 0) opens a
// temporary file beside it instead (or the file itself, see Replacement).
// The file's directory stays open in `replacement`. On failure errno tells
// why, and the folders made on the way are gone again.
static OpenBelow open_below(const char* directory, std::string_view name, int mode, int* out_fd,
                            Replacement* replacement) {
  int dir = -1;
  char part[NAME_MAX + 1];
  const OpenBelow walked = walk_below(directory, name, true, &dir, part, &replacement->made_folders);
  if (walked != OpenBelow::opened) return walked;
  const OpenBelow result = mode == 0 ? open_replacement(dir, part, replacement, out_fd)
                                     : open_in_place(dir, part, mode, out_fd, &replacement->created,
                                                     &replacement->opened);
  const int err = errno;
  if (result == OpenBelow::opened) {
    replacement->dir = dir;
    if (mode != 0) std::memcpy(replacement->name, part, sizeof part);
  } else {
    remove_made_folders(dir, folders_of(name), replacement->made_folders);
    close(dir);
  }
  errno = err;
  return result;
}

static std::atomic<VfsWriteCall> write_call{nullptr};
static std::atomic<VfsCloseCall> close_call{nullptr};

void vfs_set_file_calls(VfsWriteCall write_with, VfsCloseCall close_with) {
  write_call.store(write_with);
  close_call.store(close_with);
}

static ssize_t file_write(int fd, const void* data, size_t length) {
  const VfsWriteCall call = write_call.load(std::memory_order_relaxed);
  return call ? call(fd, data, length) : write(fd, data, length);
}

static int file_close(int fd) {
  const VfsCloseCall call = close_call.load(std::memory_order_relaxed);
  return call ? call(fd) : close(fd);
}

namespace {
// Where one call's bytes went in its file: how many it wrote in all, and the
// last run of them (its first offset and its end; -1 when not known). Each
// write of an append goes to the file's end as it is then, so another
// program's bytes can come before, between or after them.
struct Written {
  uint64_t total = 0;
  int64_t begin = -1;
  int64_t end = -1;
};
}  // namespace

// Notes `n` bytes just written to `fd`: its offset now is where they end.
static void note_written(int fd, ssize_t n, Written* w) {
  w->total += static_cast<uint64_t>(n);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < n) {
    w->begin = w->end = -1;
    return;
  }
  if (w->begin < 0 || w->end != at - n) w->begin = at - n;
  w->end = at;
}

static bool write_all(int fd, const void* data, size_t length, Written* written = nullptr) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = file_write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (written) note_written(fd, n, written);
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Takes back what a failed append or new file wrote to `fd` (its file, named
// `name` in `dir`): the last run of the call's bytes, and only while that is
// still the file's end, so that another program that appended after it, or
// cut the file (a log rotated), keeps what it wrote; then the name, when
// this call made the file and it holds nothing. True when none of the call's
// bytes is left; else *why says what is.
static bool take_back(int dir, const char* name, int fd, const Written& w, bool created, const char** why) {
  struct stat now;
  if (fstat(fd, &now) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (w.total > 0) {
    if (w.begin < 0 || now.st_size != w.end) {
      *why = "another program wrote to it or cut it meanwhile, so it is left as it is";
      return false;
    }
    if (ftruncate(fd, w.begin) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (static_cast<uint64_t>(w.end - w.begin) != w.total) {
      *why = "another program wrote to it between its writes, so only the part after that was taken back";
      return false;
    }
    now.st_size = w.begin;
  }
  struct stat named;
  // A file this call made goes while its name is still that file and it
  // holds nothing (another program's bytes stay).
  if (!created || now.st_size != 0 || fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != now.st_dev || named.st_ino != now.st_ino)
    return true;
  if (unlinkat(dir, name, 0) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

// After a close that reported an error once every byte was written (network
// and user-space file systems can): true when the file under `name` is still
// the one written (`opened`) and holds the call's bytes where they went.
// When it does not, they are taken back as a failed write's are; *why then
// says what is left (null: nothing).
static bool holds_after_close(int dir, const char* name, const struct stat& opened, const Written& w,
                              const void* data, size_t length, bool created, const char** why) {
  *why = nullptr;
  const int fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  struct stat now;
  if (fd < 0 || fstat(fd, &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    if (fd >= 0) close(fd);
    *why = "it could not be looked at again, so it is left as it is";
    return false;
  }
  bool holds = length == 0 || (w.begin >= 0 && static_cast<uint64_t>(w.end - w.begin) == length &&
                               now.st_size >= w.end);
  char buffer[8192];
  for (size_t at = 0; holds && at < length;) {
    const ssize_t n = pread(fd, buffer, std::min(sizeof buffer, length - at), static_cast<off_t>(w.begin + at));
    if (n < 0 && errno == EINTR) continue;
    holds = n > 0 && std::memcmp(buffer, static_cast<const char*>(data) + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (!holds) (void)take_back(dir, name, fd, w, created, why);
  close(fd);
  return holds;
}

// Writes the whole content to the open file and puts it on the disk (the data
// and the size; fdatasync leaves out only the times). False with errno.
static bool write_durably(int fd, const void* data, size_t length) {
  return (length == 0 || write_all(fd, data, length)) && fdatasync(fd) == 0;
}

static void log_in_place(const char* directory, std::string_view name, const char* why) {
  log_warnf("Engine", "Writing '%s/%.*s' in place, since %s: a write that fails now loses its previous content",
            directory, static_cast<int>(name.size()), name.data(), why);
}

namespace {
// not_undone: an append or a new file failed partway and could not be cut
// back. close_failed: an append or a new file wrote every byte, but its close
// reported an error and the file does not hold them.
enum class SaveResult { written, refused, open_failed, write_failed, rename_failed, not_undone, close_failed };
}  // namespace

// One attempt of vfs_save_file, after the name checks; on a failure (not a
// refusal, which is logged here) *error_out holds errno.
static SaveResult save_once(int mode, const char* directory, std::string_view name, const void* data,
                            size_t length, int* error_out) {
  std::string key;  // "<directory>/<name>", for the syncs
  try {
    key.append(directory).append("/").append(name);
  } catch (const std::bad_alloc&) {
    key.clear();
  }
  int fd = -1;
  Replacement replacement;
  switch (open_below(directory, name, mode, &fd, &replacement)) {
    case OpenBelow::opened: break;
    case OpenBelow::through_link:
      log_refusal(name, directory, "names must not pass through a symbolic link");
      return SaveResult::refused;
    case OpenBelow::not_regular:
      log_refusal(name, directory, "it is not a regular file (a FIFO, device or socket)");
      return SaveResult::refused;
    case OpenBelow::failed:
      *error_out = errno;
      return SaveResult::open_failed;
  }
  const int len = static_cast<int>(std::min(name.size(), size_t{256}));  // for the log lines
  const bool replacing = mode == 0 && !replacement.in_place;
  if (mode == 0 && replacement.in_place) log_in_place(directory, name, replacement.in_place);
  // A replacement takes the old file's place only once it is complete, so a
  // write that fails (a full disk, a size limit) or a process that dies
  // leaves the previous file; it is renamed while still locked, so no sweep
  // can take it for abandoned. While a worker runs, the rename does not wait
  // for the disk: the worker syncs the file and its directory shortly after
  // (until then only a power cut can lose the new content). Without one, the
  // content is on the disk before the rename.
  // An append or a new file notes where its bytes went, so that one that
  // fails partway takes back exactly those (take_back): the write can be
  // tried again and the game's file never holds part of the data, and
  // another program's bytes are never cut.
  Written written;
  bool complete = length == 0 || write_all(fd, data, length, mode != 0 ? &written : nullptr);
  int error = errno;
  bool sync_later = replacing && janitor_thread_count() > 0;
  if (mode == 0 && complete && !sync_later) {
    if (fdatasync(fd) != 0) {
      complete = false;
      error = errno;
    } else if (replacing) {
      vfs_disk_observe(VfsDiskEvent::file_synced, key.c_str());
    }
  }
  bool renamed = false;
  bool rename_failed = false;
  uint64_t aside = 0;
  if (replacing && complete) {
    // The old content goes aside so that its freeing is a worker's.
    if (sync_later && replacement.replaces && !key.empty())
      aside = vfs_disk_keep_aside(replacement.dir, replacement.name, replacement.replaced_bytes);
    renamed = renameat(replacement.dir, replacement.temp, replacement.dir, replacement.name) == 0;
    if (!renamed) {
      error = errno;
      complete = false;
      rename_failed = true;
    } else {
      vfs_disk_observe(VfsDiskEvent::renamed, key.c_str());
    }
  }
  if (replacing && !renamed) (void)unlinkat(replacement.dir, replacement.temp, 0);
  if (renamed && sync_later && !vfs_disk_queue_sync(directory, name, aside)) {
    sync_later = false;  // no worker took it: here and now
    if (fdatasync(fd) != 0) {
      log_errorf("Engine", "Couldn't put '%s/%.*s' on the disk: %s (a power cut now could lose its new content)",
                 directory, len, name.data(), std::strerror(errno));
    }
  } else if (renamed && sync_later) {
    aside = 0;  // the sync's now
  }
  bool undone = true;
  if (mode != 0 && !complete) {
    const char* why = nullptr;
    undone = take_back(replacement.dir, replacement.name, fd, written, replacement.created, &why);
    if (!undone) {
      log_errorf("Engine", "Couldn't take back what the failed write put in '%s/%.*s': %s", directory, len,
                 name.data(), why);
    }
  }
  bool close_failed = false;
  if (file_close(fd) != 0 && complete) {
    error = errno;
    complete = false;
    if (mode != 0) {
      // Every byte was written: what the file holds decides, and the call is
      // never made again (its bytes would be there twice).
      const char* why = nullptr;
      complete = holds_after_close(replacement.dir, replacement.name, replacement.opened, written, data, length,
                                   replacement.created, &why);
      close_failed = !complete;
      if (complete) {
        log_warnf("Engine",
                  "Closing '%s/%.*s' reported an error (%s) after every byte was written; the file holds them",
                  directory, len, name.data(), std::strerror(error));
      } else {
        log_errorf("Engine",
                   "Closing '%s/%.*s' reported an error (%s) after every byte was written, and the file does not "
                   "hold them: %s",
                   directory, len, name.data(), std::strerror(error), why ? why : "they were taken back");
      }
    }
  }
  if (rename_failed && (error == EPERM || error == EACCES) &&
      faccessat(replacement.dir, replacement.name, W_OK, AT_EACCESS) == 0) {
    // The rename was refused (a shared directory, for one) but the file
    // itself may be written: write it where it is.
    char in_place_why[160];
    SDL_snprintf(in_place_why, sizeof in_place_why, "its replacement could not be renamed over it (%s)",
                 std::strerror(error));
    log_in_place(directory, name, in_place_why);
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
  if (renamed && !sync_later) {
    if (fsync(replacement.dir) == 0 && !key.empty()) {
      key.resize(key.rfind('/'));
      vfs_disk_observe(VfsDiskEvent::directory_synced, key.c_str());
    }
    vfs_disk_remove_leftovers_of(replacement.dir, replacement.name);
  }
  vfs_disk_free(aside);
  // The folders this call made for a file it did not write go again, while empty.
  if (!complete) remove_made_folders(replacement.dir, folders_of(name), replacement.made_folders);
  if (replacement.dir >= 0) close(replacement.dir);
  if (complete) return SaveResult::written;
  *error_out = error;
  if (close_failed) return SaveResult::close_failed;
  if (!undone) return SaveResult::not_undone;
  return rename_failed ? SaveResult::rename_failed : SaveResult::write_failed;
}

bool vfs_save_file(int mode, const char* directory, std::string_view given, const void* data, size_t length) {
  if (!directory || (!data && length != 0)) return false;
  if (given.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::string spelled;  // the name as every file call spells it
  switch (name_below(given, &spelled)) {
    case VfsPathCheck::ok: break;
    case VfsPathCheck::refused:
      log_refusal(given, directory, "names must be relative, without '..', '\\' or NUL");
      return false;
    case VfsPathCheck::hidden:
      // The sweeps would take such a file for one an interrupted write left,
      // and the listings would hide such a folder.
      log_refusal(given, directory, "names like '.NAME.XXXXXXXX.tmp' are the engine's own temporary files");
      return false;
  }
  const std::string_view name = spelled;
  if (name.back() == '/') {
    // "saves/" or "saves/.": a folder, not a file (nothing is created for it).
    log_refusal(given, directory, "names must end in a file name");
    return false;
  }
  const int len = static_cast<int>(std::min(name.size(), size_t{256}));  // as much of the name as a log line shows
  int error = 0;
  SaveResult result = save_once(mode, directory, name, data, length, &error);
  // What the engine holds on the disk for its own ends never costs the game
  // a write: on a full disk it goes and the write (left as it was before the
  // call) is tried again at once; where contents the engine is still letting
  // go of would make the room, it waits for those (within its bound) and is
  // tried once more. One that could not be taken back, or whose bytes were
  // all written (close_failed), is never tried again.
  const auto full = [&] {
    return (result == SaveResult::open_failed || result == SaveResult::write_failed ||
            result == SaveResult::rename_failed) &&
           (error == ENOSPC || error == EDQUOT);
  };
  if (full() && vfs_disk_give_up(directory, name)) {
    log_warnf("Engine", "The disk is full: let go of the engine's own hidden files and writing '%s/%.*s' again",
              directory, len, name.data());
    result = save_once(mode, directory, name, data, length, &error);
  }
  if (full() && vfs_disk_wait_for_room(directory, name, error == EDQUOT ? -1 : static_cast<int64_t>(length))) {
    log_warnf("Engine", "The disk is full: waited for the engine's own disk work to free room and writing '%s/%.*s' "
              "again", directory, len, name.data());
    result = save_once(mode, directory, name, data, length, &error);
    if (full()) vfs_disk_waited_in_vain();
  }
  switch (result) {
    case SaveResult::written: return true;
    case SaveResult::refused: return false;
    case SaveResult::open_failed:
      log_errorf("Engine", "Couldn't open '%s/%.*s' for writing: %s", directory, len, name.data(),
                 std::strerror(error));
      return false;
    case SaveResult::write_failed:
    case SaveResult::rename_failed:
    case SaveResult::not_undone:
    case SaveResult::close_failed:
      log_errorf("Engine", "Couldn't write '%s/%.*s': %s%s", directory, len, name.data(), std::strerror(error),
                 result == SaveResult::rename_failed
                     ? " (its new content could not be renamed over it; the file is as it was)"
                 : result == SaveResult::close_failed ? " (reported when closing it)"
                                                      : "");
      return false;
  }
  return false;
}

bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(0, directory, name, data, length);
}

bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(1, directory, name, data, length);
}

// Removes the symbolic links of the folder `folder` (open) when nothing
// else is in it but the engine's own files (a write under way keeps its
// temporary file, and the folder): a listing never shows a link, so the game
// could neither see nor delete them. The links only, never what they point to.
static void remove_links_of_empty_folder(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::pair<std::string, ino_t>> links;
  bool stays = false;  // an entry that keeps the folder
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    struct stat entry;
    if (vfs_is_temporary_name(n) ||
        (e->d_type != DT_LNK && (e->d_type != DT_UNKNOWN || fstatat(dirfd(d), n, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
                                 !S_ISLNK(entry.st_mode)))) {
      stays = true;
      break;
    }
    try {
      links.emplace_back(n, e->d_ino);
    } catch (const std::bad_alloc&) {
      stays = true;
      break;
    }
  }
  for (const auto& [link, ino] : links) {
    struct stat now;
    // Still that link, not a file that took its name since.
    if (!stays && fstatat(dirfd(d), link.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
        now.st_ino == ino)
      (void)unlinkat(dirfd(d), link.c_str(), 0);
  }
  closedir(d);
}

bool vfs_delete_below(const char* directory, std::string_view name) {
  if (!directory) {
    errno = ENOENT;
    return false;
  }
  std::string spelled;
  switch (name_below(name, &spelled)) {
    case VfsPathCheck::ok: break;
    case VfsPathCheck::refused: errno = EINVAL; return false;
    case VfsPathCheck::hidden: errno = ENOENT; return false;  // the engine's own files are not the game's
  }
  if (spelled.back() == '/') spelled.pop_back();
  name = spelled;
  int dir = -1;
  char part[NAME_MAX + 1];
  const OpenBelow walked = walk_below(directory, name, false, &dir, part);
  if (walked == OpenBelow::through_link) errno = ELOOP;
  if (walked != OpenBelow::opened) return false;
  bool deleted = false;
  struct stat st;
  if (fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else if (S_ISDIR(st.st_mode)) {
      const int folder = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0) {
        vfs_disk_clear_folder(folder);
        remove_links_of_empty_folder(folder);
        close(folder);
      }
      deleted = unlinkat(dir, part, AT_REMOVEDIR) == 0;
    } else {
      deleted = unlinkat(dir, part, 0) == 0;
    }
  }
  const int err = errno;
  close(dir);
  errno = err;
  return deleted;
}
