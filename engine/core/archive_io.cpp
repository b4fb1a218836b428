// Buffered reading of archive files for PhysicsFS (see archive_io.h).
#include "engine/core/archive_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr size_t k_buffer_size = 16 * 1024;

struct ArchiveReader {
  int fd;
  uint64_t size;         // the file's length when it was opened
  uint64_t pos;          // where the next read starts
  uint64_t buffered_at;  // the file offset of buffer[0]
  size_t buffered;       // bytes of the buffer that hold the file
  char buffer[k_buffer_size];
};

PHYSFS_ErrorCode error_for(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return PHYSFS_ERR_NOT_FOUND;
    case EACCES:
    case EPERM: return PHYSFS_ERR_PERMISSION;
    case ENOMEM: return PHYSFS_ERR_OUT_OF_MEMORY;
    case ENAMETOOLONG: return PHYSFS_ERR_BAD_FILENAME;
    default: return PHYSFS_ERR_OS_ERROR;
  }
}

// Up to `len` bytes at `at`: fewer only at the end of the file; -1 when the
// first read fails (errno set).
int64_t read_at(int fd, char* out, uint64_t len, uint64_t at) {
  uint64_t done = 0;
  while (done < len) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(len - done, SSIZE_MAX));
    const ssize_t n = pread(fd, out + done, ask, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

ArchiveReader* reader_of(PHYSFS_Io* io) { return static_cast<ArchiveReader*>(io->opaque); }

PHYSFS_sint64 io_read(PHYSFS_Io* io, void* buf, PHYSFS_uint64 len) {
  ArchiveReader* r = reader_of(io);
  char* out = static_cast<char*>(buf);
  uint64_t done = 0;
  while (done < len) {
    if (r->pos >= r->buffered_at && r->pos < r->buffered_at + r->buffered) {
      const size_t from = static_cast<size_t>(r->pos - r->buffered_at);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, r->buffered - from));
      std::memcpy(out + done, r->buffer + from, n);
      done += n;
      r->pos += n;
      continue;
    }
    // A large read goes straight to the caller; a small one fills the buffer.
    const bool direct = len - done >= k_buffer_size;
    const int64_t n = direct ? read_at(r->fd, out + done, len - done, r->pos)
                             : read_at(r->fd, r->buffer, k_buffer_size, r->pos);
    if (n < 0) {
      if (done > 0) break;
      PHYSFS_setErrorCode(error_for(errno));
      return -1;
    }
    if (direct) {
      done += static_cast<uint64_t>(n);
      r->pos += static_cast<uint64_t>(n);
      break;  // short only at the end of the file
    }
    r->buffered_at = r->pos;
    r->buffered = static_cast<size_t>(n);
    if (n == 0) break;
  }
  return static_cast<PHYSFS_sint64>(done);
}

PHYSFS_sint64 io_write(PHYSFS_Io*, const void*, PHYSFS_uint64) {
  PHYSFS_setErrorCode(PHYSFS_ERR_READ_ONLY);
  return -1;
}

int io_seek(PHYSFS_Io* io, PHYSFS_uint64 offset) {
  ArchiveReader* r = reader_of(io);
  if (offset > r->size) {
    PHYSFS_setErrorCode(PHYSFS_ERR_PAST_EOF);
    return 0;
  }
  r->pos = offset;
  return 1;
}

PHYSFS_sint64 io_tell(PHYSFS_Io* io) { return static_cast<PHYSFS_sint64>(reader_of(io)->pos); }

PHYSFS_sint64 io_length(PHYSFS_Io* io) { return static_cast<PHYSFS_sint64>(reader_of(io)->size); }

int io_flush(PHYSFS_Io*) { return 1; }

void io_destroy(PHYSFS_Io* io) {
  ArchiveReader* r = reader_of(io);
  close(r->fd);
  delete r;
  delete io;
}

PHYSFS_Io* io_duplicate(PHYSFS_Io* io);

// A new reader over `fd` (which it then owns); null (fd closed) without memory.
PHYSFS_Io* make_io(int fd, uint64_t size, uint64_t pos) {
  auto* r = new (std::nothrow) ArchiveReader;
  auto* io = new (std::nothrow) PHYSFS_Io;
  if (!r || !io) {
    delete r;
    delete io;
    close(fd);
    PHYSFS_setErrorCode(PHYSFS_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  r->fd = fd;
  r->size = size;
  r->pos = pos;
  r->buffered_at = 0;
  r->buffered = 0;
  *io = PHYSFS_Io{0, r, io_read, io_write, io_seek, io_tell, io_length, io_duplicate, io_flush, io_destroy};
  return io;
}

PHYSFS_Io* io_duplicate(PHYSFS_Io* io) {
  ArchiveReader* r = reader_of(io);
  const int fd = fcntl(r->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    PHYSFS_setErrorCode(error_for(errno));
    return nullptr;
  }
  return make_io(fd, r->size, r->pos);
}

}  // namespace

PHYSFS_Io* archive_io_open(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PHYSFS_setErrorCode(error_for(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    PHYSFS_setErrorCode(error_for(e));
    return nullptr;
  }
  return make_io(fd, static_cast<uint64_t>(st.st_size), 0);
}

bool archive_io_mount(const char* real, const char* mount_point, int append) {
  struct stat st;
  if (!real || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return PHYSFS_mount(real, mount_point, append) != 0;
  if (PHYSFS_getMountPoint(real)) return true;
  PHYSFS_Io* io = archive_io_open(real);
  if (!io) return false;
  if (PHYSFS_mountIo(io, real, mount_point, append)) return true;
  const PHYSFS_ErrorCode code = PHYSFS_getLastErrorCode();
  io->destroy(io);  // a failed mount leaves the reader to its maker
  PHYSFS_setErrorCode(code);
  return false;
}
