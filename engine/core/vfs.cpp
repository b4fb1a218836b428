#include "engine/core/vfs.h"

#include "engine/core/log.h"
#include "engine/core/util.h"

#include <sys/stat.h>

#include <algorithm>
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
// names below the directory are written.
static bool name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

bool vfs_save_file(int mode, const char* directory, std::string_view name, const void* data, size_t length) {
  if (!directory || (!data && length != 0)) return false;
  if (!name_is_safe(name)) {
    const size_t shown = std::min(name.find('\0'), std::min(name.size(), size_t{256}));
    log_errorf("Engine", "Refusing to write '%.*s' in '%s': names must be relative, without '..', '\\' or NUL",
               static_cast<int>(shown), name.empty() ? "" : name.data(), directory);
    return false;
  }
  if (name.size() > static_cast<size_t>(INT32_MAX)) return false;
  char* path = util_asprintf("%s/%.*s", directory, static_cast<int>(name.size()), name.data());
  if (!path) return false;
  // Create each directory on the way; most exist already.
  for (char* p = path; *p; ++p) {
    if (*p != '/' || p == path) continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      // Ignored: opening the file reports what matters.
    }
    *p = '/';
  }
  SDL_RWops* rw = SDL_RWFromFile(path, mode == 1 ? "ab" : "wb");
  if (!rw) {
    log_errorf("Engine", "Couldn't open '%s' for writing: %s", path, SDL_GetError());
    SDL_free(path);
    return false;
  }
  bool complete = true;
  if (length != 0) complete = SDL_RWwrite(rw, data, 1, length) == length;
  const bool closed = SDL_RWclose(rw) == 0;
  if (!complete || !closed) log_errorf("Engine", "Couldn't write '%s': %s", path, SDL_GetError());
  SDL_free(path);
  return complete && closed;
}

bool vfs_write_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(0, directory, name, data, length);
}

bool vfs_append_file(const char* directory, std::string_view name, const void* data, size_t length) {
  return vfs_save_file(1, directory, name, data, length);
}
