// A game's tick through the framework's own tick (before, the game, after)
// and then the output walk: a solid, a sprite, a render target drawn as a
// sprite, a label and a screenshot become the expected stream. A call of the
// simulation that runs no step (catching up after a slow one) walks the same
// outputs again, and its screenshots are not asked for a second time.
#include <gtest/gtest.h>

#include <string>

#include "engine/render/drawcmd.h"
#include "tests/support/draw_host.h"

namespace {

const char* kGame = R"RUBY(
def game_tick(args)
  args.outputs.background_color = [0, 0, 0]
  args.outputs.solids << { x: 0, y: 0, w: 100, h: 100, r: 255, g: 0, b: 0 }
  args.outputs.sprites << { x: 100, y: 0, w: 64, h: 64, path: 'sprites/quad.png' }
  t = args.render_target(:panel)
  t.w = 32
  t.h = 32
  t.solids << { x: 0, y: 0, w: 32, h: 32, r: 0, g: 0, b: 255 }
  args.outputs.sprites << { x: 200, y: 0, w: 32, h: 32, path: :panel }
  args.outputs.labels << { x: 300, y: 50, text: 'Hello', r: 255, g: 255, b: 255 }
  args.outputs.screenshots << { x: 0, y: 0, w: 400, h: 100, path: 'shot.png' }
end
def run_game_tick
  $qbk.instance_variable_set(:@load_status, :ready)
  $qbk.calc_wrapper(lambda { |args| game_tick(args) })
  :ticked
end
:ok
)RUBY";

TEST(GameFrame, TheFrameworkTickThenTheWalk) {
  DrawHost host;
  ASSERT_TRUE(host.booted());
  ASSERT_EQ(host.eval(kGame), ":ok");
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    DecodedStream s = host.capture([&] {
      ASSERT_EQ(host.eval("run_game_tick"), ":ticked");
      drawcmd_walk_outputs();
    }, false);
    ASSERT_TRUE(s.ok) << s.dump();
    std::string names;
    for (const StreamRecord& r : s.records) names += r.name + " ";
    EXPECT_EQ(names, "RENDER_PASSES PASS SOLID END_PASS PASS SOLID SPRITE SPRITE LABEL END_PASS DRAW_SCREENSHOT ");
    std::string why;
    EXPECT_TRUE(s.records[0].matches("pass_count=2 capture=1", &why)) << why;
    EXPECT_TRUE(s.records[1].matches("target=panel width=32 height=32", &why)) << why;
    EXPECT_TRUE(s.records[2].matches("w=32 h=32 r=0 g=0 b=255 a=255", &why)) << why;
    EXPECT_TRUE(s.records[4].matches("target=<none> width=1280 height=720 clear_r=0 clear_a=255", &why)) << why;
    EXPECT_TRUE(s.records[5].matches("x=0 y=0 w=100 h=100 r=255 g=0 b=0 a=255", &why)) << why;
    EXPECT_TRUE(s.records[6].matches("path=sprites/quad.png x=100 w=64", &why)) << why;
    EXPECT_TRUE(s.records[7].matches("path=panel x=200 w=32", &why)) << why;
    EXPECT_TRUE(s.records[8].matches("text=Hello r=255 g=255 b=255", &why)) << why;
    EXPECT_TRUE(s.records[10].matches("path=shot.png x=0 y=0 w=400 h=100 tolerance=0", &why)) << why;
  }
}

// Steps asking for a screenshot (or not), each followed by walks of the
// outputs: the first walk after a step carries the step's screenshots, a walk
// without a new step (the simulation's calls that run no step while it
// catches up after a slow one) draws the same picture without them.
TEST(GameFrame, AScreenshotIsAskedForOnceHoweverOftenItsStepIsWalked) {
  DrawHost host;
  ASSERT_TRUE(host.booted());
  ASSERT_EQ(host.eval(kGame), ":ok");
  ASSERT_EQ(host.eval("def quiet_tick(args); args.outputs.solids << { x: 5, y: 5, w: 10, h: 10 }; end\n"
                      "def run_quiet_tick\n"
                      "  $qbk.calc_wrapper(lambda { |args| quiet_tick(args) })\n"
                      "  :ticked\n"
                      "end\n:ok"),
            ":ok");
  const std::string with_shot =
      "RENDER_PASSES PASS SOLID END_PASS PASS SOLID SPRITE SPRITE LABEL END_PASS DRAW_SCREENSHOT ";
  const std::string same_without = "RENDER_PASSES PASS SOLID END_PASS PASS SOLID SPRITE SPRITE LABEL END_PASS ";
  const std::string quiet = "RENDER_PASSES PASS SOLID END_PASS ";
  struct Call {
    const char* step;  // the step run first, or null: a call that runs no step
    std::string names;
    bool capture;
  } calls[] = {
      {"run_game_tick", with_shot, true},  {nullptr, same_without, false}, {nullptr, same_without, false},
      {"run_game_tick", with_shot, true},  {nullptr, same_without, false}, {"run_quiet_tick", quiet, false},
      {nullptr, quiet, false},             {"run_game_tick", with_shot, true},
  };
  int k = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(k++);
    DecodedStream s = host.capture([&] {
      if (c.step) ASSERT_EQ(host.eval(c.step), ":ticked");
      drawcmd_walk_outputs();
    }, false);
    ASSERT_TRUE(s.ok) << s.dump();
    std::string names;
    for (const StreamRecord& r : s.records) names += r.name + " ";
    EXPECT_EQ(names, c.names);
    std::string why;
    EXPECT_TRUE(s.records[0].matches(c.capture ? "capture=1" : "capture=0", &why)) << why;
  }
}

}  // namespace
