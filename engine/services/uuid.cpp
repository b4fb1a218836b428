#include "engine/services/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Fills `bytes` from the kernel's random source. Should it ever fail, the C
// library's generator stands in, so a UUID is still well formed.
void random_bytes(uint8_t* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  for (; got < count; ++got) bytes[got] = static_cast<uint8_t>(std::rand() % 256);
}

}  // namespace

void uuid_format(const uint8_t bytes[16], char out[UUID_TEXT_LENGTH + 1]) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) + 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) + 0x80);
  std::snprintf(out, UUID_TEXT_LENGTH + 1,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void uuid_create(char out[UUID_TEXT_LENGTH + 1]) {
  uint8_t bytes[16];
  random_bytes(bytes, sizeof bytes);
  uuid_format(bytes, out);
}
