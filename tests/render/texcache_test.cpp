// The texture and cursor caches: keys, loading on first use, retries of
// missing files, unloading, the placeholder and the dev-mode warnings.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "engine/render/texcache.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"
#include "tests/support/temp_vfs.h"

namespace {

// Encodes a w by h image of opaque white pixels as PNG bytes so tests can write real image files
// into the virtual file system; the encoder's buffer is copied into the returned string and then
// freed, and a failed encode is reported as a test failure.
std::string solid_png(unsigned w, unsigned h) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 255);
  unsigned char* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(lodepng_encode32(&out, &size, px.data(), w, h), 0u);
  std::string s(reinterpret_cast<char*>(out), size);
  free(out);
  return s;
}

// Each test gets a fresh log, message buffer pool and render context sized 1280 by 720; TearDown
// releases them in the reverse order of SetUp.
class TexCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary file system is built as a member before SetUp runs, so a failure to create it
    // stops the test here with its error text.
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    ctx = render_env_create(1);
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    render_env_resize(ctx, 1280, 720);
  }
  void TearDown() override {
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }
  // Counts cache entries by walking every bucket's chain; a table that was never allocated counts
  // as zero, which lets tests check that a lookup made no entry.
  int entries() {
    int n = 0;
    if (ctx->texture_table)
      for (int b = 0; b < TEXCACHE_BUCKETS; ++b)
        for (TextureCacheEntry* e = ctx->texture_table[b]; e; e = e->next) ++n;
    return n;
  }
  TempVfs vfs;
  RenderContext* ctx = nullptr;
};

TEST_F(TexCache, KeysHashToTheirBucketAndWhiteNamesMakeNoEntry) {
  // Buckets worked out by hand from h = 5381, h = h * 33 ^ byte, low byte:
  // "a" is 177573 ^ 97, low byte 0xA5 ^ 0x61 = 196.
  const struct {
    const char* key;
    int bucket;
  } known[] = {{"", 5}, {"a", 196}, {"\xE9", 76}, {"sprites/ship.png", 5}, {"pixel2", 223}, {"\xE9\xE9" "a", 164}};
  for (const auto& k : known) EXPECT_EQ(texcache_hash(k.key), k.bucket) << k.key;
  // The names pixel and solid are answered without touching the table: pixel gives the shared
  // white texture and solid reports the 1280 screen width, and entries() stays zero.
  EXPECT_EQ(texcache_get(ctx, "pixel").texture, ctx->white_texture);
  EXPECT_EQ(texcache_get(ctx, "solid").width, 1280);
  EXPECT_EQ(entries(), 0);
  // Inserting the empty key allocates the table on demand and must place the entry in bucket 5,
  // the one listed for the empty key above.
  texcache_find_or_insert(ctx, "");
  ASSERT_NE(ctx->texture_table, nullptr);
  ASSERT_NE(ctx->texture_table[5], nullptr);
  EXPECT_STREQ(ctx->texture_table[5]->path, "");
}

TEST_F(TexCache, AMissingFileIsTriedAgainOnEveryUse) {
  // A failed load returns the 256-wide placeholder but must not remember the failure: once the
  // file is written, the next get reads the real 3 by 2 image, and both lookups share one entry.
  TextureRef first = texcache_get(ctx, "later.png");
  EXPECT_EQ(first.texture, ctx->placeholder_texture);
  EXPECT_EQ(first.width, 256);
  vfs.dir.write("later.png", solid_png(3, 2));
  TextureRef second = texcache_get(ctx, "later.png");
  ASSERT_NE(second.entry, nullptr);
  EXPECT_EQ(second.width, 3);
  EXPECT_EQ(second.height, 2);
  EXPECT_EQ(entries(), 1);
}

TEST_F(TexCache, UnloadDropsTheTextureSoTheChangedFileIsRead) {
  vfs.dir.write("ship.png", solid_png(1, 1));
  EXPECT_EQ(texcache_get(ctx, "ship.png").width, 1);
  vfs.dir.write("ship.png", solid_png(4, 1));
  EXPECT_EQ(texcache_get(ctx, "ship.png").width, 1);  // still the cached texture
  RenderStreamWriter w;
  // Unloading goes through the render stream; unloading a path that was never loaded must not
  // fail.
  w.op(RENDER_OP_UNLOAD_SPRITE, {{"path", std::string("ship.png")}});
  w.op(RENDER_OP_UNLOAD_SPRITE, {{"path", std::string("never-loaded.png")}});
  render_interpret(ctx, w.buf, 0, 0);
  // After the unload the entry stays in the table with no texture, so the next get reads the file
  // again and sees the new width of 4.
  EXPECT_EQ(texcache_find_or_insert(ctx, "ship.png")->texture, nullptr);
  EXPECT_EQ(texcache_get(ctx, "ship.png").width, 4);
  EXPECT_EQ(texcache_find_or_insert(ctx, "never-loaded.png")->texture, nullptr);
}

TEST_F(TexCache, DevModeWarnsAboutNamesAndHugeTextures) {
  vfs.dir.write("Sprites/My Ship.png", solid_png(1, 1));
  vfs.dir.write("wide.png", solid_png(5000, 100));
  // Drains earlier log lines so that only the two warnings from these loads are counted: one for a
  // name with capitals and a space, one for a 5000-pixel-wide image.
  log_drain();
  EXPECT_EQ(texcache_get(ctx, "Sprites/My Ship.png").width, 1);
  EXPECT_EQ(texcache_get(ctx, "wide.png").width, 5000);
  std::vector<CapturedLine> lines = log_drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("=Sprites/My Ship.png=\n  to\n    =sprites/my-ship.png="), std::string::npos);
  EXPECT_NE(lines[1].message.find("=wide.png= has dimensions"), std::string::npos);
  char out[64];
  // Tab and space both become hyphens and ASCII capitals are lowered, as the expected output
  // shows.
  texcache_suggest_name("A\tB\xC3\x89 c", out, sizeof out);
  EXPECT_STREQ(out, "a-b\xC3\x89-c");  // bytes above 127 are left alone
}

TEST_F(TexCache, PlaceholderHasARedFrameAndSixteenPixelChecks) {
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1);
  w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}});
  // The sprite's y of 464 plus its height of 256 reaches 720, the grid height, so the 256-pixel
  // square covers the screen's top-left corner, where the pixels below are sampled.
  w.prim(RENDER_PRIM_SPRITE, {{"path", std::string("missing.png")}, {"y", 464.0}, {"w", 256.0}, {"h", 256.0},
                              {"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}, {"tile_w", -1.0}, {"tile_h", -1.0},
                              {"source_w", -1.0}, {"source_h", -1.0}, {"blend", 1}, {"hd_class", 100}});
  w.end_pass();
  render_interpret(ctx, w.buf, 0, 0);
  // Samples inside pixels that fall in different checks and frame pixels on the left and right
  // edges of the 256-pixel square.
  EXPECT_EQ(render_env_pixel(ctx, 1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(render_env_pixel(ctx, 0, 1), 0xFF0000FFu);
  EXPECT_EQ(render_env_pixel(ctx, 17, 1), 0x000000FFu);
  EXPECT_EQ(render_env_pixel(ctx, 1, 16), 0x000000FFu);
  EXPECT_EQ(render_env_pixel(ctx, 255, 100), 0xFF0000FFu);
}

TEST_F(TexCache, SystemCursorsAreCachedUnderTheirKey) {
  SDL_Cursor* hand = cursorcache_system_cursor(ctx, 11);
  // A second request for the same id returns the same cursor, so the first one was cached.
  EXPECT_EQ(cursorcache_system_cursor(ctx, 11), hand);
  ASSERT_NE(ctx->cursor_table, nullptr);
  bool found = false;
  for (int b = 0; b < CURSORCACHE_BUCKETS; ++b)
    for (CursorCacheEntry* e = ctx->cursor_table[b]; e; e = e->next)
      if (std::string(e->key) == "$QBKIT$11") found = b == (texcache_hash("$QBKIT$11") & 15);
  EXPECT_TRUE(found);
  // A cursor image that cannot be found falls back to SDL's default cursor.
  EXPECT_EQ(cursorcache_image_cursor(ctx, "no-such-cursor.png", 0, 0), SDL_GetDefaultCursor());
}

// (The dummy video driver makes no cursors at all, so only the image's own
// failures are checked here.)
TEST_F(TexCache, ACursorImageThatCannotBeLoadedIsLoggedOnce) {
  // A file that exists but is not a PNG takes the decode-failure path, separate from the
  // missing-file row.
  vfs.dir.write("sprites/notes.png", "not an image");
  const std::pair<const char*, const char*> rows[] = {
      {"sprites/missing.png", "Cursor image sprites/missing.png not found: the default cursor is shown"},
      {"sprites/notes.png", "Cursor image sprites/notes.png could not be read as an image: the default cursor is shown"},
  };
  for (const auto& [path, logged] : rows) {
    SCOPED_TRACE(path);
    // Drains before each row so that the count covers only the two requests for this path.
    log_drain();
    EXPECT_EQ(cursorcache_image_cursor(ctx, path, 0, 0), SDL_GetDefaultCursor());
    EXPECT_EQ(cursorcache_image_cursor(ctx, path, 0, 0), SDL_GetDefaultCursor());
    std::vector<CapturedLine> lines = log_drain();
    ASSERT_EQ(lines.size(), 1u);  // once, however often it is asked for
    EXPECT_EQ(lines[0].message, logged);
    EXPECT_EQ(lines[0].channel, "Render");
  }
}

}  // namespace
