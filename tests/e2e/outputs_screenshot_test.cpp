// A game run by the real executable draws a solid, a four-quadrant sprite, a
// render target used as a sprite and a label, and takes a screenshot through
// args.outputs.screenshots; the PNG it leaves in the game directory has the
// expected pixels. A game that takes a whole-window screenshot every tick
// still quits in order on SIGTERM, and each screenshot it asked for is saved
// or logged. A screenshot asked for once, just after a slow tick, is saved
// once, however many calls the simulation makes to catch up.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

const char* kMain = R"RUBY(
def tick args
  args.outputs.background_color = [0, 0, 0]
  args.outputs.solids << { x: 0, y: 0, w: 100, h: 100, r: 255, g: 0, b: 0 }
  args.outputs.sprites << { x: 100, y: 0, w: 64, h: 64, path: 'sprites/quad.png' }
  t = args.render_target(:panel)
  t.w = 32
  t.h = 32
  t.background_color = [0, 0, 0, 255]
  t.solids << { x: 0, y: 0, w: 32, h: 32, r: 255, g: 255, b: 0 }
  args.outputs.sprites << { x: 200, y: 0, w: 32, h: 32, path: :panel }
  args.outputs.labels << { x: 300, y: 60, text: 'Hello', r: 255, g: 255, b: 255 }
  if Kernel.tick_count == 30
    args.outputs.screenshots << { x: 0, y: 0, w: 400, h: 100, path: 'shot.png' }
  end
  $qbk.request_quit if Kernel.tick_count == 60
end
)RUBY";

void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// 64x64: red top-left, green top-right, blue bottom-left, white bottom-right.
void write_quadrants(const std::string& path) {
  std::vector<unsigned char> px(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      unsigned char* p = &px[(y * 64 + x) * 4];
      bool right = x >= 32, bottom = y >= 32;
      unsigned c = !bottom ? (right ? 0x00ff00u : 0xff0000u) : (right ? 0xffffffu : 0x0000ffu);
      p[0] = c >> 16;
      p[1] = (c >> 8) & 0xff;
      p[2] = c & 0xff;
      p[3] = 255;
    }
  ASSERT_EQ(lodepng_encode32_file(path.c_str(), px.data(), 64, 64), 0u);
}

TEST(OutputsScreenshot, PixelsOfAGameFrame) {
  EngineSandbox sb;
  sb.write_game("game", "shots", "Shots");
  write_file(sb.root.file("game/app/main.rb"), kMain);
  std::string sprites = sb.root.file("game/sprites");
  ASSERT_EQ(std::system(("mkdir -p '" + sprites + "'").c_str()), 0);
  write_quadrants(sprites + "/quad.png");

  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.timeout_ms = 60000;
  ProcessResult r = run_process(spec);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Ruby exception"), std::string::npos) << r.err;

  unsigned char* png = nullptr;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng_decode32_file(&png, &w, &h, sb.root.file("game/shot.png").c_str()), 0u) << r.out << r.err;
  ASSERT_EQ(w, 400u);
  ASSERT_EQ(h, 100u);
  auto at = [&](unsigned x, unsigned y) {
    const unsigned char* p = png + (y * w + x) * 4;
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
  };
  // Rows count from the top of the rectangle (logical y 99 down to 0).
  struct Probe {
    const char* what;
    unsigned x, y, rgba;
  } probes[] = {
      {"solid", 50, 50, 0xff0000ffu},       {"sprite top-left", 116, 52, 0xff0000ffu},
      {"sprite top-right", 148, 52, 0x00ff00ffu}, {"sprite bottom-left", 116, 84, 0x0000ffffu},
      {"sprite bottom-right", 148, 84, 0xffffffffu}, {"above the sprite", 130, 20, 0x000000ffu},
      {"render target", 216, 84, 0xffff00ffu}, {"above the target", 216, 50, 0x000000ffu},
  };
  for (const Probe& p : probes) EXPECT_EQ(at(p.x, p.y), p.rgba) << p.what;
  // The label: ink right of x 300, starting at its top (logical y 60, row 39).
  unsigned top = h, bottom = 0, left = w;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 290; x < w; ++x)
      if ((at(x, y) >> 8) != 0) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        left = std::min(left, x);
      }
  EXPECT_GE(left, 300u);
  EXPECT_GE(top, 38u);
  EXPECT_LE(top, 46u);
  EXPECT_GT(bottom, top + 5);
  free(png);
}

const char* kEveryTick = R"RUBY(
def tick args
  args.outputs.background_color = [0, 0, 40]
  50.times do |i|
    args.outputs.solids << { x: (i * 97 + Kernel.tick_count * 3) % 1216, y: (i * 53) % 656, w: 64, h: 64,
                             r: 200, g: i * 5, b: 0 }
  end
  path = "shots/s#{Kernel.tick_count}.png"
  args.outputs.screenshots << { x: 0, y: 0, w: 1280, h: 720, path: path }
  $qbk.log_info("asked for #{path}")
end
)RUBY";

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(OutputsScreenshot, AScreenshotEveryTickStillQuitsInOrderAndLosesNoneUnlogged) {
  EngineSandbox sb;
  sb.write_game("install/game", "everytick", "Every tick");
  write_file(sb.root.file("install/game/app/main.rb"), kEveryTick);
  const std::string log = sb.install + "/logs/everytick.log";
  ProcessSpec spec = sb.spec({"game", "--set", "renderer.background_sleep", "0"});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.signal = SIGTERM;
  spec.signal_when_file = log;
  spec.signal_when_file_contains = "asked for shots/s20.png";
  spec.signal_delay_ms = 8000;
  spec.timeout_ms = 60000;  // a generous bound: the quit itself takes a second or two
  ProcessResult r = run_process(spec);
  ASSERT_TRUE(r.signal_sent) << r.out << r.err;
  ASSERT_FALSE(r.timed_out) << "still running long after SIGTERM";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(log);
  EXPECT_NE(text.find("Logging shutting down"), std::string::npos);

  std::set<std::string> asked;
  const std::regex asked_re("asked for (shots/s[0-9]+\\.png)");
  for (std::sregex_iterator it(text.begin(), text.end(), asked_re), end; it != end; ++it) asked.insert((*it)[1]);
  ASSERT_GT(asked.size(), 20u);
  int saved = 0;
  for (const std::string& path : asked) {
    if (file_exists(sb.install + "/game/" + path)) {
      ++saved;
      continue;
    }
    const bool logged = text.find("Screenshot '" + path + "' dropped") != std::string::npos ||
                        text.find("Screenshot '" + path + "' was not saved") != std::string::npos;
    EXPECT_TRUE(logged) << path << " neither saved nor logged";
  }
  EXPECT_GT(saved, 0);
}

// The tick after a slow one is followed by calls of the simulation that run
// no step while it catches up; they draw the last step again. A name that is
// not ".png" may only be created, never replaced, so a second save of the
// screenshot would be refused and logged.
const char* kAfterASlowTick = R"RUBY(
def tick args
  args.outputs.background_color = [0, 0, 40]
  t = Kernel.tick_count
  if t == 30
    start = Time.now.to_f
    while Time.now.to_f - start < 0.3; end
  end
  args.outputs.screenshots << { x: 0, y: 0, w: 64, h: 64, path: 'shots/once.bin' } if t == 31
  $qbk.request_quit if t == 70
end
)RUBY";

TEST(OutputsScreenshot, AScreenshotAskedForOnceAfterASlowTickIsSavedOnce) {
  EngineSandbox sb;
  sb.write_game("install/game", "slowtick", "Slow tick");
  write_file(sb.root.file("install/game/app/main.rb"), kAfterASlowTick);
  ProcessSpec spec = sb.spec({"game", "--set", "renderer.background_sleep", "0"});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.timeout_ms = 60000;
  ProcessResult r = run_process(spec);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(sb.install + "/logs/slowtick.log");
  EXPECT_NE(text.find("Logging shutting down"), std::string::npos);
  EXPECT_EQ(text.find("Screenshot 'shots/once.bin'"), std::string::npos) << text;
  EXPECT_EQ(read_file(sb.install + "/game/shots/once.bin").rfind("\x89PNG", 0), 0u);
}

}  // namespace
