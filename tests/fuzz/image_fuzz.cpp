// libFuzzer target: image decoding through the virtual file system (size
// query and full load) and, for what decodes, PNG encoding at another size.
#include <physfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/vfs.h"
#include "engine/render/image.h"

namespace {

// 128x128 RGBA is 64 KB, below the sanitizer's threshold for mapping each
// allocation from the system (page faults on every input were the run's
// largest cost beside other runs).
constexpr int64_t kMaxFuzzPixels = 128 * 128;

bool init() {
  PHYSFS_setAllocator(&vfs_physfs_allocator);
  PHYSFS_init(nullptr);
  return true;
}

// The file each input is written to, removed at exit.
char path[] = "/dev/shm/qbk_image_fuzz_XXXXXX";
void remove_input_file() { unlink(path); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  (void)ready;
  // The input is written to a temporary file in a mounted directory, so the
  // decoder reads it through PhysicsFS as the engine does; the file lives in
  // memory where the system has such a directory (a disk file system spends
  // more on truncating and rewriting it than the decoders on most inputs).
  static bool made = false;
  if (!made) {
    int fd = mkstemp(path);
    if (fd < 0) {
      std::memcpy(path, "/tmp/qbk_image_fuzz_XXXXXX", sizeof "/tmp/qbk_image_fuzz_XXXXXX");
      fd = mkstemp(path);
    }
    if (fd < 0) return 0;
    close(fd);
    std::atexit(remove_input_file);
    char dir[sizeof path];
    std::memcpy(dir, path, sizeof path);
    *std::strrchr(dir, '/') = '\0';
    PHYSFS_mount(dir, nullptr, 0);
    made = true;
  }
  // One descriptor for the whole run: the input replaces the file's contents.
  static int fd = -1;
  if (fd < 0) fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  const char* name = std::strrchr(path, '/') + 1;
  int w = 0, h = 0;
  // What one input may decode is capped: a header naming a large image would
  // spend the run in one decode of mostly missing data, while the decoders'
  // own size limits are the engine's and tested there. Formats whose size
  // cannot be read from the header are decoded as they are.
  if (image_get_size(name, &w, &h) && int64_t{w} * h > kMaxFuzzPixels) return 0;
  if (uint8_t* px = image_load_rgba(name, &w, &h)) {
    // The encoder sets up its compression tables afresh for every image, which
    // costs far more than decoding a small one: one input in 64 (chosen by
    // its last byte, so the fuzzer can steer it) also encodes.
    size_t png_size = 0;
    if (size > 0 && (data[size - 1] & 63) == 0) {
      if (uint8_t* png = image_encode_png(px, w, h, w + 1, h + 1, &png_size)) image_free_png(png);
    }
    image_free_pixels(px);
  }
  return 0;
}
