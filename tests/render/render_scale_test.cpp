// The scale a canvas gets in a window, with HD classes, caps and offsets.
#include <gtest/gtest.h>

#include "engine/render/render_context.h"
#include "engine/render/render_stream.h"

namespace {

TEST(RenderScale, ClassesCapsDensityAndOffsets) {
  struct Case {
    const char* name;
    int window_w, window_h, output_w, output_h, cap;
    float scale, uncapped;
    int hd_class, off_x, off_y;
  } cases[] = {
      {"1920x1080 density 1", 1920, 1080, 1920, 1080, 0, 1.5f, 1.5f, 150, 0, 0},
      {"capped at 125", 1920, 1080, 1920, 1080, 125, 1.25f, 1.5f, 150, 160, 90},
      {"cap above the class", 1920, 1080, 1920, 1080, 200, 1.5f, 1.5f, 150, 0, 0},
      {"density 2", 1280, 720, 2560, 1440, 0, 2.0f, 2.0f, 200, 0, 0},
      {"pillarbox", 1000, 1000, 1000, 1000, 0, 0.78125f, 0.78125f, 100, 0, 218},
      {"4k", 3840, 2160, 3840, 2160, 0, 3.0f, 3.0f, 300, 0, 0},
      {"beyond 4", 6000, 3000, 6000, 3000, 0, 4.1666665f, 4.1666665f, 400, 333, 0},
  };
  for (const Case& c : cases) {
    RenderScaleInfo s;
    render_compute_scale_for(&s, 1280, 720, c.window_w, c.window_h, c.output_w, c.output_h, c.cap);
    EXPECT_FLOAT_EQ(s.capped_scale, c.scale) << c.name;
    EXPECT_FLOAT_EQ(s.uncapped_scale, c.uncapped) << c.name;
    EXPECT_EQ(s.hd_class, c.hd_class) << c.name;
    EXPECT_EQ(s.capped_offset_x, c.off_x) << c.name;
    EXPECT_EQ(s.capped_offset_y, c.off_y) << c.name;
  }
}

// The whole-window (uncapped) offsets, reported to the game, are computed
// from the uncapped scale even when a cap shrinks the drawn canvas.
TEST(RenderScale, UncappedOffsetsCentreTheUncappedCanvas) {
  struct Case {
    const char* name;
    int window_w, window_h, cap;
    int uncapped_x, uncapped_y, capped_x, capped_y;
  } cases[] = {
      // 3000x3000: scale 2.34375, the canvas 3000x1687.5; capped at 1.0 it is 1280x720.
      {"square, capped", 3000, 3000, 100, 0, 656, 860, 1140},
      // 2000x1000: scale 1.3888888, the canvas 1777.78x1000; capped at 1.0.
      {"wide, capped", 2000, 1000, 100, 111, 0, 360, 140},
      // 1000x1000 without a cap: both are (0, 218).
      {"square, no cap", 1000, 1000, 0, 0, 218, 0, 218},
      // 1280x1000: scale 1.0, 140 rows above and below.
      {"tall, class 100", 1280, 1000, 0, 0, 140, 0, 140},
  };
  for (const Case& c : cases) {
    RenderScaleInfo s;
    render_compute_scale_for(&s, 1280, 720, c.window_w, c.window_h, c.window_w, c.window_h, c.cap);
    EXPECT_EQ(s.uncapped_offset_x, c.uncapped_x) << c.name;
    EXPECT_EQ(s.uncapped_offset_y, c.uncapped_y) << c.name;
    EXPECT_EQ(s.capped_offset_x, c.capped_x) << c.name;
    EXPECT_EQ(s.capped_offset_y, c.capped_y) << c.name;
  }
}

TEST(RenderScale, SaturatingFloatToInt) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {{1.9, 1}, {-1.9, -1}, {std::nan(""), 0}, {1e20, INT32_MAX}, {-1e20, INT32_MIN},
               {2147483647.0, INT32_MAX}, {-2147483648.0, INT32_MIN}, {HUGE_VAL, INT32_MAX}};
  for (const Case& c : cases) EXPECT_EQ(render_f2i(c.in), c.out) << c.in;
}

}  // namespace
