// A game run by the real executable calls the runtime's window and cursor
// methods with ordinary values (and a few it must be refused), turns to
// portrait and back, and goes on drawing: it ends normally, its refusals
// are the errors it rescued, and a screenshot in portrait shows its solid
// at the canvas's bottom-left corner.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

const char* kMain = R"RUBY(
def tick args
  args.outputs.background_color = [0, 0, 0]
  args.outputs.solids << { x: 0, y: 0, w: 30, h: 30, r: 0, g: 0, b: 255 }
  rt = args.runtime
  case Kernel.tick_count
  when 5
    rt.set_window_title("Window test")
    rt.set_window_scale(1.0)
    rt.set_window_scale(0.5, 4, 3)
    rt.set_cursor("sprites/none.png", 1, 1)
    rt.set_cursor(nil)
    rt.set_system_cursor(:wait)
    rt.hide_cursor
    rt.show_cursor
    rt.set_mouse_grab(1)
    rt.set_mouse_grab(0)
    rt.set_scale_quality(1)
    rt.set_hd_max_scale(0)
    rt.toggle_hd_letterbox
    rt.toggle_hd_letterbox
    rt.unload_sprite("sprites/none.png")
    refused = []
    [-> { rt.set_mouse_grab(7) }, -> { rt.set_window_title(nil) }, -> { rt.set_system_cursor("nope") },
     -> { rt.set_scale_quality(9) }, -> { rt.set_cursor("c.png", :a, 0) }].each do |call|
      begin
        call.call
      rescue ArgumentError, TypeError => e
        refused << e.class
      end
    end
    puts "REFUSED #{refused.inspect}"
    rt.toggle_orientation
    $phase = :to_portrait
  end
  # The renderer reports the new size a few frames later.
  if $phase == :to_portrait && args.grid.h == 1280
    puts "GRID #{args.grid.w}x#{args.grid.h} #{args.grid.origin_x},#{args.grid.origin_y}"
    args.outputs.screenshots << { x: 0, y: 0, w: 60, h: 60, path: 'portrait.png' }
    $phase = :shot
  elsif $phase == :shot
    rt.toggle_orientation
    $phase = :to_landscape
  elsif $phase == :to_landscape && args.grid.w == 1280
    puts "GRID #{args.grid.w}x#{args.grid.h} #{args.grid.origin_x},#{args.grid.origin_y}"
    rt.request_quit
  end
  rt.request_quit if Kernel.tick_count == 1200
end
)RUBY";

TEST(RuntimeWindowGame, WindowMethodsFromAGame) {
  EngineSandbox sb;
  sb.write_game("game", "window", "Window");
  FILE* f = std::fopen(sb.root.file("game/app/main.rb").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(kMain, f);
  std::fclose(f);

  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.timeout_ms = 60000;
  ProcessResult r = run_process(spec);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("REFUSED [ArgumentError, TypeError, ArgumentError, ArgumentError, TypeError]"), std::string::npos)
      << all;
  EXPECT_NE(all.find("GRID 720x1280 0,1280"), std::string::npos) << all;
  EXPECT_NE(all.find("GRID 1280x720 0,720"), std::string::npos) << all;
  EXPECT_EQ(all.find("Ruby exception"), std::string::npos) << all;

  unsigned char* png = nullptr;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng_decode32_file(&png, &w, &h, sb.root.file("game/portrait.png").c_str()), 0u) << all;
  ASSERT_EQ(w, 60u);
  ASSERT_EQ(h, 60u);
  auto at = [&](unsigned x, unsigned y) {
    const unsigned char* p = png + (y * w + x) * 4;
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
  };
  EXPECT_EQ(at(5, 55), 0x0000ffffu);   // the solid, rows from the top
  EXPECT_EQ(at(5, 10), 0x000000ffu);   // above it
  EXPECT_EQ(at(45, 55), 0x000000ffu);  // right of it
  free(png);
}

}  // namespace
