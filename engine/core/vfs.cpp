#include "engine/core/vfs.h"

#include "engine/core/log.h"
#include "engine/core/util.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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
  if (!path) return nullptr;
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
  if (!path || !PHYSFS_stat(path, &st)) return -1;
  return st.filesize;
}

bool vfs_exists(const char* path) { return path && PHYSFS_exists(path) != 0; }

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
  PHYSFS_File* f = path ? PHYSFS_openRead(path) : nullptr;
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

enum class OpenBelow { opened, through_link, not_regular, failed };

// Where a whole-file write goes: the new content is written to `temp` in the
// directory `dir` and renamed over `name` once it is complete, so a write
// that fails partway (a full disk, a file size limit, the process killed)
// leaves the previous file as it was.
struct Replacement {
  int dir = -1;
  char name[NAME_MAX + 1] = {};
  char temp[NAME_MAX + 1] = {};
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

// Opens the last component for appending (mode 1) or as a new file (mode 2).
static OpenBelow open_in_place(int dir, const char* part, int mode, int* out_fd) {
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (mode == 1 ? O_APPEND : O_EXCL);
  const int fd = openat(dir, part, flags, 0666);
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
// tells which file it stands in for; the replaced file's permissions carry over.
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
  static std::atomic<uint32_t> counter{0};
  const int kept = static_cast<int>(std::min(std::strlen(part), size_t{NAME_MAX - 16}));
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t tag = static_cast<uint32_t>(getpid()) * 2654435761u ^ counter.fetch_add(1) * 40503u ^
                   static_cast<uint32_t>(SDL_GetPerformanceCounter());
    SDL_snprintf(out->temp, sizeof out->temp, ".%.*s.%08x.tmp", kept, part, tag);
    const int fd = openat(dir, out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return OpenBelow::failed;
    if (exists) (void)fchmod(fd, st.st_mode & 07777);
    std::memcpy(out->name, part, std::strlen(part) + 1);
    *out_fd = fd;
    return OpenBelow::opened;
  }
  return OpenBelow::failed;
}

// Opens `name` below `directory` for writing one component at a time: each
// directory on the way is created when missing and entered without following
// a symbolic link, and the file itself is opened without following one, so a
// link inside the directory can neither lead the write outside it nor make it
// overwrite the link's target. Only a regular file is written: the file is
// opened without blocking, so a FIFO without a reader fails at once (ENXIO)
// instead of waiting for one, and anything that is not a regular file (a FIFO
// with a reader, a device, a socket) is refused. A whole-file write (mode 0)
// opens a temporary file beside it instead and keeps the directory open in
// `replacement` for the rename. On failure errno tells why.
static OpenBelow open_below(const char* directory, std::string_view name, int mode, int* out_fd,
                            Replacement* replacement) {
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT) {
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
    const bool last = slash == std::string_view::npos;
    const std::string_view component = name.substr(start, last ? std::string_view::npos : slash - start);
    char part[NAME_MAX + 1];
    if (!component_text(component, part)) {
      close(dir);
      return OpenBelow::failed;
    }
    if (last) {
      const OpenBelow result =
          mode == 0 ? open_replacement(dir, part, replacement, out_fd) : open_in_place(dir, part, mode, out_fd);
      const int err = errno;
      if (result == OpenBelow::opened && mode == 0) {
        replacement->dir = dir;
      } else {
        close(dir);
      }
      errno = err;
      return result;
    }
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    // Most directories exist already; opening them reports what matters.
    (void)mkdirat(dir, part, 0755);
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

bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length) {
  if (!directory || (!data && length != 0)) return false;
  if (!name_is_safe(name)) {
    log_refusal(name, directory, "names must be relative, without '..', '\\' or NUL");
    return false;
  }
  if (name.size() > static_cast<size_t>(INT32_MAX)) return false;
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
  bool complete = length == 0 || write_all(fd, data, length);
  int error = errno;
  // A replacement takes the old file's place only once it is on the disk.
  if (complete && mode == 0 && fsync(fd) != 0) {
    complete = false;
    error = errno;
  }
  if (close(fd) != 0 && complete) {
    complete = false;
    error = errno;
  }
  if (mode == 0) {
    if (complete && renameat(replacement.dir, replacement.temp, replacement.dir, replacement.name) != 0) {
      complete = false;
      error = errno;
    }
    if (!complete) (void)unlinkat(replacement.dir, replacement.temp, 0);
    close(replacement.dir);
  }
  if (!complete) {
    log_errorf("Engine", "Couldn't write '%s/%.*s': %s", directory, static_cast<int>(name.size()), name.data(),
               std::strerror(error));
  }
  return complete;
}

bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(0, directory, name, data, length);
}

bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(1, directory, name, data, length);
}
