// The output walk: passes and their headers, collection order, the dispatch
// of Hashes, entities, attribute objects and Arrays, and what a game can do
// from its callbacks, each time leaving a stream that decodes.
#include <mruby.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/metadata.h"
#include "engine/core/rt_bridge.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "tests/support/draw_host.h"

namespace {

// Ruby the tests share: attribute objects and hostile elements.
const char* kHelpers = R"RUBY(
class TAttr
  include AttrSprite
  def initialize(h); h.each { |k, v| instance_variable_set(:"@#{k}", v) }; end
end
class TPlain
  def initialize(h); @h = h; end
  def respond_to_missing?(name, all = false); true; end
  def method_missing(name, *args); @h[name]; end
end
class TObj
  ATTRS = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
           :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y, :source_x, :source_y,
           :source_w, :source_h, :blendmode_enum, :anchor_x, :anchor_y, :scale_quality_enum,
           :text, :font, :size_enum, :alignment_enum, :vertical_alignment_enum, :size_px, :x2, :y2,
           :x3, :y3, :source_x2, :source_y2, :source_x3, :source_y3, :r2, :g2, :b2, :a2, :r3, :g3, :b3, :a3]
  ATTRS.each { |k| define_method(k) { @h[k] } }
  def initialize(h); @h = h; end
end
class TTri
  def initialize(h); @h = h; end
  def primitive_marker; @h[:primitive_marker]; end
  [:x, :y, :x2, :y2, :x3, :y3, :r, :g, :b, :path].each { |k| define_method(k) { @h[k] } }
end
class Tag; def x; 100; end; def y; 100; end; def text; "hi"; end; end
class Dot; def x; 3; end; def y; 4; end; def w; 5; end; def h; 6; end; def r; 200; end; end
class Stroke; def x; 1; end; def y; 2; end; def x2; 30; end; def y2; 40; end; end
class Said
  def primitive_marker; :label; end
  def x; 7; end; def y; 8; end; def text; "said"; end
end
Ship = Struct.new(:x, :y, :w, :h, :path)
class Raiser
  def draw_override(ffi); raise "override failed"; end
end
class HalfWriter
  def draw_override(ffi)
    ffi.draw_solid(1, 2, 3, 4, 5, 6, 7, 255)
    raise "after writing"
  end
end
class BadAttr < TObj
  def r; raise "no colour"; end
end
class BadText
  def to_s; raise "no text"; end
end
:helpers
)RUBY";

// Fixture for the walk tests. Each test gets a fresh DrawHost with the shared Ruby helpers loaded.
// The global metadata and bridge flags are put back to zero, so a test that turns on the letterbox
// or production mode does not carry it into the next test.
class Walk : public ::testing::Test {
 protected:
  // Helpers are evaluated only on a booted host. The eval must return :helpers, the symbol the
  // helper script ends with, so a syntax error or a raise in that script shows up here as a
  // mismatch.
  void SetUp() override {
    ASSERT_TRUE(host.booted());
    ASSERT_EQ(host.eval(kHelpers), ":helpers");
    // These globals live outside the host, so SetUp resets them. hd_letterbox adds a background
    // solid, scale_quality appears in every SPRITE record, and production decides which debug
    // collections are walked.
    game_metadata.hd_letterbox = 0;
    game_metadata.scale_quality = 0;
    game_metadata.deployment = 0;
    rt_bridge.production = 0;
  }
  // Every test must leave no exception pending on the interpreter. The walk is expected to clear
  // whatever the game's elements raised, even in tests that deliberately feed it raising objects.
  void TearDown() override { EXPECT_EQ(rt_bridge.interpreter->exc, nullptr) << "an exception was left pending"; }

  // The primitive records of one frame, each as text, one per line.
  std::string prims(const std::string& code) {
    // Runs one frame of game code and returns only its primitive records, each as text on its own
    // line. A stream that fails to decode is reported together with the code that made it, but the
    // text is still returned to the caller.
    DecodedStream s = host.frame(code);
    EXPECT_TRUE(s.ok) << code << "\n" << s.dump();
    std::string out;
    for (const StreamRecord* r : primitives_of(s)) out += r->text() + "\n";
    return out;
  }
  // Returns every record of the frame, including RENDER_PASSES, PASS and END_PASS, as names joined
  // by single spaces with no trailing space. An empty frame gives "RENDER_PASSES PASS END_PASS".
  std::string names(const std::string& code) {
    DecodedStream s = host.frame(code);
    EXPECT_TRUE(s.ok) << code << "\n" << s.dump();
    std::string out;
    // The separator is added only once out is non-empty, so the first name has no leading space.
    for (const StreamRecord& r : s.records) out += (out.empty() ? "" : " ") + r.name;
    return out;
  }
  // Built before SetUp runs, one per test. game_metadata, rt_bridge and drawcmd_state are globals
  // rather than host state, so only SetUp and the tests themselves change them.
  DrawHost host;
};

// An empty frame still writes one screen pass: count 1, no capture, no target, 1280 by 720,
// cleared to opaque 230,230,230. Nothing appears between PASS and END_PASS.
TEST_F(Walk, EmptyFrameIsOneScreenPass) {
  DecodedStream s = host.frame("");
  ASSERT_TRUE(s.ok) << s.dump();
  EXPECT_EQ(s.dump(),
            "RENDER_PASSES pass_count=1 capture=0\n"
            "PASS clear_r=230 clear_g=230 clear_b=230 clear_a=255 target=<none> width=1280 height=720 transient=0 "
            "clear=1\nEND_PASS\n");
}

TEST_F(Walk, NoPassesAtAllWritesOnlyTheCountAndFlag) {
  // The pass list is emptied before the walk runs. The stream then holds only the RENDER_PASSES
  // header with a count of 0, and no PASS or END_PASS follows it.
  DecodedStream s = host.capture([&] {
    host.eval("$qbk.clear_draw_passes");
    drawcmd_walk_outputs();
  }, false);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.dump(), "RENDER_PASSES pass_count=0 capture=0\n");
}

TEST_F(Walk, RenderTargetPassComesFirstWithItsOwnHeader) {
  // The render target gets its own pass ahead of the screen pass, so a sprite naming :minimap
  // finds it already drawn. The target pass takes its width and height from w and h, is transient,
  // and clears to transparent white. The screen pass uses the background colour with alpha 255.
  DecodedStream s = host.frame(
      "t = args.render_target(:minimap); t.w = 100; t.h = 50; t.solids << { x: 0, y: 0, w: 10, h: 10 }\n"
      "args.outputs.background_color = [10, 20, 30]\n"
      "args.outputs.sprites << { x: 0, y: 0, w: 100, h: 50, path: :minimap }");
  ASSERT_TRUE(s.ok) << s.dump();
  auto passes = s.named("PASS");
  ASSERT_EQ(passes.size(), 2u);
  std::string why;
  EXPECT_TRUE(passes[0]->matches("target=minimap width=100 height=50 transient=1 clear=1 clear_r=255 clear_g=255 "
                                 "clear_b=255 clear_a=0", &why)) << why;
  EXPECT_TRUE(passes[1]->matches("target=<none> clear_r=10 clear_g=20 clear_b=30 clear_a=255", &why)) << why;
  // A second frame with no code writes only the screen pass, so the target made in the previous
  // frame gets no pass of its own.
  EXPECT_EQ(names(""), "RENDER_PASSES PASS END_PASS");
  // Index 2 is the first record inside the target pass, right after RENDER_PASSES and the target's
  // PASS.
  EXPECT_EQ(s.records[2].name, "SOLID");
  EXPECT_TRUE(s.named("SPRITE")[0]->matches("path=minimap"));
}

TEST_F(Walk, BeforeTheGameLoadsTheClearColourIsTransparentBlack) {
  // With tick_count at -1 the screen pass clears to zero in every channel, alpha included, instead
  // of the 230 grey of a normal empty frame.
  DecodedStream s = host.frame("Kernel.tick_count = -1");
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.named("PASS")[0]->matches("clear_r=0 clear_g=0 clear_b=0 clear_a=0"));
}

TEST_F(Walk, CollectionsAreWalkedInTheirFixedOrder) {
  // Added in reverse; drawn solids, sprites, primitives, labels, lines,
  // borders, debug, reserved, each dynamic before its static twin.
  std::string order = names(
      "o = args.outputs\n"
      "o.static_reserved << { x: 8, y: 0, w: 1, h: 1, primitive_marker: :border }\n"
      "o.reserved << { x: 7, y: 0, w: 1, h: 1, primitive_marker: :border }\n"
      "o.debug << { x: 6, y: 0, w: 1, h: 1, primitive_marker: :solid }\n"
      "o.borders << { x: 5, y: 0, w: 1, h: 1 }\n"
      "o.static_lines << { x: 4, y: 0, x2: 1, y2: 1 }\n"
      "o.lines << { x: 4, y: 0, x2: 1, y2: 1 }\n"
      "o.labels << { x: 3, y: 0, text: 'l' }\n"
      "o.primitives << { x: 2, y: 0, x2: 1, y2: 2, primitive_marker: :line }\n"
      "o.static_sprites << { x: 1, y: 0, w: 1, h: 1, path: 'b' }\n"
      "o.sprites << { x: 1, y: 0, w: 1, h: 1, path: 'a' }\n"
      "o.static_solids << { x: 0, y: 0, w: 1, h: 1, r: 2 }\n"
      "o.solids << { x: 0, y: 0, w: 1, h: 1, r: 1 }\n");
  // Tracing the expected order: solids r=1 then static_solids r=2, then sprites a then b. After
  // that come the primitive line, the label, lines then static_lines, and the border. Last are
  // debug's solid and the reserved and static_reserved borders. Insertion order plays no part.
  EXPECT_EQ(order,
            "RENDER_PASSES PASS SOLID SOLID SPRITE SPRITE LINE LABEL LINE LINE BORDER SOLID BORDER BORDER END_PASS");
  // Even with the static solid added first, the dynamic solid (r=1) comes out ahead of it, so the
  // order is set by collection, not by when an element was added.
  std::string p = prims("args.outputs.static_solids << { x: 0, y: 0, w: 1, h: 1, r: 2 }\n"
                        "args.outputs.solids << { x: 0, y: 0, w: 1, h: 1, r: 1 }");
  EXPECT_LT(p.find("r=1"), p.find("r=2"));
}

TEST_F(Walk, ProductionSkipsTheDebugCollections) {
  rt_bridge.production = 1;
  // Two solids go in, one in debug and one in reserved. Only one SOLID comes out, so production
  // mode drops part of these collections rather than walking both.
  EXPECT_EQ(names("args.outputs.debug << { x: 6, y: 0, w: 1, h: 1, primitive_marker: :solid }\n"
                  "args.outputs.reserved << { x: 7, y: 0, w: 1, h: 1, primitive_marker: :solid }"),
            "RENDER_PASSES PASS SOLID END_PASS");
}

// One Hash literal serves every reader. It is written into the collection directly and also
// wrapped by each reader class, so no case needs data per reader.
struct SameRecordCase {
  const char* name;
  const char* values;  // a Ruby Hash literal
  const char* collection;
};

// A Hash, an attribute sprite (instance variables), an entity and a plain
// object with attribute methods give byte-identical records.
TEST_F(Walk, EveryReaderGivesTheSameRecord) {
  // The cases cover defaults and every sprite attribute with mixed value types: a float x, a
  // symbol path, and an integer or false flip. They also cover a triangle (x2/x3 present), labels
  // with string and numeric text, and lines given either by end point or by w.
  const SameRecordCase cases[] = {
      {"sprite defaults", "{ x: 10, y: 20, w: 30, h: 40, path: 'ship.png' }", "sprites"},
      {"sprite full",
       "{ x: 1.5, y: -2, w: 3, h: 4, path: :ship, angle: 45, a: 128, r: 1, g: 2, b: 3, tile_x: 4, tile_y: 5, "
       "tile_w: 6, tile_h: 7, flip_horizontally: 1, flip_vertically: false, angle_anchor_x: 0.25, angle_anchor_y: 1, "
       "source_x: 8, source_y: 9, source_w: 10, source_h: 11, blendmode_enum: 2, anchor_x: 0.5, anchor_y: 0.5, "
       "scale_quality_enum: 2 }",
       "sprites"},
      {"triangle", "{ x: 0, y: 0, x2: 10, y2: 0, x3: 5, y3: 8, r: 9, source_x3: 4, path: 't.png' }", "sprites"},
      {"label", "{ x: 5, y: 6, text: 'hi', size_enum: 2, r: 3, font: 'f.ttf', anchor_x: 0.5 }", "labels"},
      {"label number text", "{ x: 5, y: 6, text: 42 }", "labels"},
      {"line", "{ x: 1, y: 2, x2: 3, y2: 4, r: 5, a: 0 }", "lines"},
      {"line from size", "{ x: 10, y: 20, w: 5 }", "lines"},
  };
  // The Hash's records are the reference. An OpenEntity and a TObj answering through methods must
  // match them exactly. For sprites, so must a TAttr holding instance variables and a primitives
  // Hash marked :sprite.
  for (const SameRecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = c.values;
    std::string col = std::string("args.outputs.") + c.collection + " << ";
    std::string from_hash = prims(col + v);
    // Without this guard, a Hash that drew nothing would make every later comparison pass on two
    // empty strings.
    ASSERT_NE(from_hash, "");
    EXPECT_EQ(prims(col + "QBK::OpenEntity.new(" + v + ")"), from_hash);
    EXPECT_EQ(prims(col + "TObj.new(" + v + ")"), from_hash) << "attribute methods";
    // Only sprites get the TAttr and primitives checks, because TAttr includes AttrSprite and the
    // merged marker is :sprite.
    if (std::string(c.collection) == "sprites") {
      EXPECT_EQ(prims(col + "TAttr.new(" + v + ")"), from_hash) << "instance variables";
      EXPECT_EQ(prims("args.outputs.primitives << " + v + ".merge(primitive_marker: :sprite)"), from_hash);
    }
  }
}

TEST_F(Walk, ArrayFormsGoThroughTheFramework) {
  // Arrays are positional. A solid is x,y,w,h,r,g,b; a sprite is x,y,w,h,path,angle; a label is
  // x,y,text,size_enum,alignment_enum,r,g,b; a line is x,y,x2,y2; a border is x,y,w,h,r. Every
  // field not given takes its default, such as alpha 255 or tile_w -1.
  std::string p = prims(
      "args.outputs.solids << [1, 2, 3, 4, 5, 6, 7]\n"
      "args.outputs.sprites << [1, 2, 3, 4, 'a.png', 90]\n"
      "args.outputs.labels << [1, 2, 'text', 1, 1, 5, 6, 7]\n"
      "args.outputs.lines << [1, 2, 3, 4]\n"
      "args.outputs.borders << [1, 2, 3, 4, 200]");
  EXPECT_EQ(p,
            "SOLID x=1 y=2 w=3 h=4 r=5 g=6 b=7 a=255 blend=1 anchor_x=0 anchor_y=0\n"
            "SPRITE path=a.png x=1 y=2 w=3 h=4 angle=90 r=255 g=255 b=255 a=255 tile_x=0 tile_y=0 tile_w=-1 "
            "tile_h=-1 source_x=0 source_y=0 source_w=-1 source_h=-1 flip_horizontally=0 flip_vertically=0 "
            "angle_anchor_x=0.5 angle_anchor_y=0.5 blend=1 hd_class=100 anchor_x=0 anchor_y=0 scale_quality=0\n"
            "LABEL x=1 y=2 z=0 text=text font=<none> size_enum=1 alignment_enum=1 r=5 g=6 b=7 a=255 "
            "vertical_alignment_enum=2 blend=1 size_px=-1 has_anchor_x=0 anchor_x=0 has_anchor_y=0 anchor_y=0\n"
            "LINE x=1 y=2 x2=3 y2=4 r=0 g=0 b=0 a=255 blend=1\n"
            "BORDER x=1 y=2 w=3 h=4 r=200 g=0 b=0 a=255 blend=1 anchor_x=0 anchor_y=0\n");
}

TEST_F(Walk, PrimitivesDispatchOnTheirMarker) {
  // In primitives the kind is chosen per element. A :solid or :border marker picks that kind, a
  // path with no marker gives a sprite, and text gives a label. An Array extended with the Solid
  // marker module is drawn as a solid.
  std::string p = prims(
      "args.outputs.primitives << { x: 1, y: 1, w: 2, h: 2, primitive_marker: :solid }\n"
      "args.outputs.primitives << { x: 1, y: 1, w: 2, h: 2, path: 'p' }\n"
      "args.outputs.primitives << { x: 1, y: 1, text: 't' }\n"
      "args.outputs.primitives << { x: 1, y: 1, w: 2, h: 2, primitive_marker: :border }\n"
      "args.outputs.primitives << [1, 1, 2, 2].extend(QBK::PrimitiveMarkers::Solid)\n");
  EXPECT_EQ(p.substr(0, 5), "SOLID");
  EXPECT_NE(p.find("\nSPRITE path=p"), std::string::npos);
  EXPECT_NE(p.find("\nLABEL "), std::string::npos);
  EXPECT_NE(p.find("\nBORDER "), std::string::npos);
  // The last SOLID must end the string. Its rfind position equals the string's size minus the
  // length of that one record: the Array [1, 1, 2, 2] drawn with the default black.
  EXPECT_EQ(p.rfind("SOLID"), p.size() - std::string("SOLID x=1 y=1 w=2 h=2 r=0 g=0 b=0 a=255 blend=1 anchor_x=0 "
                                                      "anchor_y=0\n").size());
}

TEST_F(Walk, LetterboxPassGetsABackgroundSolid) {
  // With hd_letterbox on, the screen pass clears to transparent black and the background colour is
  // drawn as a 1280 by 720 SOLID instead. With grid_centred 0 it starts at 0,0; with 1 it starts
  // half the size back, at -640,-360.
  game_metadata.hd_letterbox = 1;
  struct Row {
    int centred;
    const char* expect;
  } rows[] = {
      {0, "SOLID x=0 y=0 w=1280 h=720 r=10 g=20 b=30 a=255 blend=1 anchor_x=0 anchor_y=0"},
      {1, "SOLID x=-640 y=-360 w=1280 h=720 r=10 g=20 b=30 a=255 blend=1 anchor_x=0 anchor_y=0"},
  };
  for (const Row& r : rows) {
    drawcmd_state.grid_centred = r.centred;
    DecodedStream s = host.frame("args.outputs.background_color = [10, 20, 30]");
    ASSERT_TRUE(s.ok) << s.dump();
    EXPECT_TRUE(s.named("PASS")[0]->matches("clear_r=0 clear_g=0 clear_b=0 clear_a=0"));
    // Index 2 is the letterbox solid, the first record after RENDER_PASSES and PASS.
    EXPECT_EQ(s.records[2].text(), r.expect);
  }
  // A render target pass is no letterbox pass.
  DecodedStream s = host.frame("args.render_target(:t).background_color = [1, 2, 3, 4]");
  // The target pass keeps its own background colour, alpha 4 included, and gets no solid. The one
  // SOLID counted belongs to the screen pass, and grid_centred is still 1 from the last row.
  EXPECT_TRUE(s.named("PASS")[0]->matches("clear_r=1 clear_g=2 clear_b=3 clear_a=4"));
  EXPECT_EQ(s.named("SOLID").size(), 1u);
}

TEST_F(Walk, LetterboxCentringFollowsTheGridRecordsOfThisTick) {
  game_metadata.hd_letterbox = 1;
  // drawcmd_state.grid_centred stays 0 throughout. The grid set during the tick, before the walk,
  // is what moves the solid to -640,-360. The second capture sets the grid back to 0,720,-1, and
  // the solid returns to 0,0.
  drawcmd_state.grid_centred = 0;
  // The framework moves the grid to the centre during the tick: the solid
  // already starts at the centred origin, though the main thread has not
  // seen the record yet.
  DecodedStream s = host.capture([&] {
    // Builds this tick's passes by hand: empty the list, set the grid, then push outputs as the
    // only pass.
    host.eval("$qbk.clear_draw_passes; $qbk.ffi_draw.set_grid(640, 360, 1); $qbk.args.passes << $qbk.args.outputs; "
              "$qbk.args.outputs.tick");
    drawcmd_walk_outputs();
  }, false);
  ASSERT_TRUE(s.ok) << s.dump();
  EXPECT_TRUE(s.named("SOLID")[0]->matches("x=-640 y=-360")) << s.dump();
  s = host.capture([&] {
    host.eval("$qbk.ffi_draw.set_grid(0, 720, -1)");
    drawcmd_walk_outputs();
  }, false);
  EXPECT_TRUE(s.named("SOLID")[0]->matches("x=0 y=0")) << s.dump();
}

TEST_F(Walk, ScreenshotsFollowThePassesWithTheCaptureFlag) {
  // Screenshots are written after the last END_PASS as DRAW_SCREENSHOT records, and the header's
  // capture flag becomes 1. The four records are the header, PASS, END_PASS and the screenshot.
  DecodedStream s = host.frame(
      "args.outputs.screenshots << { x: 1, y: 2, w: 30, h: 40, path: 'shots/a.png', r: 255, g: 0, b: 255, a: 0, "
      "tolerance: 3 }");
  ASSERT_TRUE(s.ok) << s.dump();
  ASSERT_EQ(s.records.size(), 4u);
  EXPECT_TRUE(s.records[0].matches("capture=1"));
  EXPECT_EQ(s.records[3].text(),
            "DRAW_SCREENSHOT path=shots/a.png x=1 y=2 w=30 h=40 tolerance=3 r=255 g=0 b=255 a=0");
}

TEST_F(Walk, PixelArraysAreUploadedBeforeThePasses) {
  // Each pixel's four bytes are written low byte first, so 0x00ff00ff becomes ff 00 ff 00. The
  // :short array declares 2 by 2 but holds one pixel, and only one upload is expected.
  DecodedStream s = host.frame(
      "pa = args.pixel_array(:dots); pa.width = 2; pa.height = 1; pa.pixels = [0xff0000ff, 0x00ff00ff]\n"
      "bad = args.pixel_array(:short); bad.width = 2; bad.height = 2; bad.pixels = [1]");
  ASSERT_TRUE(s.ok) << s.dump();
  // Uploads come before RENDER_PASSES, so a pass in the same frame can already draw from the
  // uploaded array.
  ASSERT_EQ(s.records[0].name, "UPLOAD_PIXEL_ARRAY");
  EXPECT_TRUE(s.records[0].matches("name=dots w=2 h=1"));
  EXPECT_EQ(s.records[0].field("pixels")->s, std::string("\xff\x00\x00\xff\xff\x00\xff\x00", 8));
  EXPECT_EQ(s.records[1].name, "RENDER_PASSES");
  EXPECT_EQ(s.named("UPLOAD_PIXEL_ARRAY").size(), 1u);
}

TEST_F(Walk, RuntimePrimitivesReplaceTheCollectionsButNotATopLevelDefinition) {
  const char* sprite = "args.outputs.sprites << { x: 1, y: 1, w: 1, h: 1, path: 'x' }";
  // A top-level primitives method leaves the walk alone, and the sprite is still drawn.
  host.eval("def primitives(pass); $qbk.ffi_draw.draw_solid(9, 9, 9, 9, 0, 0, 0, 255); end");
  EXPECT_EQ(names(sprite), "RENDER_PASSES PASS SPRITE END_PASS");
  // Defined on $qbk itself, primitives replaces the collection walk: the sprite is gone and only
  // the method's own solid is written.
  host.eval("def $qbk.primitives(pass); @ffi_draw.draw_solid(9, 9, 9, 9, 0, 0, 0, 255); end");
  EXPECT_EQ(names(sprite), "RENDER_PASSES PASS SOLID END_PASS");
}

// Hostile elements: each is skipped on its own (its partial output cut off),
// the elements around it are written, and nothing is left pending.
TEST_F(Walk, HostileElementsLeaveADecodableStream) {
  // Each hostile element sits between a 'before' and an 'after' element that carry the fields of
  // every collection. A line follows in lines, so three primitives are expected whatever
  // collection the row uses.
  struct Row {
    const char* name;
    const char* bad;  // Ruby expression of the hostile element
    const char* collection;
  } rows[] = {
      {"raising draw_override", "Raiser.new", "sprites"},
      {"override raises after writing", "HalfWriter.new", "sprites"},
      {"raising attribute", "BadAttr.new(x: 1, y: 1, w: 1, h: 1)", "sprites"},
      {"raising attribute (label)", "BadAttr.new(x: 1, y: 1, text: 'a')", "labels"},
      {"text whose to_s raises", "{ x: 1, y: 1, text: BadText.new }", "labels"},
      {"as_hash not a Hash", "QBK::OpenEntity.new(x: 1).tap { |e| def e.as_hash; 5; end }", "labels"},
      {"entity attributes not a Hash", "QBK::OpenEntity.new.tap { |e| e.instance_variable_set(:@hash, 3) }",
       "sprites"},
      {"number in sprites", "5", "sprites"},
      {"default proc raises", "Hash.new { |h, k| raise 'no key' }.merge!(x: 1)", "labels"},
      {"raising draw_override in primitives", "Raiser.new", "primitives"},
      {"unconvertible solid", "BadAttr.new(x: 1, y: 1, w: 1, h: 1)", "solids"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // push is tried first, falling back to concat if push raises, so the hostile element reaches
    // the collection either way.
    std::string code = std::string("o = args.outputs.") + r.collection + "\n" +
                       "o << { x: 1, y: 1, w: 1, h: 1, path: 'before', text: 'before', x2: 1, y2: 1, "
                       "primitive_marker: :sprite }\n"
                       "o.push(" + r.bad + ") rescue o.concat([" + r.bad + "])\n"
                       "o << { x: 2, y: 2, w: 1, h: 1, path: 'after', text: 'after', x2: 2, y2: 2, "
                       "primitive_marker: :sprite }\n"
                       "args.outputs.lines << { x: 0, y: 0, x2: 5, y2: 5 }";
    DecodedStream s = host.frame(code);
    ASSERT_TRUE(s.ok) << s.dump();
    auto p = primitives_of(s);
    // The hostile element adds no record. That includes HalfWriter's solid, which it writes before
    // raising and which must be cut off.
    ASSERT_EQ(p.size(), 3u) << s.dump();
    EXPECT_TRUE(p[0]->matches("x=1 y=1")) << s.dump();
    EXPECT_TRUE(p[1]->matches("x=2 y=2")) << s.dump();
    EXPECT_EQ(p[2]->name, "LINE");
    EXPECT_EQ(rt_bridge.interpreter->exc, nullptr);
    host.eval("$qbk.unpause!");
  }
}

TEST_F(Walk, CallbacksThatChangeWhatIsWalked) {
  // Each callback changes what is being walked. Clearer empties its own collection, PassDropper
  // replaces the pass list, and Grower appends 100 elements. Every one then runs GC.start, so the
  // walk must keep what it still needs alive.
  host.eval(R"RUBY(
    class Clearer
      def initialize(target); @target = target; end
      def draw_override(ffi)
        @target.clear
        GC.start
        ffi.draw_solid(3, 3, 3, 3, 0, 0, 0, 255)
      end
    end
    class PassDropper
      def draw_override(ffi)
        $qbk.args.passes.clear
        $qbk.args.passes = []
        GC.start
      end
    end
    class Grower
      def initialize(target); @target = target; end
      def draw_override(ffi); 100.times { @target << { x: 0, y: 0, w: 1, h: 1, path: 'grown' } }; GC.start; end
    end
  )RUBY");
  DecodedStream s = host.frame(
      "o = args.outputs.sprites; o << { x: 1, y: 1, w: 1, h: 1, path: 'a' }; o << Clearer.new(o); "
      "o << { x: 2, y: 2, w: 1, h: 1, path: 'gone' }");
  ASSERT_TRUE(s.ok) << s.dump();
  // Two records come out: sprite 'a' and Clearer's solid. 'gone' was removed by the clear before
  // the walk reached it.
  EXPECT_EQ(primitives_of(s).size(), 2u) << s.dump();

  s = host.frame("o = args.outputs.sprites; o << Grower.new(o); o << { x: 2, y: 2, w: 1, h: 1, path: 'b' }");
  ASSERT_TRUE(s.ok) << s.dump();
  // The length is read as 2, before Grower runs. Index 1 is 'b', so exactly one SPRITE is written
  // and the 100 appended elements lie beyond the walk.
  EXPECT_EQ(s.named("SPRITE").size(), 1u) << "the length is taken once";

  s = host.frame(
      "t = args.render_target(:t); t.sprites << PassDropper.new; t.sprites << { x: 0, y: 0, w: 1, h: 1, path: 'a' }");
  ASSERT_TRUE(s.ok) << s.dump();
  // Dropping the pass list mid-walk still leaves a stream that decodes, with a header counting one
  // pass and no capture.
  EXPECT_EQ(s.records[0].text(), "RENDER_PASSES pass_count=1 capture=0");
}

TEST_F(Walk, ValuesOfTheWrongShapeAreSkipped) {
  // Singleton methods give the wrong types: sprites returns 7 and background_color returns :red.
  // The 7 is skipped, the colour falls back to transparent black, and the label is still drawn.
  DecodedStream s = host.frame("def (args.outputs).sprites; 7; end\n"
                               "def (args.outputs).background_color; :red; end\n"
                               "args.outputs.labels << { x: 1, y: 1, text: 'ok' }");
  ASSERT_TRUE(s.ok) << s.dump();
  EXPECT_EQ(s.dump(),
            "RENDER_PASSES pass_count=1 capture=0\n"
            "PASS clear_r=0 clear_g=0 clear_b=0 clear_a=0 target=<none> width=1280 height=720 transient=0 clear=1\n"
            "LABEL x=1 y=1 z=0 text=ok font=<none> size_enum=0 alignment_enum=0 r=0 g=0 b=0 a=255 "
            "vertical_alignment_enum=2 blend=1 size_px=-1 has_anchor_x=0 anchor_x=0 has_anchor_y=0 anchor_y=0\n"
            "END_PASS\n");
  // A game that replaced args.outputs: no screenshot is asked for, nothing raises.
  EXPECT_EQ(host.eval("o = $qbk.args.outputs; $qbk.args.outputs = nil; "
                      "r = [$qbk.take_screenshot, $qbk.draw_screenshots]; $qbk.args.outputs = o; r"), "[false, nil]");
  // passes returning 5 instead of a list gives a header that counts zero passes and nothing else.
  host.eval("def $qbk.passes; 5; end");
  s = host.frame("");
  EXPECT_EQ(s.dump(), "RENDER_PASSES pass_count=0 capture=0\n");
}

TEST_F(Walk, ATriangleIsDecidedByTheHashsOwnKey) {
  // Hash.new(5) would answer 5 for x2, y2 or x3 if they were read as missing keys, yet this Hash
  // draws a SPRITE. The second Hash has those keys and is a triangle, even though source_x3 is
  // false.
  std::string p = prims("h = Hash.new(5); h.merge!(x: 1, y: 2, w: 3, h: 4, path: 'p'); args.outputs.sprites << h\n"
                        "args.outputs.sprites << { x: 1, y: 1, x2: 2, y2: 2, x3: 3, y3: 1, source_x3: false }");
  EXPECT_EQ(p.substr(0, 6), "SPRITE");
  EXPECT_NE(p.find("\nTRIANGLE x=1 y=1 x2=2 y2=2 x3=3 y3=1"), std::string::npos) << p;
}

// A triangle given one colour is that colour at all three corners, however
// it reaches the framework's triangle writer, and so is its alpha.
TEST_F(Walk, ATriangleOfOneColourIsThatColourAtEveryCorner) {
  // The triangle covers game x 900 to 990 and y 0 to 90, with y pointing up, in blue.
  const std::string tri = "x: 900, y: 0, x2: 990, y2: 0, x3: 900, y3: 90, r: 0, g: 0, b: 255";
  struct Row {
    std::string code;
    int blue;  // over the black background
  };
  const Row rows[] = {
      {"args.outputs.solids << { " + tri + " }", 255},
      {"args.outputs.static_solids << { " + tri + " }", 255},
      {"args.outputs.primitives << { " + tri + ", primitive_marker: :solid }", 255},
      {"args.outputs.solids << TTri.new(" + tri + ")", 255},
      {"args.outputs.primitives << TTri.new(" + tri + ", primitive_marker: :solid)", 255},
      {"args.outputs.primitives << TTri.new(" + tri + ", path: 'pixel', primitive_marker: :sprite)", 255},
      {"args.render_target(:t).solids << { " + tri + " }; args.outputs.sprites << "
       "{ x: 0, y: 0, w: 1280, h: 720, path: :t }", 255},
      {"args.outputs.solids << { " + tri + ", a: 128 }", 128},
  };
  // Just inside each corner, in window pixels (y downwards).
  const int corners[3][2] = {{902, 717}, {984, 717}, {902, 635}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Each row alone: what earlier rows put into the collections (the
    // static ones above all) would cover a row that draws nothing.
    RenderEnvImage img = host.pixels("args.outputs.reset; args.outputs.background_color = [0, 0, 0]; " + row.code);
    ASSERT_EQ(img.w, 1280);
    for (const auto& c : corners) {
      unsigned px = img.at(c[0], c[1]);
      // Red is read from the top byte, green and blue from the next two. Blue may sit 3 below or 2
      // above the target, so a=128 over black passes at around 128.
      int r = px >> 24, g = (px >> 16) & 0xFF, b = (px >> 8) & 0xFF;
      EXPECT_TRUE(r <= 2 && g <= 2 && b >= row.blue - 3 && b <= row.blue + 2)
          << std::hex << px << " at " << std::dec << c[0] << "," << c[1];
    }
  }
}

// An object that answers only some attribute methods draws in every
// collection, the missing ones read as nil (so their defaults apply).
TEST_F(Walk, AMissingAttributeMethodReadsAsNilInEveryCollection) {
  struct Row {
    const char* code;
    const char* record;
  } rows[] = {
      {"args.outputs.labels << Tag.new", "LABEL x=100 y=100 z=0 text=hi font=<none> size_enum=0 alignment_enum=0 "
                                          "r=0 g=0 b=0 a=255"},
      {"args.outputs.static_labels << Tag.new", "LABEL x=100 y=100 z=0 text=hi"},
      {"args.render_target(:t).labels << Tag.new", "LABEL x=100 y=100 z=0 text=hi"},
      {"args.outputs.primitives << Said.new", "LABEL x=7 y=8 z=0 text=said"},
      {"args.outputs.sprites << Ship.new(1, 2, 3, 4, 'ship.png')",
       "SPRITE path=ship.png x=1 y=2 w=3 h=4 angle=0 r=255 g=255 b=255 a=255"},
      {"args.outputs.static_sprites << Ship.new(1, 2, 3, 4, 'ship.png')", "SPRITE path=ship.png x=1 y=2 w=3 h=4"},
      {"args.render_target(:t).sprites << Ship.new(1, 2, 3, 4, 'ship.png')", "SPRITE path=ship.png x=1 y=2 w=3 h=4"},
      {"args.outputs.lines << Stroke.new", "LINE x=1 y=2 x2=30 y2=40 r=0 g=0 b=0 a=255 blend=1"},
      {"args.outputs.static_lines << Stroke.new", "LINE x=1 y=2 x2=30 y2=40"},
      {"args.outputs.solids << Dot.new", "SOLID x=3 y=4 w=5 h=6 r=200 g=0 b=0 a=255"},
      {"args.outputs.borders << Dot.new", "BORDER x=3 y=4 w=5 h=6 r=200 g=0 b=0 a=255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The static collections are cleared too, so a Ship added to static_sprites in an earlier row
    // cannot add a second record here. The nil result confirms the eval ran.
    ASSERT_EQ(host.eval("$qbk.args.outputs.reset; nil"), "nil");  // the static collections too
    DecodedStream s = host.frame(row.code);
    ASSERT_TRUE(s.ok) << s.dump();
    std::vector<const StreamRecord*> recs = primitives_of(s);
    if (recs.size() != 1) {
      ADD_FAILURE() << "not one record:\n" << s.dump();
      continue;
    }
    std::string record = row.record;
    // Splits the expected text at its first space: the record name before it, the fields that must
    // match after it.
    size_t blank = record.find(' ');
    EXPECT_EQ(recs[0]->name, record.substr(0, blank));
    std::string why;
    EXPECT_TRUE(recs[0]->matches(record.substr(blank + 1), &why)) << why << "\n" << recs[0]->text();
  }
}

TEST_F(Walk, ANativeCalledAtTheWrongMomentWritesNothing) {
  // From the game's tick: no pass is open, so a primitive would land
  // outside one and end the buffer for the reader.
  DecodedStream s = host.capture([&] { host.eval("$qbk.ffi_draw.draw_solid(1, 1, 1, 1, 0, 0, 0, 255)"); }, false);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.records.size(), 0u);
  // From inside a pass: a window command would be read as a primitive.
  s = host.frame("class Griddy; def draw_override(f); f.set_grid(0, 0, 1); f.set_window_title('x'); "
                 "f.draw_solid(1, 1, 1, 1, 0, 0, 0, 255); end; end\nargs.outputs.sprites << Griddy.new");
  ASSERT_TRUE(s.ok) << s.dump();
  EXPECT_EQ(primitives_of(s).size(), 1u) << s.dump();
}

// Random outputs from a seeded generator: every frame decodes, and every
// element whose alpha draws is there.
TEST_F(Walk, RandomOutputsAlwaysDecode) {
  // draws? gives the alpha values expected to draw: nil, an integer whose low 32 bits are
  // non-zero, or a float that is not NaN with magnitude at least 1. So 0.5 does not draw, while
  // 2**62 + 5 does. Lines and solids are always counted.
  ASSERT_EQ(host.eval(R"RUBY(
    VALUES = [nil, "12", :s, true, false, 0, 1, 0.5, -1.5, 255, 2**62 + 5, 1e300, -1e300,
              0.0 / 0.0, 1.0 / 0.0, -1.0 / 0.0, [1], { a: 1 }, Object.new]
    def rnd_value(r) VALUES[r.rand(VALUES.length)] end
    def rnd_prim(r, keys)
      h = {}
      keys.each { |k| h[k] = rnd_value(r) if r.rand(3) > 0 }
      h
    end
    def draws?(a)
      return true if a.nil?
      return (a & 0xffffffff) != 0 if a.is_a?(Integer)
      return !a.nan? && (a >= 1 || a <= -1) if a.is_a?(Float)
      false
    end
    SPRITE_KEYS = QBK::Runtime::Draw::SPRITE_KEYS
    LABEL_KEYS = [:x, :y, :z, :text, :font, :size_enum, :alignment_enum, :r, :g, :b, :a, :size_px, :anchor_x]
    LINE_KEYS = [:x, :y, :w, :h, :x2, :y2, :r, :g, :b, :a, :blendmode_enum]
    def fill(args, seed)
      r = Random.new(seed)
      $expected = Hash.new(0)
      20.times do
        case r.rand(4)
        when 0
          h = rnd_prim(r, SPRITE_KEYS)
          h[:path] = 'p' if r.rand(2) == 0
          pick = r.rand(4)
          args.outputs.sprites << [h, QBK::OpenEntity.new(h), TObj.new(h), TAttr.new(h)][pick]
          # Objects with attribute methods and neither w nor h are triangles.
          kind = pick == 2 && h[:w].nil? && h[:h].nil? ? :TRIANGLE : :SPRITE
          $expected[kind] += 1 if draws?(h[:a])
        when 1
          h = rnd_prim(r, LABEL_KEYS)
          h[:text] = rnd_value(r).to_s unless h.key?(:text)
          args.outputs.labels << [h, QBK::OpenEntity.new(h)][r.rand(2)]
          $expected[:LABEL] += 1 if draws?(h[:a])
        when 2
          h = rnd_prim(r, LINE_KEYS)
          h[:x2] ||= 1
          args.outputs.lines << h
          $expected[:LINE] += 1
        else
          args.outputs.solids << [r.rand(100), r.rand(100), 3, 4, r.rand(255)]
          $expected[:SOLID] += 1
        end
      end
    end
    :ok
  )RUBY"), ":ok");
  // Forty seeds, each filling twenty random elements. The count of each record kind must equal
  // what Ruby tallied in $expected.
  for (int seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    DecodedStream s = host.frame("fill(args, " + std::to_string(seed) + ")");
    ASSERT_TRUE(s.ok) << s.dump();
    for (const char* kind : {"SPRITE", "TRIANGLE", "LABEL", "LINE", "SOLID"}) {
      // $expected is Hash.new(0), so a kind never drawn reads "0", the same as std::to_string of
      // an empty count.
      std::string want = host.eval(std::string("$expected[:") + kind + "]");
      EXPECT_EQ(std::to_string(s.named(kind).size()), want) << kind << "\n" << s.dump();
    }
  }
}

// The main thread changes scale_quality and hd_letterbox (the interpreter's
// set_scale_quality and toggle_hd_letterbox commands set the locked
// variables) while the simulation thread's sprite writer and walk read them
// for the next frame. Only the sets run here: the rest of those commands
// orders the two threads through other shared state and would hide a plain
// read from the ThreadSanitizer build, which reports one.
TEST_F(Walk, SettingsTheMainThreadChangesAreReadAtomically) {
  // The cvars must be defined before they can be set by name.
  ASSERT_TRUE(metadata_define_cvars());
  constexpr int frames = 6;
  std::vector<DecodedStream> written;
  // written is touched only by the simulation thread until join, which is what lets the main
  // thread read it afterwards.
  std::thread simulation([&] {
    for (int i = 0; i < frames; ++i) written.push_back(host.frame("args.outputs.sprites << { x: 1, y: 2, w: 3, h: 4 }"));
  });
  for (int i = 0; i < frames; ++i) {
    // Even i sets the letterbox to true, odd i to false, so the background solid appears in some
    // frames and not others.
    cvar_set_locked_by_name("game_metadata.scale_quality", "1");
    cvar_set_locked_by_name("game_metadata.hd_letterbox", i % 2 ? "false" : "true");
  }
  simulation.join();
  for (const DecodedStream& s : written) {
    ASSERT_TRUE(s.ok) << s.dump();
    int sprites = 0;
    for (const StreamRecord* r : primitives_of(s)) {
      if (r->name != "SPRITE") continue;  // the letterbox's background solid comes and goes
      ++sprites;
      const std::string text = r->text();
      EXPECT_TRUE(text.find("scale_quality=0") != std::string::npos ||
                  text.find("scale_quality=1") != std::string::npos) << text;
    }
    // Whatever the settings were mid-frame, each frame holds exactly one sprite, and its
    // scale_quality is either the old 0 or the new 1.
    EXPECT_EQ(sprites, 1) << s.dump();
  }
  // Setting a cvar by name with cvar_set_locked_by_name also locks it.
  EXPECT_EQ(cvar_is_locked("game_metadata.scale_quality"), 1);
  EXPECT_EQ(cvar_is_locked("game_metadata.hd_letterbox"), 1);
  // After the join the last value set, 1, is what the next frame's sprite writer reads.
  EXPECT_NE(prims("args.outputs.sprites << { x: 1, y: 2, w: 3, h: 4 }").find("scale_quality=1"), std::string::npos);
}

}  // namespace
