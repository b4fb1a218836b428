// Zlib: round trips, corrupt and truncated streams, bounded decompression,
// interoperability with Python's zlib, and the Ruby class.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/services/zlib_codec.h"
#include "tests/support/formats_ruby.h"
#include "tests/support/temp_dir.h"

namespace {

// This copies the codec's buffer into a std::string and frees it, so callers never handle
// ZlibBuffer. EXPECT is used because ASSERT cannot return from a non-void function.
std::string compress_str(const std::string& s) {
  ZlibBuffer b{};
  EXPECT_EQ(zlib_compress(s.data(), s.size(), &b), ZlibStatus::ok);
  std::string out(reinterpret_cast<char*>(b.data), b.length);
  zlib_buffer_free(&b);
  return out;
}

// out is assigned only on ok, so after a failure it keeps its previous contents. The buffer is
// freed on every path, and passes is optional.
ZlibStatus uncompress_str(const std::string& s, std::string* out, size_t cap = ZLIB_OUTPUT_CAP,
                          int* passes = nullptr) {
  ZlibBuffer b{};
  ZlibStatus st = zlib_uncompress_capped(s.data(), s.size(), cap, &b, passes);
  if (st == ZlibStatus::ok) out->assign(reinterpret_cast<char*>(b.data), b.length);
  zlib_buffer_free(&b);
  return st;
}

// A fixed seed makes the bytes, and any failure, reproducible. Each 32-bit draw is truncated to
// its low byte.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The inputs cover empty data, embedded NULs, a long run, 1 MiB of incompressible bytes, and 3 MiB
// of zeros followed by a random tail.
TEST(ZlibCodec, RoundTrips) {
  const std::string inputs[] = {
      "", "a", std::string("\0\1\2\0", 4), std::string(100000, 'x'), random_bytes(1 << 20, 7),
      std::string(3 << 20, '\0') + random_bytes(1000, 8),
  };
  for (const std::string& in : inputs) {
    std::string packed = compress_str(in);
    // In a zlib header the low nibble of the first byte is the method, and 8 means deflate.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0F, 8) << "deflate method in the header";
    std::string back;
    // ASSERT stops this case before comparing a result that was never produced.
    ASSERT_EQ(uncompress_str(packed, &back), ZlibStatus::ok) << in.size();
    EXPECT_EQ(back, in);
  }
}

TEST(ZlibCodec, CorruptTruncatedAndEmptyStreamsAreInvalid) {
  std::string packed = compress_str(random_bytes(5000, 3) + std::string(5000, 'q'));
  std::string out;
  EXPECT_EQ(uncompress_str("", &out), ZlibStatus::invalid);
  EXPECT_EQ(uncompress_str("not a zlib stream", &out), ZlibStatus::invalid);
  // Cuts of 1, 2 and 4 bytes end inside or just after the header. Half and one-short cuts end in
  // the body or in the checksum trailer.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, packed.size() / 2, packed.size() - 1}) {
    EXPECT_EQ(uncompress_str(packed.substr(0, cut), &out), ZlibStatus::invalid) << cut;
  }
  std::string bad_header = packed;
  // The two header bytes read as a 16-bit number must be a multiple of 31. Flipping bit 0 moves
  // the value by one, so the header check fails before inflating.
  bad_header[1] = static_cast<char>(bad_header[1] ^ 1);
  EXPECT_EQ(uncompress_str(bad_header, &out), ZlibStatus::invalid);
  std::string bad_checksum = packed;
  // The last byte belongs to the Adler-32 trailer, so the body inflates but the checksum no longer
  // matches.
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x40);
  EXPECT_EQ(uncompress_str(bad_checksum, &out), ZlibStatus::invalid);
  std::string bad_body = packed;
  // Changing a byte a third of the way in damages the deflate data itself.
  bad_body[packed.size() / 3] = static_cast<char>(bad_body[packed.size() / 3] ^ 0x5A);
  EXPECT_EQ(uncompress_str(bad_body, &out), ZlibStatus::invalid);
}

// The codec reports through passes how many times decompression ran. Both a long run of one byte
// and incompressible data must finish in one.
TEST(ZlibCodec, InflatesInOnePassWhateverTheRatio) {
  std::string highly = compress_str(std::string(100000, 'z'));
  std::string small = compress_str(random_bytes(2000, 1));
  std::string out;
  int passes = 0;
  ASSERT_EQ(uncompress_str(highly, &out, ZLIB_OUTPUT_CAP, &passes), ZlibStatus::ok);
  EXPECT_EQ(out, std::string(100000, 'z'));
  EXPECT_EQ(passes, 1);
  ASSERT_EQ(uncompress_str(small, &out, ZLIB_OUTPUT_CAP, &passes), ZlibStatus::ok);
  EXPECT_EQ(passes, 1);
  // Output sizes around the growth steps (twice the input, then doublings).
  for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{4096}, size_t{65536}, size_t{65537}}) {
    std::string text = random_bytes(size, 7);
    // Random content keeps the compressed size close to the output size, which exercises each
    // growth boundary.
    ASSERT_EQ(uncompress_str(compress_str(text), &out, ZLIB_OUTPUT_CAP, &passes), ZlibStatus::ok) << size;
    EXPECT_EQ(out, text) << size;
  }
}

// 4 MiB of zeros deflates to a small stream. Under a 1 MiB cap the codec must give up with
// too_large after its single pass rather than keep inflating.
TEST(ZlibCodec, DecompressionBombStopsAtTheCap) {
  std::string bomb = compress_str(std::string(4 << 20, '\0'));
  std::string out;
  int passes = 0;
  EXPECT_EQ(uncompress_str(bomb, &out, 1 << 20, &passes), ZlibStatus::too_large);
  EXPECT_EQ(passes, 1);
  // Exactly at the cap still fits.
  EXPECT_EQ(uncompress_str(bomb, &out, 4 << 20, &passes), ZlibStatus::ok);
  // size_t{4} keeps the shift and the comparison in size_t.
  EXPECT_EQ(out.size(), size_t{4} << 20);
}

TEST(ZlibCodec, RealCapRefusesAnOversizedStream) {
  // 257 MiB of zeros, deflated in pieces so the test does not need the input.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
  std::string zeros(1 << 20, '\0'), packed;
  char chunk[1 << 16];
  // The same 1 MiB of zeros is fed 257 times, and only the last feed passes Z_FINISH to write the
  // trailer.
  for (int i = 0; i < 257; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    int flush = i == 256 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled chunk means deflate may have more output pending, so it loops until
    // space is left over.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      deflate(&zs, flush);
      packed.append(chunk, sizeof chunk - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ZlibBuffer b{};
  // zlib_uncompress takes no cap argument. The 257 MiB stream must be refused as too_large with no
  // buffer left allocated.
  EXPECT_EQ(zlib_uncompress(packed.data(), packed.size(), &b), ZlibStatus::too_large);
  EXPECT_EQ(b.data, nullptr);
}

TEST(ZlibCodec, CompressionRefusesMoreThanFourGiB) {
  // A bound of 0 marks sizes above 4 GiB as refused. Just below the limit the bound exceeds the
  // input, since deflate can expand data.
  EXPECT_EQ(zlib_compress_bound((size_t{4} << 30) + 1), 0u);
  EXPECT_GT(zlib_compress_bound(UINT32_MAX), size_t{UINT32_MAX});
  // Refused before a byte of the (pretend) input is read.
  static const char tiny[1] = {0};
  ZlibBuffer b{};
  // The pointer covers one byte but claims 5 GiB, so the size check has to come before any read.
  EXPECT_EQ(zlib_compress(tiny, size_t{5} << 30, &b), ZlibStatus::too_large);
  EXPECT_EQ(b.data, nullptr);
}

// Runs a Python snippet; false when Python is not there.
bool python(const std::string& code) {
  // The snippet sits inside single quotes, so snippets may only use double quotes. system returns
  // 0 only when python3 ran and exited successfully.
  std::string cmd = "python3 -c '" + code + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(ZlibCodec, InteroperatesWithPythonZlib) {
  if (!python("import zlib")) GTEST_SKIP() << "python3 with zlib is not available";
  TempDir dir;
  std::string data = random_bytes(20000, 11) + std::string(30000, 'r');
  dir.write("plain.bin", data);
  dir.write("ours.z", compress_str(data));
  // Ours -> Python.
  EXPECT_TRUE(python("import zlib; d = zlib.decompress(open(\"" + dir.file("ours.z") + "\", \"rb\").read()); "
                     "assert d == open(\"" + dir.file("plain.bin") + "\", \"rb\").read()"));
  // Python (every level) -> ours.
  for (int level : {0, 1, 9}) {
    // Level 0 writes stored, uncompressed blocks, and levels 1 and 9 are the fastest and strongest
    // deflate settings. All three must decode with this codec.
    std::string name = "py" + std::to_string(level) + ".z";
    ASSERT_TRUE(python("import zlib; open(\"" + dir.file(name) + "\", \"wb\").write(zlib.compress(open(\"" +
                       dir.file("plain.bin") + "\", \"rb\").read(), " + std::to_string(level) + "))"));
    std::string out;
    ASSERT_EQ(uncompress_str(dir.read(name), &out), ZlibStatus::ok) << level;
    EXPECT_EQ(out, data);
  }
}

// From Ruby, failed decodes and wrong argument types return nil rather than raising. A wrong
// argument count raises ArgumentError.
TEST(ZlibRuby, ClassMethods) {
  FormatsRuby rb;
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"Zlib.uncompress(Zlib.compress(''))", "\"\""},
      {"Zlib.compress('').bytesize.between?(8, 16)", "true"},
      {"Zlib.uncompress('')", "nil"},
      {"s = \"a\\0b\" * 1000; Zlib.inflate(Zlib.deflate(s)) == s", "true"},
      {"s = 'x' * 100000; Zlib.uncompress(Zlib.compress(s)) == s", "true"},
      {"Zlib.uncompress(Zlib.compress('hello world')[0..-3])", "nil"},
      {"Zlib.uncompress('garbage!')", "nil"},
      {"Zlib.compress(1)", "nil"},
      {"Zlib.compress(nil)", "nil"},
      {"Zlib.uncompress(:sym)", "nil"},
      {"Zlib.compress", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"Zlib.uncompress('a', 'b')", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      {"Zlib.superclass", "Object"},
  };
  for (const Case& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

}  // namespace
