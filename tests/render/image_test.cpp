// Image decoding through the virtual file system and PNG encoding.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <physfs.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/render/image.h"
#include "tests/support/janitor_hold.h"
#include "tests/support/temp_vfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder's status is checked with EXPECT, so a failed encode marks the test but still returns
// whatever bytes were produced.
std::string png_of(const Bytes& raw, unsigned w, unsigned h, LodePNGColorType type = LCT_RGBA, unsigned depth = 8) {
  unsigned char* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(lodepng_encode_memory(&out, &size, raw.data(), w, h, type, depth), 0u);
  std::string png(reinterpret_cast<char*>(out), size);
  free(out);
  return png;
}

// Returns an empty string when image_encode_png gives no buffer, which lets a refused encode be
// compared with "".
std::string encode(const Bytes& rgba, int w, int h, int tw, int th) {
  size_t size = 0;
  uint8_t* png = image_encode_png(rgba.data(), w, h, tw, th, &size);
  if (!png) return "";
  std::string s(reinterpret_cast<char*>(png), size);
  image_free_png(png);
  return s;
}

struct Loaded {
  bool ok = false;
  int w = -1, h = -1;
  Bytes px;
};
// On success the w*h*4 bytes are copied out and the loader's buffer is freed at once. On failure
// ok stays false, and w and h hold whatever the loader left in them.
Loaded load(const char* path) {
  Loaded l;
  uint8_t* p = image_load_rgba(path, &l.w, &l.h);
  if (!p) return l;
  l.ok = true;
  l.px.assign(p, p + static_cast<size_t>(l.w) * l.h * 4);
  image_free_pixels(p);
  return l;
}

struct ZipEntry {
  std::string name, data;
  bool spoil;  // deflate and spoil the second half of the compressed bytes; else stored
};

// A ZIP with one entry.
std::string zip_of(const ZipEntry& e) {
  const std::string& name = e.name;
  const std::string& data = e.data;
  std::string packed = data;
  uint16_t method = 0;
  if (e.spoil) {
    method = 8;
    z_stream zs{};
  // Window bits of -15 give raw deflate without a zlib header, as ZIP method 8 expects.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  packed.assign(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_out = static_cast<uInt>(packed.size());
  deflate(&zs, Z_FINISH);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  // Overwriting the second half of the compressed stream makes inflating go wrong part way through
  // the entry, while the header still looks valid.
  for (size_t i = packed.size() / 2; i < packed.size(); ++i) packed[i] = static_cast<char>(0xFF);
  }
  // The CRC is always taken over the uncompressed data, as ZIP requires, even when the packed
  // bytes are spoiled.
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  std::string z;
  auto u16 = [&](uint32_t v) { z += static_cast<char>(v & 0xFF), z += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u32(0x04034b50), u16(20), u16(0), u16(method), u16(0), u16(0), u32(crc), u32(static_cast<uint32_t>(packed.size()));
  u32(static_cast<uint32_t>(data.size())), u16(static_cast<uint32_t>(name.size())), u16(0);
  z += name + packed;
  const uint32_t central = static_cast<uint32_t>(z.size());
  u32(0x02014b50), u16(20), u16(20), u16(0), u16(method), u16(0), u16(0), u32(crc);
  u32(static_cast<uint32_t>(packed.size())), u32(static_cast<uint32_t>(data.size()));
  u16(static_cast<uint32_t>(name.size())), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  z += name;
  const uint32_t central_size = static_cast<uint32_t>(z.size()) - central;
  u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(central_size), u32(central), u16(0);
  return z;
}

// An in-memory archive device whose reads fail (-1) from a given offset on.
struct FailingIo {
  std::string bytes;
  size_t pos;
  size_t fail_from;
};
// Shared by every FailingIo and each of its duplicates, so one switch arms or disarms all reads at
// once.
bool failing_armed = false;

PHYSFS_Io* failing_io(FailingIo* state);

PHYSFS_sint64 failing_read(PHYSFS_Io* io, void* buf, PHYSFS_uint64 len) {
  auto* f = static_cast<FailingIo*>(io->opaque);
  // A read that would reach past fail_from fails whole, even if part of it lies before that
  // offset.
  if (failing_armed && f->pos + len > f->fail_from) return -1;
  size_t n = std::min<size_t>(len, f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<PHYSFS_sint64>(n);
}
int failing_seek(PHYSFS_Io* io, PHYSFS_uint64 offset) {
  auto* f = static_cast<FailingIo*>(io->opaque);
  // An offset past the end is refused with 0; an offset equal to the length is allowed.
  if (offset > f->bytes.size()) return 0;
  f->pos = offset;
  return 1;
}
PHYSFS_sint64 failing_tell(PHYSFS_Io* io) { return static_cast<FailingIo*>(io->opaque)->pos; }
PHYSFS_sint64 failing_length(PHYSFS_Io* io) { return static_cast<FailingIo*>(io->opaque)->bytes.size(); }
PHYSFS_Io* failing_duplicate(PHYSFS_Io* io) {
  auto* f = static_cast<FailingIo*>(io->opaque);
  // A duplicate gets its own copy of the bytes and starts at position 0, but keeps the same fail
  // offset and reads the same global flag.
  return failing_io(new FailingIo{f->bytes, 0, f->fail_from});
}
int failing_flush(PHYSFS_Io*) { return 1; }
// Frees both the state and the PHYSFS_Io, since failing_io allocates both with new.
void failing_destroy(PHYSFS_Io* io) {
  delete static_cast<FailingIo*>(io->opaque);
  delete io;
}
PHYSFS_Io* failing_io(FailingIo* state) {
  // Version 0 with a null write callback gives a read-only device; opaque carries the FailingIo.
  return new PHYSFS_Io{0, state, failing_read, nullptr, failing_seek, failing_tell,
                       failing_length, failing_duplicate, failing_flush, failing_destroy};
}

class Image : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vfs.ok) << vfs.error; }
  TempVfs vfs;
};

TEST_F(Image, EncodingRoundTripsAndScalesOnlyWhenBothSidesDiffer) {
  const Bytes px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
  // Target sizes of 0x0 mean no scaling, so same.png must round-trip byte for byte, including the
  // colour under alpha 0.
  vfs.dir.write("same.png", encode(px, 2, 2, 0, 0));
  vfs.dir.write("big.png", encode(px, 2, 2, 4, 4));
  // Only one side differs here (2 against 4), so the image stays 2x2.
  vfs.dir.write("half.png", encode(px, 2, 2, 2, 4));
  Loaded same = load("same.png");
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.px, px);
  Loaded big = load("big.png");
  EXPECT_EQ(big.w, 4);
  EXPECT_EQ(big.h, 4);
  Loaded half = load("half.png");
  EXPECT_EQ(half.w, 2);
  EXPECT_EQ(half.h, 2);
  EXPECT_EQ(encode(px, 0, 0, 0, 0), "");
}

// An image the game rewrites loads as written in the very next line, while
// the disk syncs of its writes still wait for a busy worker.
TEST_F(Image, AnImageLoadsAsJustWrittenWhileItsDiskSyncWaits) {
  ASSERT_TRUE(log_preinit());
  // One worker is held busy, so the disk syncs queued by vfs_write_file wait while each load runs.
  ASSERT_TRUE(janitor_init_for_cpus(8));
  JanitorHold workers;
  ASSERT_TRUE(workers.hold());
  vfs.dir.write("sprites/pic.png", png_of(Bytes(4 * 4, 9), 2, 2));
  for (int size = 3; size < 9; ++size) {
    const std::string png = png_of(Bytes(static_cast<size_t>(size) * 5 * 4, 200), static_cast<unsigned>(size), 5);
    // Each pass writes a wider image (3x5 up to 8x5), and the load on the next line must see
    // exactly that size.
    ASSERT_TRUE(vfs_write_file(vfs.dir.path.c_str(), "sprites/pic.png", png.data(), png.size()));
    const Loaded now = load("sprites/pic.png");
    EXPECT_TRUE(now.ok && now.w == size && now.h == 5) << "wrote " << size << "x5, loaded " << now.w << "x" << now.h;
  }
  workers.release();
  janitor_shutdown();
}

TEST_F(Image, ScaledEncodeKeepsTheColourOfTransparentPixels) {
  const Bytes px = {255, 0, 0, 0, 0, 255, 0, 64, 0, 0, 255, 128, 255, 255, 255, 255};
  vfs.dir.write("scaled.png", encode(px, 2, 2, 4, 4));
  Loaded l = load("scaled.png");
  ASSERT_TRUE(l.ok);
  // Each source pixel becomes a 2x2 block, unblended.
  const Bytes top_left(l.px.begin(), l.px.begin() + 4), top_right(l.px.begin() + 8, l.px.begin() + 12);
  // The top-left pixel keeps red under alpha 0, so scaling copies pixels rather than mixing them.
  EXPECT_EQ(top_left, (Bytes{255, 0, 0, 0}));
  // Bytes 8 to 11 are the third pixel of row 0; in a 2x scale that pixel comes from source pixel
  // (1,0).
  EXPECT_EQ(top_right, (Bytes{0, 255, 0, 64}));
}

TEST_F(Image, GreyAndSixteenBitImagesComeOutAsEightBitRgba) {
  vfs.dir.write("grey.png", png_of({0, 100}, 2, 1, LCT_GREY, 8));
  Loaded grey = load("grey.png");
  // Each grey sample is copied into r, g and b, and alpha becomes 255.
  EXPECT_EQ(grey.px, (Bytes{0, 0, 0, 255, 100, 100, 100, 255}));
  // One 16-bit RGBA pixel, samples big-endian: each channel keeps its high byte.
  vfs.dir.write("deep.png", png_of({0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0x80, 0x01}, 1, 1, LCT_RGBA, 16));
  EXPECT_EQ(load("deep.png").px, (Bytes{0x12, 0xAB, 0xFF, 0x80}));
}

TEST_F(Image, BadFilesGiveNothing) {
  const std::string good = png_of(Bytes(64 * 64 * 4, 7), 64, 64);
  vfs.dir.write("cut.png", good.substr(0, good.size() / 2));
  vfs.dir.write("text.txt", "just some words");
  // A header claiming 30000x30000 in a file of a few dozen bytes.
  std::string huge = png_of(Bytes(4, 0), 1, 1);
  const uint8_t side[4] = {0, 0, 0x75, 0x30};
  // In a PNG the IHDR width sits at byte 16 and the height at byte 20, both big-endian.
  std::memcpy(&huge[16], side, 4);
  std::memcpy(&huge[20], side, 4);
  vfs.dir.write("huge.png", huge);
  // A width of 16385 is refused by the loader, while 16384 (next line) still loads.
  vfs.dir.write("wide.png", png_of(Bytes(16385 * 4, 1), 16385, 1));
  vfs.dir.write("widest_allowed.png", png_of(Bytes(16384 * 4, 1), 16384, 1));
  for (const char* path : {"cut.png", "text.txt", "huge.png", "wide.png", "missing.png"})
    EXPECT_FALSE(load(path).ok) << path;
  EXPECT_TRUE(load("widest_allowed.png").ok);

  // The outputs are preset so the test can tell "left untouched" apart from "set to zero".
  int w = 5, h = 5;
  EXPECT_EQ(image_get_size("missing.png", &w, &h), 0);
  EXPECT_EQ(w, 5);  // untouched when the file cannot be opened
  EXPECT_EQ(image_get_size("text.txt", &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // The size of an image too large to load can still be read.
  EXPECT_EQ(image_get_size("wide.png", &w, &h), 1);
  EXPECT_EQ(w, 16385);
}

// Binary PNM files with samples wider than 8 bits (a maximum above 255) are
// refused: the decoder reads outside its buffer on some of them. 8-bit ones
// still load, whatever the blanks and comments in their header.
TEST_F(Image, WideBinaryPnmIsRefusedAndNarrowLoads) {
  // The lengths are given explicitly because the data holds NUL bytes. The maximum of 259 makes
  // the samples wider than 8 bits.
  vfs.dir.write("wide.ppm", std::string("P6\n2\n2562\n259\n\0", 15));
  vfs.dir.write("wide_grey.pgm", std::string("P5 # wide\n1 1\n65535\n\x12\x34", 22));
  vfs.dir.write("narrow.ppm", std::string("P6\n# two pixels\n2 1 255\n\x01\x02\x03\x04\x05\x06", 30));
  EXPECT_FALSE(load("wide.ppm").ok);
  EXPECT_FALSE(load("wide_grey.pgm").ok);
  Loaded narrow = load("narrow.ppm");
  ASSERT_TRUE(narrow.ok);
  EXPECT_EQ(narrow.px, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST_F(Image, AReadErrorInTheMiddleOfTheFileFailsTheLoad) {
  Bytes noise(96 * 96 * 4);
  uint32_t state = 12345;
  // The generator has a fixed seed, so every run builds the same noise; the top byte of each state
  // is kept.
  for (uint8_t& b : noise) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  vfs.dir.write("pack.zip", zip_of(ZipEntry{"noise.png", png_of(noise, 96, 96), true}));
  ASSERT_NE(PHYSFS_mount(vfs.dir.file("pack.zip").c_str(), "pack", 1), 0) << PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
  ASSERT_TRUE(PHYSFS_exists("pack/noise.png"));
  // The entry opens, but the spoiled deflate data makes the decode fail.
  EXPECT_FALSE(load("pack/noise.png").ok);

  // A stored entry on a device that fails (-1) once reading passes its middle.
  const std::string png = png_of(noise, 96, 96);
  // fail_from is set once bytes exists, to half the archive length.
  FailingIo* failing = new FailingIo{zip_of(ZipEntry{"stored.png", png, false}), 0, 0};
  failing->fail_from = failing->bytes.size() / 2;
  // Mounting reads the central directory at the archive's end, which lies past fail_from, so the
  // device must be disarmed while mounting.
  failing_armed = false;
  ASSERT_NE(PHYSFS_mountIo(failing_io(failing), "failing.zip", "failing", 1), 0)
      << PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
  EXPECT_TRUE(load("failing/stored.png").ok);  // while the device is sound
  failing_armed = true;
  EXPECT_FALSE(load("failing/stored.png").ok);
  // Disarmed again, because the flag is global and outlives this test.
  failing_armed = false;
}

}  // namespace
