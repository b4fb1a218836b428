// Triangles the software renderer's integer rasteriser could not hold: large
// ones, ones reaching far beyond the target, and ones reading far texels of a
// tall texture draw the texels they name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/render/render_context.h"
#include "engine/render/render_geometry.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"

namespace {

constexpr unsigned kRed = 0xFF0000FFu, kGreen = 0x00FF00FFu;

// Output pixels and texels of three corners, and whether SDL's 32-bit
// arithmetic holds them.
TEST(RenderGeometryFits, TheRasterisersIntegersDecide) {
  struct Case {
    const char* name;
    int32_t px[3][2];
    int32_t texel[3][2];
    bool fits;
  } cases[] = {
      {"a small triangle", {{10, 10}, {100, 10}, {10, 100}}, {{0, 0}, {7, 0}, {7, 7}}, true},
      {"flat: drawn as nothing", {{0, 0}, {100000, 0}, {200000, 0}}, {{0, 0}, {0, 0}, {5000, 5000}}, true},
      // Twice the area in half pixels is 2^21; times texel row 1000 it still fits, times 3000 it does not.
      {"half a canvas reading row 1000", {{0, 0}, {1024, 0}, {0, 512}}, {{0, 1000}, {0, 1000}, {0, 1000}}, true},
      {"half a canvas reading row 3000", {{0, 0}, {1024, 0}, {0, 512}}, {{0, 3000}, {0, 3000}, {0, 3000}}, false},
      {"only the third corner's texel counts", {{0, 0}, {1024, 0}, {0, 512}}, {{0, 3000}, {3000, 3000}, {0, 0}},
       true},
      {"a column of texels", {{0, 0}, {1024, 0}, {0, 512}}, {{2000, 0}, {0, 0}, {3000, 0}}, false},
      {"a corner far below the target", {{1, 88}, {12, 88}, {0, 16474}}, {{0, 3839}, {0, 3839}, {0, 3839}}, false},
      {"an area past 32 bits", {{0, 0}, {40000, 0}, {0, 40000}}, {{0, 0}, {0, 0}, {0, 0}}, false},
      {"a thin diagonal sliver whose box is too large", {{0, 0}, {60000, 60000}, {60001, 60000}}, {{0, 0}, {0, 0}, {0, 0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(render_geometry_fits(c.px, c.texel), c.fits) << c.name;
}

class RenderGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    game_metadata.hd = 0;
    game_metadata.hd_letterbox = 0;
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    render_env_resize(ctx, 1280, 720);
  }
  void TearDown() override {
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }
  RenderContext* ctx = nullptr;
};

// A 1x4096 pixel array, red in its upper half and green in its lower half,
// drawn by triangles whose three corners all read texel row 3000 (green): a
// rasteriser that overflows reads row 952 (red) or a row outside the texture.
TEST_F(RenderGeometry, LargeTrianglesReadTheTexelsTheyName) {
  struct Case {
    const char* name;
    double x[3], y[3];                  // logical, y up from the bottom
    std::vector<std::pair<int, int>> inside;  // screen pixels that must be green
  } cases[] = {
      // Output pixels (0, 0), (1024, 0), (0, 512): twice its area in half pixels is 2^21.
      {"half the canvas", {0, 1024, 0}, {720, 720, 208}, {}},
      // Like the fuzzer's: a corner 130,000 units below the canvas.
      {"a corner far below the canvas", {10, 100, 0}, {10, 10, -131073}, {{50, 715}, {90, 711}, {20, 719}}},
      {"a corner far to the left of the canvas", {-1.0e6, 1000, 1000}, {400, 100, 700}, {{999, 400}, {900, 330}}},
  };
  std::string px;
  for (int y = 0; y < 4096; ++y) px += y < 2048 ? std::string("\xFF\x00\x00\xFF", 4) : std::string("\x00\xFF\x00\xFF", 4);
  for (const Case& c : cases) {
    RenderStreamWriter w;
    w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("tall")}, {"w", 1}, {"h", 4096}, {"pixels", px}});
    w.grid(0, 720);
    w.passes(1);
    w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}, {"clear", 1}});
    // source_y counts from the bottom: 1096 from the bottom is row 3000 from the top.
    w.prim(RENDER_PRIM_TRIANGLE,
           {{"x", c.x[0]}, {"y", c.y[0]}, {"x2", c.x[1]}, {"y2", c.y[1]}, {"x3", c.x[2]}, {"y3", c.y[2]},
            {"path", std::string("tall")}, {"source_y", 1096.0}, {"source_y2", 1096.0}, {"source_y3", 1096.0},
            {"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}, {"r2", 255}, {"g2", 255}, {"b2", 255}, {"a2", 255},
            {"r3", 255}, {"g3", 255}, {"b3", 255}, {"a3", 255}, {"blend", 0}, {"hd_class", 100}});
    w.end_pass();
    render_interpret(ctx, w.buf, 0, 0);
    RenderEnvImage img = render_env_read(ctx);
    std::vector<std::pair<int, int>> inside = c.inside;
    if (inside.empty()) {
      // Every pixel two or more pixels inside the triangle's edges: the pieces join without gaps.
      for (int y = 2; y < 510; y += 1)
        for (int x = 2; x + 2 * y < 1024 - 4; x += 1) inside.emplace_back(x, y);
    }
    int wrong = 0;
    for (auto [x, y] : inside) {
      if (img.at(x, y) != kGreen && wrong++ < 5)
        ADD_FAILURE() << c.name << ": " << x << "," << y << std::hex << " is " << img.at(x, y);
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

}  // namespace
