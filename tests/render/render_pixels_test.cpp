// Exact pixels from the software renderer for the primitives of the stream,
// on a 1280x720 window whose output is the canvas pixel for pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/render/font.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"

// The address sanitizer reports every allocation to a hook: the tests of
// bounded drawing record the largest single one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

size_t largest_allocation = 0;
void note_allocation(const volatile void*, size_t size) {
  if (size > largest_allocation) largest_allocation = size;
}
void note_free(const volatile void*) {}

constexpr unsigned kBlack = 0x000000FFu, kRed = 0xFF0000FFu, kGreen = 0x00FF00FFu, kBlue = 0x0000FFFFu,
                   kWhite = 0xFFFFFFFFu;

class RenderPixels : public ::testing::Test {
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
    game_metadata.hd = 0;
    game_metadata.hd_letterbox = 0;
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }

  // Interprets the writer's buffer as the newest one and reads the screen back.
  RenderEnvImage draw(RenderStreamWriter& w) {
    render_interpret(ctx, w.buf, 0, 0);
    return render_env_read(ctx);
  }

  // A screen pass cleared to black with a bottom-left grid; primitives follow.
  static void begin_screen(RenderStreamWriter& w, int passes = 1) {
    w.grid(0, 720);
    w.passes(passes);
  }
  static void screen_pass(RenderStreamWriter& w) {
    w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}, {"clear", 1}});
  }
  // An 8x8 pixel array: top-left red, top-right green, bottom-left blue, bottom-right white.
  static void upload_quadrants(RenderStreamWriter& w) {
    std::string px;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        unsigned c = y < 4 ? (x < 4 ? kRed : kGreen) : (x < 4 ? kBlue : kWhite);
        px += static_cast<char>(c >> 24), px += static_cast<char>(c >> 16), px += static_cast<char>(c >> 8);
        px += static_cast<char>(c);
      }
    }
    w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("quad")}, {"w", 8}, {"h", 8}, {"pixels", px}});
  }
  static void sprite(RenderStreamWriter& w, const std::string& path, double x, double y, double size,
                     const RenderFields& extra = {}) {
    // Defaults as the serializers write them; `extra` repeats a name to replace it.
    RenderFields f = {
        {"path", path}, {"x", x}, {"y", y}, {"w", size}, {"h", size}, {"r", 255}, {"g", 255}, {"b", 255},
        {"a", 255}, {"tile_x", 0.0}, {"tile_y", 0.0}, {"tile_w", -1.0}, {"tile_h", -1.0}, {"source_x", 0.0},
        {"source_y", 0.0}, {"source_w", -1.0}, {"source_h", -1.0}, {"angle_anchor_x", 0.5},
        {"angle_anchor_y", 0.5}, {"blend", 1}, {"hd_class", 100}};
    f.insert(f.end(), extra.begin(), extra.end());
    w.prim(RENDER_PRIM_SPRITE, f);
  }
  // The colours at the centres of the four 4x4 quadrants of an 8x8 area whose top-left is (x, y).
  static std::vector<unsigned> quadrants(const RenderEnvImage& img, int x, int y) {
    return {img.at(x + 1, y + 1), img.at(x + 6, y + 1), img.at(x + 1, y + 6), img.at(x + 6, y + 6)};
  }
  // True when every pixel of the 4x4 quadrant blocks is uniform.
  static bool quadrants_uniform(const RenderEnvImage& img, int x, int y) {
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx)
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 4; ++dx)
            if (img.at(x + qx * 4 + dx, y + qy * 4 + dy) != img.at(x + qx * 4, y + qy * 4)) return false;
    return true;
  }

  RenderContext* ctx = nullptr;
};

TEST_F(RenderPixels, BlendNoneSolidWritesItsColourExactlyInsideItsRectangle) {
  RenderStreamWriter w;
  begin_screen(w);
  screen_pass(w);
  w.prim(RENDER_PRIM_SOLID, {{"x", 10.0}, {"y", 20.0}, {"w", 30.0}, {"h", 40.0}, {"r", 300}, {"g", -5},
                             {"b", 0}, {"a", 128}, {"blend", 0}});
  w.end_pass();
  RenderEnvImage img = draw(w);
  // Logical (10, 20) bottom-left: columns 10..39, rows 720-60 .. 720-21.
  EXPECT_EQ(img.at(10, 660) | 0xFF, kRed);
  EXPECT_EQ(img.at(39, 699) | 0xFF, kRed);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{9, 660}, {40, 660}, {10, 659}, {10, 700}})
    EXPECT_EQ(img.at(x, y), kBlack) << x << "," << y;
}

// Alpha-blended solids: an opaque one covers what lies below with its colour
// exactly, a translucent one still mixes with it.
TEST_F(RenderPixels, OpaqueBlendedSolidsCoverAndTranslucentOnesMix) {
  RenderStreamWriter w;
  begin_screen(w);
  screen_pass(w);
  w.prim(RENDER_PRIM_SOLID, {{"x", 0.0}, {"y", 0.0}, {"w", 100.0}, {"h", 100.0}, {"r", 255}, {"a", 255}, {"blend", 0}});
  w.prim(RENDER_PRIM_SOLID, {{"x", 0.0}, {"y", 0.0}, {"w", 50.0}, {"h", 50.0}, {"g", 255}, {"a", 255}, {"blend", 1}});
  w.prim(RENDER_PRIM_SOLID, {{"x", 50.0}, {"y", 0.0}, {"w", 50.0}, {"h", 50.0}, {"b", 255}, {"a", 128}, {"blend", 1}});
  w.prim(RENDER_PRIM_BORDER, {{"x", 0.0}, {"y", 60.0}, {"w", 40.0}, {"h", 40.0}, {"b", 255}, {"a", 255}, {"blend", 1}});
  w.end_pass();
  RenderEnvImage img = draw(w);
  EXPECT_EQ(img.at(10, 710) | 0xFF, kGreen);
  EXPECT_EQ(img.at(60, 710) | 0xFF, 0x7F0080FFu);  // 255 * 127 / 255 red, 255 * 128 / 255 blue
  EXPECT_EQ(img.at(0, 650) | 0xFF, kBlue);       // the border's left edge, opaque
  EXPECT_EQ(img.at(10, 640) | 0xFF, kRed);       // inside the border: the red below
}

TEST_F(RenderPixels, SpriteFlipsAndQuarterTurnsMoveTheQuadrants) {
  struct Case {
    const char* name;
    int flip_h, flip_v;
    double angle;
    std::vector<unsigned> expect;  // top-left, top-right, bottom-left, bottom-right
  } cases[] = {
      {"plain", 0, 0, 0, {kRed, kGreen, kBlue, kWhite}},
      {"flip h", 1, 0, 0, {kGreen, kRed, kWhite, kBlue}},
      {"flip v", 0, 1, 0, {kBlue, kWhite, kRed, kGreen}},
      {"both", 1, 1, 0, {kWhite, kBlue, kGreen, kRed}},
      {"90 ccw", 0, 0, 90, {kGreen, kWhite, kRed, kBlue}},
      {"180", 0, 0, 180, {kWhite, kBlue, kGreen, kRed}},
      {"270 ccw", 0, 0, 270, {kBlue, kRed, kWhite, kGreen}},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    upload_quadrants(w);
    begin_screen(w);
    screen_pass(w);
    sprite(w, "quad", 100, 100, 8, {{"flip_horizontally", c.flip_h}, {"flip_vertically", c.flip_v}, {"angle", c.angle}});
    w.end_pass();
    RenderEnvImage img = draw(w);
    EXPECT_EQ(quadrants(img, 100, 612), c.expect) << c.name;
    EXPECT_TRUE(quadrants_uniform(img, 100, 612)) << c.name;
    EXPECT_EQ(img.at(99, 612), kBlack) << c.name;
    EXPECT_EQ(img.at(108, 619), kBlack) << c.name;
  }
}

// A quarter turn about a corner pivot swings the sprite around that corner
// (angle_anchor_y counts from the bottom: a pivot read from the top would
// put it 8 rows higher or lower).
TEST_F(RenderPixels, AQuarterTurnAboutACornerPivotSwingsAroundThatCorner) {
  struct Case {
    const char* name;
    double ax, ay;
    int left, top;  // screen position of the turned 8x8
  } cases[] = {
      {"bottom-left pivot", 0.0, 0.0, 92, 612},
      {"top-right pivot", 1.0, 1.0, 108, 612},
      {"bottom-right pivot", 1.0, 0.0, 100, 620},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    upload_quadrants(w);
    begin_screen(w);
    screen_pass(w);
    sprite(w, "quad", 100, 100, 8, {{"angle", 90.0}, {"angle_anchor_x", c.ax}, {"angle_anchor_y", c.ay}});
    w.end_pass();
    RenderEnvImage img = draw(w);
    EXPECT_EQ(quadrants(img, c.left, c.top), (std::vector<unsigned>{kGreen, kWhite, kRed, kBlue})) << c.name;
    EXPECT_TRUE(quadrants_uniform(img, c.left, c.top)) << c.name;
    EXPECT_EQ(img.at(c.left - 1, c.top), kBlack) << c.name;
    EXPECT_EQ(img.at(c.left, c.top - 1), kBlack) << c.name;
    EXPECT_EQ(img.at(c.left + 8, c.top + 7), kBlack) << c.name;
    EXPECT_EQ(img.at(c.left + 7, c.top + 8), kBlack) << c.name;
  }
}

TEST_F(RenderPixels, TileCountsFromTheTopSourceFromTheBottomAndTileWins) {
  struct Case {
    const char* name;
    RenderFields rect;
    unsigned expect;
  } cases[] = {
      {"tile 0 0 4 4", {{"tile_w", 4.0}, {"tile_h", 4.0}}, kRed},
      {"source 0 0 4 4", {{"source_w", 4.0}, {"source_h", 4.0}}, kBlue},
      {"source 4 4 4 4", {{"source_x", 4.0}, {"source_y", 4.0}, {"source_w", 4.0}, {"source_h", 4.0}}, kGreen},
      {"tile over source", {{"tile_x", 4.0}, {"tile_w", 4.0}, {"tile_h", 4.0}, {"source_w", 4.0}, {"source_h", 4.0}}, kGreen},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    upload_quadrants(w);
    begin_screen(w);
    screen_pass(w);
    sprite(w, "quad", 100, 100, 8, c.rect);
    w.end_pass();
    RenderEnvImage img = draw(w);
    EXPECT_EQ(quadrants(img, 100, 612), std::vector<unsigned>(4, c.expect)) << c.name;
  }
}

TEST_F(RenderPixels, AnchorsMoveTheRectangleLeftAndDown) {
  RenderStreamWriter w;
  begin_screen(w);
  screen_pass(w);
  w.prim(RENDER_PRIM_SOLID, {{"x", 50.0}, {"y", 50.0}, {"w", 10.0}, {"h", 10.0}, {"r", 255}, {"a", 255},
                             {"anchor_x", 1.0}, {"anchor_y", 1.0}});
  sprite(w, "pixel", 300, 300, 8, {{"anchor_x", 0.5}, {"anchor_y", 0.5}, {"g", 0}, {"b", 0}});
  w.end_pass();
  RenderEnvImage img = draw(w);
  // The solid spans logical x 40..50 and y 40..50: columns 40..49, rows 670..679.
  EXPECT_EQ(img.at(40, 670), kRed);
  EXPECT_EQ(img.at(49, 679), kRed);
  EXPECT_EQ(img.at(50, 670), kBlack);
  EXPECT_EQ(img.at(40, 680), kBlack);
  // The sprite is centred on (300, 300): columns 296..303, rows 416..423.
  EXPECT_EQ(img.at(296, 416), kRed);
  EXPECT_EQ(img.at(303, 423), kRed);
  EXPECT_EQ(img.at(295, 416), kBlack);
  EXPECT_EQ(img.at(304, 423), kBlack);
}

TEST_F(RenderPixels, ARenderTargetIsDrawnAsASprite) {
  RenderStreamWriter w;
  begin_screen(w, 2);
  w.pass({{"clear_g", 255}, {"clear_a", 255}, {"target", std::string("rt")}, {"width", 16}, {"height", 16},
          {"clear", 1}});
  w.prim(RENDER_PRIM_SOLID, {{"w", 8.0}, {"h", 16.0}, {"r", 255}, {"a", 255}, {"blend", 0}});
  w.end_pass();
  screen_pass(w);
  sprite(w, "rt", 200, 200, 16);
  w.end_pass();
  RenderEnvImage img = draw(w);
  // Rows 504..519; the target's left half red, right half green.
  EXPECT_EQ(img.at(200, 504), kRed);
  EXPECT_EQ(img.at(207, 519), kRed);
  EXPECT_EQ(img.at(208, 504), kGreen);
  EXPECT_EQ(img.at(215, 519), kGreen);
  EXPECT_EQ(img.at(216, 504), kBlack);
  EXPECT_EQ(img.at(200, 503), kBlack);
}

TEST_F(RenderPixels, LetterboxBarsCoverOnlyWhatLiesOutsideTheCanvas) {
  struct Case {
    int w, h;
    std::vector<std::pair<int, int>> canvas, bar;
  } cases[] = {
      // Scale 1.0667: the canvas reaches into the last column and row, so no bar at all.
      {1366, 768, {{0, 0}, {1365, 0}, {0, 767}, {1365, 767}}, {}},
      // Scale 0.78125: 562.5 rows from row 218, so rows 0..217 and 781..999 are bars.
      {1000, 1000, {{0, 218}, {999, 218}, {0, 780}, {500, 500}}, {{0, 0}, {999, 217}, {0, 781}, {999, 999}}},
  };
  game_metadata.hd = 1;
  game_metadata.hd_letterbox = 1;
  for (const Case& c : cases) {
    render_env_resize(ctx, c.w, c.h);
    RenderStreamWriter w;
    begin_screen(w);
    w.pass({{"clear_r", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}, {"clear", 1}});
    w.end_pass();
    RenderEnvImage img = draw(w);
    ASSERT_EQ(img.w, c.w);
    ASSERT_EQ(img.h, c.h);
    for (auto [x, y] : c.canvas) EXPECT_EQ(img.at(x, y), kRed) << c.w << " canvas " << x << "," << y;
    for (auto [x, y] : c.bar) EXPECT_EQ(img.at(x, y), kBlack) << c.w << " bar " << x << "," << y;
  }
}

TEST_F(RenderPixels, TriangleFillsItsInsideOnly) {
  RenderStreamWriter w;
  begin_screen(w);
  screen_pass(w);
  w.prim(RENDER_PRIM_TRIANGLE, {{"x", 100.0}, {"y", 100.0}, {"x2", 200.0}, {"y2", 100.0}, {"x3", 100.0},
                                {"y3", 200.0}, {"r", 255}, {"a", 255}, {"path", std::string("pixel")},
                                {"source_x2", 100.0}, {"source_y3", 100.0}, {"r2", 255}, {"a2", 255}, {"r3", 255},
                                {"a3", 255}, {"blend", 0},
                                {"hd_class", 100}});
  w.end_pass();
  RenderEnvImage img = draw(w);
  auto near_red = [](unsigned c) { return (c >> 24) >= 253 && ((c >> 16) & 0xFF) <= 2 && ((c >> 8) & 0xFF) <= 2; };
  EXPECT_TRUE(near_red(img.at(120, 600))) << std::hex << img.at(120, 600);
  EXPECT_TRUE(near_red(img.at(102, 530))) << std::hex << img.at(102, 530);
  EXPECT_EQ(img.at(190, 530), kBlack);  // beyond the hypotenuse
  EXPECT_EQ(img.at(99, 600), kBlack);
}

// A triangle with only colours draws them exactly, whatever its blend mode and
// vertex order; one spanning a whole texture reads its texels up to the far
// edges and never beyond them.
TEST_F(RenderPixels, ColourOnlyTrianglesDrawTheirColourExactly) {
  struct Case {
    int r, g, b, blend;
    bool clockwise;
  } cases[] = {{255, 0, 0, 1, false}, {0, 255, 0, 0, true}, {12, 34, 56, 1, true}, {255, 255, 255, 0, false}};
  for (const Case& c : cases) {
    RenderStreamWriter w;
    begin_screen(w);
    screen_pass(w);
    RenderFields f = {{"x", 100.0}, {"y", 100.0}, {"x2", c.clockwise ? 100.0 : 300.0}, {"y2", c.clockwise ? 300.0 : 100.0},
                      {"x3", c.clockwise ? 300.0 : 100.0}, {"y3", c.clockwise ? 100.0 : 300.0}, {"blend", c.blend},
                      {"hd_class", 100}};
    const char* names[3][4] = {{"r", "g", "b", "a"}, {"r2", "g2", "b2", "a2"}, {"r3", "g3", "b3", "a3"}};
    for (const auto& n : names) {
      f.push_back({n[0], c.r});
      f.push_back({n[1], c.g});
      f.push_back({n[2], c.b});
      f.push_back({n[3], 255});
    }
    w.prim(RENDER_PRIM_TRIANGLE, f);
    w.end_pass();
    RenderEnvImage img = draw(w);
    const unsigned want = static_cast<unsigned>(c.r) << 24 | static_cast<unsigned>(c.g) << 16 |
                          static_cast<unsigned>(c.b) << 8 | 0xFFu;
    // Rows 420..619 and columns 100..299 hold the triangle's legs.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{101, 618}, {110, 500}, {180, 600}, {101, 430}, {290, 618}})
      EXPECT_EQ(img.at(x, y), want) << c.r << "," << c.g << "," << c.b << " at " << x << "," << y << std::hex
                                    << " got " << img.at(x, y);
    EXPECT_EQ(img.at(290, 430), kBlack);
  }
}

TEST_F(RenderPixels, ATriangleOverAWholeTextureReadsItsFarEdges) {
  RenderStreamWriter w;
  upload_quadrants(w);
  begin_screen(w);
  screen_pass(w);
  // Two triangles cover a 160x160 square with the 8x8 texture (top-left red,
  // top-right green, bottom-left blue, bottom-right white).
  const RenderFields colour = {{"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}, {"r2", 255}, {"g2", 255},
                               {"b2", 255}, {"a2", 255}, {"r3", 255}, {"g3", 255}, {"b3", 255}, {"a3", 255},
                               {"blend", 0}, {"hd_class", 100}, {"path", std::string("quad")}};
  RenderFields lower = {{"x", 100.0}, {"y", 100.0}, {"x2", 260.0}, {"y2", 100.0}, {"x3", 260.0}, {"y3", 260.0},
                        {"source_x", 0.0}, {"source_y", 0.0}, {"source_x2", 8.0}, {"source_y2", 0.0},
                        {"source_x3", 8.0}, {"source_y3", 8.0}};
  RenderFields upper = {{"x", 100.0}, {"y", 100.0}, {"x2", 260.0}, {"y2", 260.0}, {"x3", 100.0}, {"y3", 260.0},
                        {"source_x", 0.0}, {"source_y", 0.0}, {"source_x2", 8.0}, {"source_y2", 8.0},
                        {"source_x3", 0.0}, {"source_y3", 8.0}};
  lower.insert(lower.end(), colour.begin(), colour.end());
  upper.insert(upper.end(), colour.begin(), colour.end());
  w.prim(RENDER_PRIM_TRIANGLE, lower);
  w.prim(RENDER_PRIM_TRIANGLE, upper);
  w.end_pass();
  RenderEnvImage img = draw(w);
  // Screen rows 460..619, columns 100..259; each corner holds its quadrant's texel.
  struct Probe {
    int x, y;
    unsigned want;
  } probes[] = {{101, 461, kRed}, {258, 461, kGreen}, {101, 618, kBlue}, {258, 618, kWhite},
                {259, 619, kWhite}, {259, 460, kGreen}, {100, 619, kBlue}};
  for (const Probe& p : probes)
    EXPECT_EQ(img.at(p.x, p.y), p.want) << p.x << "," << p.y << std::hex << " got " << img.at(p.x, p.y);
}

// However large a sprite a game asks for, drawing it allocates no more than a
// small multiple of the canvas, and what is visible of it is still drawn.
TEST_F(RenderPixels, HugeSpritesDrawWithBoundedMemory) {
  if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the address sanitizer's hooks";
  struct Case {
    double size, angle;
    int flip_h;
  } cases[] = {{8000, 30, 0}, {5000, 90, 0}, {3000, 0, 0}, {60000, 30, 1}, {60000, 0, 0}, {1.0e6, 45, 0}};
  __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free);
  for (const Case& c : cases) {
    RenderStreamWriter w;
    begin_screen(w);
    screen_pass(w);
    // Centred on the canvas centre: it covers the whole canvas at any angle.
    sprite(w, "pixel", 640 - c.size / 2, 360 - c.size / 2, c.size,
           {{"angle", c.angle}, {"flip_horizontally", c.flip_h}, {"r", 0}, {"b", 0}, {"blend", 0}});
    w.end_pass();
    largest_allocation = 0;
    render_interpret(ctx, w.buf, 0, 0);
    const size_t largest = largest_allocation;
    RenderEnvImage img = render_env_read(ctx);
    // The first cases are small enough to survive a renderer that allocates
    // the whole rotated destination: a failure there stops before the huge ones.
    ASSERT_LT(largest, size_t{1280} * 720 * 4 * 4) << c.size << " at " << c.angle;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1279, 0}, {640, 360}, {0, 719}, {1279, 719}})
      EXPECT_EQ(img.at(x, y), kGreen) << c.size << " at " << c.angle << ": " << x << "," << y;
  }
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
}

// A sprite larger than the target keeps its orientation, flips and colour.
TEST_F(RenderPixels, ASpriteLargerThanTheTargetKeepsItsTurnAndFlips) {
  struct Case {
    const char* name;
    int flip_h, flip_v;
    double angle;
    std::vector<unsigned> expect;  // top-left, top-right, bottom-left, bottom-right of the canvas
  } cases[] = {
      {"plain", 0, 0, 0, {kRed, kGreen, kBlue, kWhite}},
      {"flip v", 0, 1, 0, {kBlue, kWhite, kRed, kGreen}},
      {"90 ccw", 0, 0, 90, {kGreen, kWhite, kRed, kBlue}},
      {"flip h, 270 ccw", 1, 0, 270, {kWhite, kGreen, kBlue, kRed}},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    upload_quadrants(w);
    begin_screen(w);
    screen_pass(w);
    sprite(w, "quad", 640 - 800, 360 - 800, 1600,
           {{"flip_horizontally", c.flip_h}, {"flip_vertically", c.flip_v}, {"angle", c.angle}});
    w.end_pass();
    RenderEnvImage img = draw(w);
    std::vector<unsigned> got = {img.at(320, 180), img.at(960, 180), img.at(320, 540), img.at(960, 540)};
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// A sprite far wider than the canvas, of few wide texels and many thin rows
// (4x2048, top half bright, bottom half dark), draws its visible part with
// the right texels: whole, cropped to a source rectangle, flipped and turned,
// and with texels wider than any one copy may be. Drawing stays bounded.
TEST_F(RenderPixels, AWideSpriteOfTallTexturesDrawsWhatTheCanvasShows) {
  constexpr unsigned kDarkRed = 0x800000FFu, kDarkGreen = 0x008000FFu, kDarkBlue = 0x000080FFu,
                     kGrey = 0x808080FFu;
  const unsigned bright[4] = {kRed, kGreen, kBlue, kWhite}, dark[4] = {kDarkRed, kDarkGreen, kDarkBlue, kGrey};
  std::string px;
  for (int y = 0; y < 2048; ++y) {
    for (int x = 0; x < 4; ++x) {
      const unsigned c = y < 1024 ? bright[x] : dark[x];
      for (int shift : {24, 16, 8, 0}) px += static_cast<char>(c >> shift);
    }
  }
  struct Probe {
    int x, y;
    unsigned want;
  };
  struct Case {
    const char* name;
    double x, w;
    RenderFields extra;
    std::vector<Probe> probes;
  } cases[] = {
      // Columns of 900 pixels: canvas 0..50 shows column 0, 50..950 column 1, 950.. column 2.
      {"plain", -850, 3600, {}, {{25, 100, kRed}, {500, 100, kGreen}, {1100, 100, kBlue}, {25, 600, kDarkRed},
                                 {500, 600, kDarkGreen}, {1100, 600, kDarkBlue}}},
      {"flip h", -850, 3600, {{"flip_horizontally", 1}},
       {{25, 100, kWhite}, {500, 100, kBlue}, {1100, 100, kGreen}, {500, 600, kDarkBlue}}},
      {"flip v", -850, 3600, {{"flip_vertically", 1}}, {{500, 100, kDarkGreen}, {500, 600, kGreen}}},
      // Source columns 1 and 2, the bottom half's rows (source_y counts from the bottom).
      {"source", -850, 3600, {{"source_x", 1.0}, {"source_w", 2.0}, {"source_y", 0.0}, {"source_h", 1024.0}},
       {{25, 100, kDarkGreen}, {900, 100, kDarkGreen}, {1100, 100, kDarkBlue}, {1100, 600, kDarkBlue}}},
      // Half a turn about the centre (canvas 950, 360): canvas p shows (1900, 720) - p.
      {"180", -850, 3600, {{"angle", 180.0}},
       {{25, 100, kGrey}, {500, 100, kDarkBlue}, {1100, 100, kDarkGreen}, {25, 600, kWhite}, {1100, 600, kGreen}}},
      // Columns of 3000 pixels, wider than a copy may be: canvas 0..1280 is column 1.
      {"wide texels", -4000, 12000, {}, {{0, 100, kGreen}, {1279, 100, kGreen}, {640, 600, kDarkGreen}}},
      {"wide texels, flip v", -4000, 12000, {{"flip_vertically", 1}}, {{640, 100, kDarkGreen}, {640, 600, kGreen}}},
      // A quarter turn counter-clockwise about canvas (1000, 360): the texture's
      // right goes up and its top goes left; the sprite is 720 wide on the canvas.
      {"wide texels, 90", -5000, 12000, {{"angle", 90.0}},
       {{900, 100, kBlue}, {1100, 100, kDarkBlue}, {900, 700, kGreen}, {1100, 700, kDarkGreen}, {600, 360, kBlack},
        {1400, 360, kBlack}}},
      // A twelfth of a turn about the same point: canvas (1000 + 0.866 dx + 0.5 dy, 360 - 0.5 dx + 0.866 dy)
      // shows the point (dx, dy) from the sprite's centre.
      {"wide texels, 30", -5000, 12000, {{"angle", 30.0}},
       {{650, 354, kGreen}, {1220, 441, kDarkBlue}, {1000, 700, kDarkGreen}, {1000, 10, kBlue}, {1200, 706, kBlack}}},
  };
  const bool hooks = __sanitizer_install_malloc_and_free_hooks != nullptr;
  for (const Case& c : cases) {
    RenderStreamWriter w;
    w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("tall")}, {"w", 4}, {"h", 2048}, {"pixels", px}});
    begin_screen(w);
    screen_pass(w);
    RenderFields f = {{"w", c.w}, {"h", 720.0}};
    f.insert(f.end(), c.extra.begin(), c.extra.end());
    sprite(w, "tall", c.x, 0, 0, f);
    w.end_pass();
    if (hooks) __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free);
    largest_allocation = 0;
    render_interpret(ctx, w.buf, 0, 0);
    if (hooks) __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    if (hooks) {
      EXPECT_LT(largest_allocation, size_t{1280} * 720 * 4 * 4) << c.name;
    }
    RenderEnvImage img = render_env_read(ctx);
    for (const Probe& p : c.probes)
      EXPECT_EQ(img.at(p.x, p.y), p.want) << c.name << ": " << p.x << "," << p.y << std::hex << " got "
                                          << img.at(p.x, p.y);
    // Upright, the sprite covers the canvas: no seam between its parts.
    if (c.extra.empty() || std::string(c.name).rfind("flip", 0) == 0) {
      int uncovered = 0, first_x = -1, first_y = -1;
      for (int y : {0, 100, 359, 360, 719}) {
        for (int x = 0; x < 1280; ++x) {
          if (img.at(x, y) != kBlack) continue;
          if (uncovered++ == 0) first_x = x, first_y = y;
        }
      }
      EXPECT_EQ(uncovered, 0) << c.name << ": the first at " << first_x << "," << first_y;
    }
  }
}

// Texels larger than the target, of a part that reaches past the texture's
// right edge: as a copy does, the sprite shows what lies on the texture
// stretched over its whole size, turned or not.
TEST_F(RenderPixels, AHugeSpriteWhosePartPassesTheTextureStretchesWhatIsOnIt) {
  for (double angle : {0.0, 30.0, 90.0}) {
    RenderStreamWriter w;
    upload_quadrants(w);
    begin_screen(w);
    screen_pass(w);
    // Source columns 4..11 of 8, all rows: columns 4..7 stretched over the
    // sprite, texels of 25000x12500. The canvas centre is the pivot and the
    // centre of the texel in column 6, row 5 (white), whatever the turn.
    sprite(w, "quad", 640 - 62500, 720 - 100000 - (360 - 68750), 100000,
           {{"source_x", 4.0}, {"source_w", 8.0}, {"source_y", 0.0}, {"source_h", 8.0}, {"angle", angle},
            {"angle_anchor_x", 0.625}, {"angle_anchor_y", 0.3125}});
    w.end_pass();
    RenderEnvImage img = draw(w);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{640, 360}, {0, 0}, {1279, 0}, {0, 719}, {1279, 719}})
      EXPECT_EQ(img.at(x, y), kWhite) << angle << ": " << x << "," << y << std::hex << " got " << img.at(x, y);
  }
}

// A texel larger than the target, turned, goes to the rasteriser as one quad
// of its colour: texels far into a tall texture too, and of its last row and
// column, whose quads reach past every side of the target (the software
// renderer's texture addressing overflows for large triangles there).
TEST_F(RenderPixels, TurnedHugeTexelsAnywhereInTheTextureDraw) {
  // 4 columns, red, green, blue, white; the bottom half dark.
  const unsigned bright[4] = {kRed, kGreen, kBlue, kWhite}, dark[4] = {0x800000FFu, 0x008000FFu, 0x000080FFu,
                                                                      0x808080FFu};
  struct Case {
    int rows, col, row;
  } cases[] = {{2048, 3, 2047}, {2048, 0, 2047}, {2048, 3, 0}, {2048, 0, 0}, {2048, 2, 1500}, {7000, 3, 6999},
               {7000, 1, 5000}};
  for (const Case& c : cases) {
    std::string px;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < 4; ++x)
        for (int shift : {24, 16, 8, 0}) px += static_cast<char>((y < c.rows / 2 ? bright[x] : dark[x]) >> shift);
    const unsigned want = c.row < c.rows / 2 ? bright[c.col] : dark[c.col];
    for (double angle : {30.0, 135.0, 300.0}) {
      RenderStreamWriter w;
      w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("tall")}, {"w", 4}, {"h", c.rows}, {"pixels", px}});
      begin_screen(w);
      screen_pass(w);
      // Texels of k x k (the sprite no taller than 10 million pixels): the
      // canvas centre is the pivot and the centre of the texel.
      const double k = std::min(4000.0, 9.9e6 / c.rows), width = 4 * k, height = c.rows * k;
      const double lx = (c.col + 0.5) * k, ly = (c.row + 0.5) * k;
      sprite(w, "tall", 640 - lx, 720 - height - (360 - ly), 0,
             {{"w", width}, {"h", height}, {"angle", angle}, {"angle_anchor_x", lx / width},
              {"angle_anchor_y", 1 - ly / height}});
      w.end_pass();
      RenderEnvImage img = draw(w);
      // The canvas corners when the texel covers them, else points within its inscribed circle.
      const std::vector<std::pair<int, int>> probes =
          k > 1500 ? std::vector<std::pair<int, int>>{{640, 360}, {0, 0}, {1279, 0}, {0, 719}, {1279, 719}}
                   : std::vector<std::pair<int, int>>{{640, 360}, {40, 360}, {1240, 360}, {640, 0}, {640, 719}};
      int wrong = 0;
      for (auto [x, y] : probes) wrong += img.at(x, y) != want;
      EXPECT_EQ(wrong, 0) << c.rows << " rows, texel " << c.col << "," << c.row << " at " << angle << std::hex
                          << ": centre " << img.at(640, 360);
    }
  }
}

// The box of every pixel that is not black.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
  int width() const { return x1 - x0 + 1; }
};
Box inked(const RenderEnvImage& img) {
  Box b;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x)
      if ((img.at(x, y) & 0xFFFFFF00u) != 0) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

TEST_F(RenderPixels, LabelsInkWhereTheirAlignmentPutsThem) {
  auto label = [&](const char* text, int alignment, int valign, const RenderFields& extra = {}) {
    RenderStreamWriter w;
    begin_screen(w);
    screen_pass(w);
    RenderFields f = {
        {"x", 640.0}, {"y", 360.0}, {"text", std::string(text)}, {"alignment_enum", alignment},
        {"vertical_alignment_enum", valign}, {"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}, {"blend", 1},
        {"size_px", 40.0}};
    f.insert(f.end(), extra.begin(), extra.end());
    w.prim(RENDER_PRIM_LABEL, f);
    w.end_pass();
    return inked(draw(w));
  };
  Box left = label("Hello", 0, 0);
  ASSERT_FALSE(left.empty());
  EXPECT_GE(left.x0, 640);
  EXPECT_LE(left.x0, 646);
  EXPECT_LE(left.y1, 360);  // vertical alignment 0: the text lies above y
  EXPECT_GT(left.y1, 340);
  Box centred = label("Hello", 1, 0);
  EXPECT_NEAR((centred.x0 + centred.x1) / 2.0, 640.0, 4.0);
  Box right = label("Hello", 2, 2);
  EXPECT_LE(right.x1, 640);
  EXPECT_GE(right.y0, 360);  // vertical alignment 2: the top at y
  Box anchored = label("Hello", 0, 0, {{"has_anchor_x", 1}, {"anchor_x", 1.0}});
  EXPECT_EQ(anchored.x1, right.x1);
  // A kerned pair: V starts closer to A than A's advance would put it.
  Box av = label("AV", 0, 0), a = label("A", 0, 0), v = label("V", 0, 0);
  CachedGlyph* glyph_a = glyph_cache_get(ctx->default_font, 'A', 40.0f);
  ASSERT_NE(glyph_a, nullptr);
  const double unkerned_right = 640 + glyph_a->advance + (v.x1 - 640);
  EXPECT_EQ(av.x0, a.x0);
  EXPECT_LT(av.x1, unkerned_right - 1.0);
  EXPECT_GT(av.x1, unkerned_right - 8.0);
  // Sizes that cannot be drawn draw nothing.
  const RenderFields undrawable[] = {{{"size_px", 0.0}, {"size_enum", -20.0}},
                                     {{"size_px", 1e30}},
                                     {{"size_px", std::nan("")}, {"size_enum", std::nan("")}}};
  for (const RenderFields& size : undrawable) EXPECT_TRUE(label("Hello", 0, 0, size).empty());
}

}  // namespace
