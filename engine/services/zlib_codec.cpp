// zlib one-shot codec with bounded retry sizes.
#include "engine/services/zlib_codec.h"

#include <zlib.h>

#include <cstdlib>

size_t zlib_compress_bound(size_t n) {
  if (n > ZLIB_COMPRESS_MAX) return 0;
  return compressBound(static_cast<uLong>(n));
}

ZlibStatus zlib_compress(const void* in, size_t n, ZlibBuffer* out) {
  out->data = nullptr;
  out->length = 0;
  size_t bound = zlib_compress_bound(n);
  if (bound == 0) return ZlibStatus::too_large;
  auto* buf = static_cast<unsigned char*>(std::malloc(bound));
  if (!buf) return ZlibStatus::out_of_memory;
  uLongf len = static_cast<uLongf>(bound);
  static const unsigned char kEmpty = 0;
  int r = compress(buf, &len, n ? static_cast<const Bytef*>(in) : &kEmpty, static_cast<uLong>(n));
  if (r != Z_OK) {
    std::free(buf);
    return r == Z_MEM_ERROR ? ZlibStatus::out_of_memory : ZlibStatus::invalid;
  }
  out->data = buf;
  out->length = len;
  return ZlibStatus::ok;
}

ZlibStatus zlib_uncompress_capped(const void* in, size_t n, size_t cap, ZlibBuffer* out,
                                  int* attempts) {
  out->data = nullptr;
  out->length = 0;
  if (attempts) *attempts = 0;
  if (n == 0 || !in) return ZlibStatus::invalid;
  // The first guess is twice the input; every retry of this call doubles it.
  size_t size = n > cap / 2 ? cap : n * 2;
  for (;;) {
    if (attempts) ++*attempts;
    // One spare byte so that an empty result still gets a real buffer.
    auto* buf = static_cast<unsigned char*>(std::malloc(size + 1));
    if (!buf) return ZlibStatus::out_of_memory;
    uLongf len = static_cast<uLongf>(size);
    uLong src_len = static_cast<uLong>(n);
    int r = uncompress2(buf, &len, static_cast<const Bytef*>(in), &src_len);
    if (r == Z_OK) {
      out->data = buf;
      out->length = len;
      return ZlibStatus::ok;
    }
    std::free(buf);
    if (r == Z_MEM_ERROR) return ZlibStatus::out_of_memory;
    if (r != Z_BUF_ERROR) return ZlibStatus::invalid;
    if (size >= cap) return ZlibStatus::too_large;
    size = size > cap / 2 ? cap : size * 2;
  }
}

ZlibStatus zlib_uncompress(const void* in, size_t n, ZlibBuffer* out) {
  return zlib_uncompress_capped(in, n, ZLIB_OUTPUT_CAP, out, nullptr);
}

void zlib_buffer_free(ZlibBuffer* buffer) {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
}
