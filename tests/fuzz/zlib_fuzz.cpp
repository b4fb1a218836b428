// Fuzzes zlib decompression (with a smaller output cap to keep runs fast)
// and checks that whatever decompresses survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/services/zlib_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZlibBuffer out{};
  ZlibStatus st = zlib_uncompress_capped(data, size, size_t{16} << 20, &out, nullptr);
  if (st == ZlibStatus::ok) {
    ZlibBuffer packed{}, back{};
    if (zlib_compress(out.data, out.length, &packed) != ZlibStatus::ok) abort();
    if (zlib_uncompress(packed.data, packed.length, &back) != ZlibStatus::ok) abort();
    if (back.length != out.length || (out.length && std::memcmp(back.data, out.data, out.length) != 0)) abort();
    zlib_buffer_free(&packed);
    zlib_buffer_free(&back);
  }
  zlib_buffer_free(&out);
  return 0;
}
