// A disk whose cache flushes are slow, for the file write benchmarks: a FUSE
// file system holding one file, "disk.img", whose reads and writes go
// straight to a backing file and whose every fsync (a loop device over it
// turns each flush and each forced-unit-access write it gets into one) waits
// the given milliseconds first. An ext4 file system on a loop device over
// disk.img then takes that long for every journal commit and fdatasync, as a
// slow disk does. The contents are never synced for real: the disk is thrown
// away after the run.
// Built and started by bench/disk_images.sh:
//   slow_flush_fs BACKING_FILE DELAY_MS MOUNTPOINT -f [fuse options]
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int backing_fd = -1;
static long delay_ms = 20;
static const char* const image_path = "/disk.img";

static int is_image(const char* path) { return strcmp(path, image_path) == 0; }

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_image(path)) return -ENOENT;
  if (fstat(backing_fd, st) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  return 0;
}

static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                        enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, image_path + 1, NULL, 0, 0);
  return 0;
}

static int slow_open(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  return is_image(path) ? 0 : -ENOENT;
}

static int slow_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  ssize_t n = pread(backing_fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int slow_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  ssize_t n = pwrite(backing_fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int slow_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path, (void)datasync, (void)fi;
  struct timespec wait = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  return 0;
}

static int slow_flush(const char* path, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  return 0;
}

static int slow_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  if (!is_image(path)) return -ENOENT;
  return ftruncate(backing_fd, size) != 0 ? -errno : 0;
}

static int slow_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  (void)path, (void)fi;
  return fallocate(backing_fd, mode, offset, length) != 0 ? -errno : 0;
}

static int slow_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return fstatvfs(backing_fd, st) != 0 ? -errno : 0;
}

static const struct fuse_operations operations = {
    .getattr = slow_getattr,
    .truncate = slow_truncate,
    .open = slow_open,
    .read = slow_read,
    .write = slow_write,
    .statfs = slow_statfs,
    .flush = slow_flush,
    .fsync = slow_fsync,
    .readdir = slow_readdir,
    .fallocate = slow_fallocate,
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s BACKING_FILE DELAY_MS MOUNTPOINT [fuse options]\n", argv[0]);
    return 2;
  }
  backing_fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (backing_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  delay_ms = strtol(argv[2], NULL, 10);
  // FUSE sees the program name, the mount point and the options.
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &operations, NULL);
}
