// A game run by the real executable reboots its Ruby host and goes on
// drawing: the screenshots taken before and after the reboot show the same
// solid and sprite at the same place (a boot makes the renderer forget the
// grid's origin, and the framework must send it again).
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

// The phase survives the reboot in a file: before the reboot there is none.
const char* kMain = R"RUBY(
def tick args
  after = $qbk.read_file('phase.txt')
  args.outputs.background_color = [0, 0, 0]
  args.outputs.solids << { x: 20, y: 10, w: 40, h: 30, r: 255, g: 0, b: 0 }
  args.outputs.sprites << { x: 100, y: 0, w: 16, h: 16, path: 'sprites/green.png' }
  if Kernel.tick_count == 10
    args.outputs.screenshots << { x: 0, y: 0, w: 200, h: 100, path: after ? 'after.png' : 'before.png' }
  end
  if Kernel.tick_count == 20
    if after
      $qbk.request_quit
    else
      $qbk.write_file('phase.txt', 'rebooted')
      $qbk.reboot
    end
  end
end
)RUBY";

void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

struct Png {
  std::vector<unsigned> px;  // 0xRRGGBBAA, rows from the top
  unsigned w = 0, h = 0;
  unsigned at(unsigned x, unsigned y) const { return px[y * w + x]; }
};

bool load_png(const std::string& path, Png* out) {
  unsigned char* data = nullptr;
  if (lodepng_decode32_file(&data, &out->w, &out->h, path.c_str()) != 0) return false;
  out->px.resize(static_cast<size_t>(out->w) * out->h);
  for (size_t i = 0; i < out->px.size(); ++i) {
    const unsigned char* p = data + i * 4;
    out->px[i] = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
  }
  free(data);
  return true;
}

TEST(GridReboot, DrawingGoesOnAfterAReboot) {
  EngineSandbox sb;
  sb.write_game("game", "reboot", "Reboot");
  write_file(sb.root.file("game/app/main.rb"), kMain);
  ASSERT_EQ(std::system(("mkdir -p '" + sb.root.file("game/sprites") + "'").c_str()), 0);
  std::vector<unsigned char> green(16 * 16 * 4);
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
  ASSERT_EQ(lodepng_encode32_file(sb.root.file("game/sprites/green.png").c_str(), green.data(), 16, 16), 0u);

  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.timeout_ms = 60000;
  ProcessResult r = run_process(spec);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  Png before, after;
  ASSERT_TRUE(load_png(sb.root.file("game/before.png"), &before)) << r.out << r.err;
  ASSERT_TRUE(load_png(sb.root.file("game/after.png"), &after)) << "no screenshot after the reboot\n"
                                                                 << r.out << r.err;
  for (const Png* shot : {&before, &after}) {
    const char* which = shot == &before ? "before" : "after";
    ASSERT_EQ(shot->w, 200u) << which;
    ASSERT_EQ(shot->h, 100u) << which;
    // Rows count from the top of the 100-row rectangle.
    struct Probe {
      const char* what;
      unsigned x, y, rgba;
    } probes[] = {
        {"solid", 40, 75, 0xff0000ffu},         {"left of the solid", 10, 75, 0x000000ffu},
        {"above the solid", 40, 50, 0x000000ffu}, {"sprite", 108, 92, 0x00ff00ffu},
        {"above the sprite", 108, 70, 0x000000ffu}, {"the corner", 0, 99, 0x000000ffu},
    };
    for (const Probe& p : probes) EXPECT_EQ(shot->at(p.x, p.y), p.rgba) << which << ": " << p.what;
  }
  EXPECT_EQ(before.px, after.px);
}

}  // namespace
