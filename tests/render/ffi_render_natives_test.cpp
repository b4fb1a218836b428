// FFI::File#load_image and FFI::Misc#calcstringbox / #calcspritebox from Ruby.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <string>

#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/render/render_context.h"
#include "engine/render/texcache.h"
#include "engine/services/ffi_register.h"
#include "tests/support/render_env.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_vfs.h"

namespace {

// Encodes 8-bit RGBA bytes, four per pixel and row by row, as a PNG. The buffer that lodepng
// allocates is copied into the string and then released with free.
std::string png(const std::string& rgba, unsigned w, unsigned h) {
  unsigned char* out = nullptr;
  size_t size = 0;
  lodepng_encode32(&out, &size, reinterpret_cast<const unsigned char*>(rgba.data()), w, h);
  std::string s(reinterpret_cast<char*>(out), size);
  free(out);
  return s;
}

class FfiRenderNatives : public ::testing::Test {
 protected:
  // The steps run in dependency order. The natives are registered against the render context
  // created just before, and $f and $m can only be built once FFI exists.
  void SetUp() override {
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    ASSERT_EQ(rb.load_framework_image(), "");
    RenderContext* c = ctx;
    ASSERT_EQ(rb.run([&](mrb_state* mrb) { ffi_register_natives("game", "base", mrb, c); }), "");
    ASSERT_EQ(rb.eval("$f = FFI::File.new; $m = FFI::Misc.new; nil"), "nil");
  }
  // Tears down in the reverse order of SetUp.
  void TearDown() override {
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }
  TempVfs vfs;
  RubyHarness rb;
  RenderContext* ctx = nullptr;
};

TEST_F(FfiRenderNatives, LoadImageGivesPixelsAsLittleEndianWords) {
  vfs.dir.write("two.png", png(std::string("\xFF\x00\x00\xFF\x01\x02\x03\x04", 8), 2, 1));
  // The first pixel's bytes FF 00 00 FF, read as a little-endian word, give 0xFF0000FF =
  // 4278190335. The bytes 01 02 03 04 give 0x04030201 = 67305985. Width 2 and height 1 follow the
  // pixel list.
  EXPECT_EQ(rb.eval("$f.load_image('two.png')"), "[[4278190335, 67305985], 2, 1]");
  EXPECT_EQ(rb.eval("$f.load_image('missing.png')"), "nil");
  EXPECT_EQ(rb.eval("$f.load_image(nil)"), "TypeError: nil cannot be converted to String");
}

TEST_F(FfiRenderNatives, StringBoxMeasuresAtTwiceTheEnumPlusTwentyTwo) {
  EXPECT_EQ(rb.eval("$m.calcstringbox('', 0, '')[0]"), "0.0");
  // Enum 0 measures at 22 pixels and enum 1 at 24, so the two widths of the same text differ by
  // about the ratio 24/22.
  EXPECT_EQ(rb.eval("w0 = $m.calcstringbox('Hello', 0, '')[0]; w1 = $m.calcstringbox('Hello', 1, '')[0]; "
                    "(w1 / w0 - 24.0 / 22.0).abs < 0.01"),
            "true");
  // A font path that cannot be loaded measures the same as the default font.
  EXPECT_EQ(rb.eval("$m.calcstringbox('Hello', 0, 'no-such-font.ttf') == $m.calcstringbox('Hello', 0, '')"),
            "true");
  EXPECT_EQ(rb.eval("h = $m.calcstringbox('x', 0, '')[1]; h >= 22 && h < 30"), "true");
}

TEST_F(FfiRenderNatives, SpriteBoxUsesTheCacheThenTheFileThenThePlaceholderSize) {
  vfs.dir.write("ship.png", png(std::string(64 * 32 * 4, '\x7F'), 64, 32));
  EXPECT_EQ(rb.eval("$m.calcspritebox('ship.png')"), "[64, 32]");  // from the header
  // A path with no file gets the placeholder size.
  EXPECT_EQ(rb.eval("$m.calcspritebox('nothing.png')"), "[256, 256]");
  // A cached texture answers with its own size, whatever the file says now.
  texcache_get(ctx, "ship.png");
  // The file now says 8x8, but the size must still come from the cached 64x32 texture.
  vfs.dir.write("ship.png", png(std::string(8 * 8 * 4, '\x7F'), 8, 8));
  EXPECT_EQ(rb.eval("$m.calcspritebox('ship.png')"), "[64, 32]");
}

}  // namespace
