// One-shot zlib-format (RFC 1950) compression and decompression of byte
// buffers over the system zlib. Decompression reads the input once, into a
// buffer that starts at twice the input's length and doubles while the
// output does not fit, up to a hard cap, so a decompression bomb fails
// (after inflating at most the cap once) instead of allocating without bound. Knows nothing of Ruby (see ffi_zlib.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Largest output a decompression may produce.
constexpr size_t ZLIB_OUTPUT_CAP = size_t{256} << 20;
// Largest input compression accepts (the stream format's sizes are 32-bit).
constexpr size_t ZLIB_COMPRESS_MAX = UINT32_MAX;

enum class ZlibStatus {
  ok,
  invalid,        // not a valid, complete stream (or compression failed)
  too_large,      // input or output beyond the limits above
  out_of_memory,
};

// Output buffer, malloc'd; free with zlib_buffer_free.
struct ZlibBuffer {
  unsigned char* data;
  size_t length;
};

// Size of the compression buffer for n input bytes; 0 when n is refused.
size_t zlib_compress_bound(size_t n);
ZlibStatus zlib_compress(const void* in, size_t n, ZlibBuffer* out);
ZlibStatus zlib_uncompress(const void* in, size_t n, ZlibBuffer* out);
// The same with another output cap; *passes (optional) counts the passes
// made over the input (1 for any input that is not empty).
ZlibStatus zlib_uncompress_capped(const void* in, size_t n, size_t cap, ZlibBuffer* out,
                                  int* passes);
void zlib_buffer_free(ZlibBuffer* buffer);
