// zlib one-shot codec; decompression is one pass into a growing, capped buffer.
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
                                  int* passes) {
  out->data = nullptr;
  out->length = 0;
  if (passes) *passes = 0;
  if (n == 0 || !in) return ZlibStatus::invalid;
  // One pass over the input into a buffer that starts at twice the input and
  // doubles while the output does not fit, up to the cap.
  if (passes) *passes = 1;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return ZlibStatus::out_of_memory;
  size_t size = n > cap / 2 ? cap : n * 2;
  // One spare byte so that an empty result still gets a real buffer.
  auto* buf = static_cast<unsigned char*>(std::malloc(size + 1));
  if (!buf) {
    inflateEnd(&zs);
    return ZlibStatus::out_of_memory;
  }
  const auto* next_in = static_cast<const Bytef*>(in);
  size_t left_in = n;
  size_t produced = 0;
  ZlibStatus status = ZlibStatus::ok;
  for (;;) {
    if (zs.avail_in == 0 && left_in > 0) {
      uInt chunk = left_in > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(left_in);
      zs.next_in = const_cast<Bytef*>(next_in);
      zs.avail_in = chunk;
      next_in += chunk;
      left_in -= chunk;
    }
    if (produced == size) {
      if (size >= cap) {
        status = ZlibStatus::too_large;
        break;
      }
      size_t grown_size = size > cap / 2 ? cap : size * 2;
      auto* grown = static_cast<unsigned char*>(std::realloc(buf, grown_size + 1));
      if (!grown) {
        status = ZlibStatus::out_of_memory;
        break;
      }
      buf = grown;
      size = grown_size;
    }
    size_t room = size - produced;
    uInt avail = room > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(room);
    zs.next_out = buf + produced;
    zs.avail_out = avail;
    int r = inflate(&zs, Z_NO_FLUSH);
    produced += avail - zs.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_MEM_ERROR) {
      status = ZlibStatus::out_of_memory;
      break;
    }
    if (r == Z_BUF_ERROR) {
      // No progress: either the output is full (grow above) or the input
      // ended before the stream did.
      if (produced == size) continue;
      status = ZlibStatus::invalid;
      break;
    }
    if (r != Z_OK) {
      status = ZlibStatus::invalid;
      break;
    }
    if (zs.avail_in == 0 && left_in == 0 && produced < size) {
      // Everything was read, room is left, and the stream did not end.
      status = ZlibStatus::invalid;
      break;
    }
  }
  inflateEnd(&zs);
  if (status != ZlibStatus::ok) {
    std::free(buf);
    return status;
  }
  out->data = buf;
  out->length = produced;
  return ZlibStatus::ok;
}

ZlibStatus zlib_uncompress(const void* in, size_t n, ZlibBuffer* out) {
  return zlib_uncompress_capped(in, n, ZLIB_OUTPUT_CAP, out, nullptr);
}

void zlib_buffer_free(ZlibBuffer* buffer) {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
}
