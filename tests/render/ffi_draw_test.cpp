// The writers and the FFI::Draw natives: value rules, defaults, the alpha and
// path rules, label/line/solid/triangle/accessibility records, the window and
// grid commands, argument checks and the HD sprite map.
#include <mruby.h>
#include <mruby/error.h>
#include <mruby/variable.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/metadata.h"
#include "engine/core/rt_bridge.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "tests/support/draw_host.h"

namespace {

// Each test runs on a booted DrawHost. scale_quality is reset to 0 because sprite records copy it,
// as the draw_sprite_3 row's scale_quality=0 shows. The HD sprite map is cleared afterwards so
// variants added by one test cannot change the paths in another.
class Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.booted());
    game_metadata.scale_quality = 0;
  }
  // drawcmd_hd_add in the HD test adds an entry that would otherwise stay for the later tests.
  void TearDown() override { drawcmd_hd_clear(); }

  // Every record `code` writes, one text per line; "<raised>" appended when it raised.
  std::string run(const std::string& code, bool pass_open = true) {
    // ":done" is appended so that an eval which completes returns exactly that. Any other result,
    // which the rows expect to be "<raised>", is appended after the records written before it.
    std::string result;
    DecodedStream s = host.capture([&] { result = host.eval("$d = $qbk.ffi_draw; " + code + "; :done"); }, pass_open);
    // The stream must still decode when the Ruby code raised partway through.
    EXPECT_TRUE(s.ok) << s.dump();
    std::string out;
    for (const StreamRecord* r : primitives_of(s)) out += r->text() + "\n";
    if (result != ":done") out += result;
    return out;
  }
  // Returns one named field of the first record, or "<nothing>" when the call wrote no record. It
  // does not check whether the code raised.
  std::string field(const std::string& code, const std::string& name) {
    DecodedStream s = host.capture([&] { host.eval("$d = $qbk.ffi_draw; " + code); });
    auto p = primitives_of(s);
    if (p.empty()) return "<nothing>";
    return p[0]->value(name);
  }
  DrawHost host;
};

// One Ruby literal and the text it yields in a float field (x), an int32 field that defaults to
// 255 (r) and the alpha field (a).
struct ValueRow {
  const char* ruby;
  const char* as_f32;
  const char* as_i32;   // int32 field with default 255
  const char* alpha;    // what the sprite's a field says, "<nothing>" when not drawn
};

TEST_F(Draw, ValueRules) {
  const ValueRow rows[] = {
      {"nil", "0", "255", "255"},
      {"'12'", "0", "255", "<nothing>"},
      {":s", "0", "255", "<nothing>"},
      {"true", "0", "255", "<nothing>"},
      {"false", "0", "255", "<nothing>"},
      {"0", "0", "0", "<nothing>"},
      {"2**32", "4.29497e+09", "0", "<nothing>"},
      {"0.5", "0.5", "0", "<nothing>"},
      {"-1.5", "-1.5", "-1", "-1"},
      {"0.0/0.0", "0", "255", "<nothing>"},
      {"1.0/0.0", "3.40282e+38", "2147483647", "2147483647"},
      {"-1.0/0.0", "-3.40282e+38", "-2147483648", "-2147483648"},
      {"1e300", "3.40282e+38", "2147483647", "2147483647"},
      {"2**62+5", "4.61169e+18", "5", "5"},
      {"-(2**62+5)", "-4.61169e+18", "-5", "-5"},
      {"2**31", "2.14748e+09", "-2147483648", "-2147483648"},
  };
  for (const ValueRow& r : rows) {
    SCOPED_TRACE(r.ruby);
    std::string v = r.ruby;
    // x and r get the same literal, so one record checks both conversions. path is given so the
    // record is a sprite.
    std::string sprite = "$d.draw_sprite_hash({ path: 'p', x: (" + v + "), r: (" + v + ") })";
    EXPECT_EQ(field(sprite, "x"), r.as_f32);
    EXPECT_EQ(field(sprite, "r"), r.as_i32);
    // Alpha is checked in its own call because a suppressed sprite would hide the x and r results.
    EXPECT_EQ(field("$d.draw_sprite_hash({ path: 'p', a: (" + v + ") })", "a"), r.alpha);
  }
}

TEST_F(Draw, SpriteDefaultsAndPaths) {
  // A nonzero quality proves the sprite record takes scale_quality from game_metadata at write
  // time.
  game_metadata.scale_quality = 2;
  EXPECT_EQ(run("$d.draw_sprite_hash({ x: 1, y: 2, w: 3, h: 4, path: 'a.png' })"),
            "SPRITE path=a.png x=1 y=2 w=3 h=4 angle=0 r=255 g=255 b=255 a=255 tile_x=0 tile_y=0 tile_w=-1 tile_h=-1 "
            "source_x=0 source_y=0 source_w=-1 source_h=-1 flip_horizontally=0 flip_vertically=0 angle_anchor_x=0.5 "
            "angle_anchor_y=0.5 blend=1 hd_class=100 anchor_x=0 anchor_y=0 scale_quality=2\n");
  // A Symbol is written as its name, and a non-String, non-Symbol falls back to "pixel". An
  // embedded NUL cuts the path at "a", and an empty String is written as empty.
  const std::pair<const char*, const char*> paths[] = {
      {":ship", "ship"}, {"nil", "pixel"}, {"5", "pixel"}, {"\"a\\0b\"", "a"}, {"''", "<empty>"}, {"Object.new", "pixel"},
  };
  for (const auto& [ruby, written] : paths)
    EXPECT_EQ(field(std::string("$d.draw_sprite_hash({ path: ") + ruby + " })", "path"), written) << ruby;
  // String keys, nil values and unknown keys are passed over; the Hash's
  // default value is never consulted.
  EXPECT_EQ(field("h = Hash.new(5); h['x'] = 9; h[:y] = nil; h[:zz] = 3; $d.draw_sprite_hash(h)", "x"), "0");
  EXPECT_EQ(field("h = Hash.new(5); $d.draw_sprite_hash(h)", "y"), "0");
  // 0 is truthy in Ruby, so it sets the flag to 1, while nil leaves the default 0.
  EXPECT_EQ(field("$d.draw_sprite_hash({ flip_horizontally: 0, flip_vertically: nil })", "flip_horizontally"), "1");
  // A non-Hash argument raises before any record is written.
  EXPECT_EQ(run("$d.draw_sprite_hash([1])"), "<raised>");
}

// The source_x3 key turns the hash into a triangle whatever its value, as the rows with source_x3
// set to 0 show.
TEST_F(Draw, TriangleColoursCarryOver) {
  std::string t = run("$d.draw_sprite_hash({ x: 0, y: 0, x2: 4, y2: 0, x3: 2, y3: 3, r: 1, g: 2, b: 3, a: 4, "
                      "source_x3: 7 })");
  // With no r2..a3 given, both later vertices copy vertex 1's colour.
  EXPECT_NE(t.find("r=1 g=2 b=3 a=4 path=pixel"), std::string::npos) << t;
  EXPECT_NE(t.find("r2=1 g2=2 b2=3 a2=4 r3=1 g3=2 b3=3 a3=4"), std::string::npos) << t;
  // r2 is 9 and r3 also comes out 9, so vertex 3 copies vertex 2, not vertex 1. A false g3 counts
  // as absent and gives the carried-over 255.
  t = run("$d.draw_sprite_hash({ r: 1, r2: 9, g3: false, source_x3: 0 })");
  EXPECT_NE(t.find("r2=9 g2=255 b2=255 a2=255 r3=9 g3=255"), std::string::npos) << t;
  // Alpha 0 suppresses a triangle just as it does a sprite.
  EXPECT_EQ(run("$d.draw_sprite_hash({ a: 0, source_x3: 0 })"), "");
}

// Positional natives. When every colour argument is nil, the result is black with alpha 255. Alpha
// 0.5 or false writes nothing, yet draw_line writes a=0, so lines are not suppressed by alpha. In
// the second triangle row a single given g makes the missing colours 255. In draw_triangle_2 a nil
// b3 gives 0 rather than copying vertex 2. The positional label raises on an Integer text, and a
// Symbol font is written as none.
TEST_F(Draw, Natives) {
  const std::pair<const char*, const char*> rows[] = {
      {"$d.draw_solid(1, 2, 3, 4, nil, nil, nil, nil)",
       "SOLID x=1 y=2 w=3 h=4 r=0 g=0 b=0 a=255 blend=1 anchor_x=0 anchor_y=0\n"},
      {"$d.draw_solid(1, 2, 3, 4, 1, 2, 3, 0.5)", ""},
      {"$d.draw_solid(1, 2, 3, 4, 1, 2, 3, false)", ""},
      {"$d.draw_solid_2(1, 2, 3, 4, 1, 2, 3, 9, nil)",
       "SOLID x=1 y=2 w=3 h=4 r=1 g=2 b=3 a=9 blend=1 anchor_x=0 anchor_y=0\n"},
      {"$d.draw_solid_3(1, 2, 3, 4, 1, 2, 3, 9, 3, 0.5, 1)",
       "SOLID x=1 y=2 w=3 h=4 r=1 g=2 b=3 a=9 blend=3 anchor_x=0.5 anchor_y=1\n"},
      {"$d.draw_border_3(1, 2, 3, 4, 1, 2, 3, 9, nil, nil, 0.25)",
       "BORDER x=1 y=2 w=3 h=4 r=1 g=2 b=3 a=9 blend=1 anchor_x=0 anchor_y=0.25\n"},
      {"$d.draw_line(1, 2, 3, 4, 5, 6, 7, 0)", "LINE x=1 y=2 x2=3 y2=4 r=5 g=6 b=7 a=0 blend=1\n"},
      {"$d.draw_line_2(1, 2, 3, 4, nil, nil, nil, nil, 2)", "LINE x=1 y=2 x2=3 y2=4 r=0 g=0 b=0 a=255 blend=2\n"},
      {"$d.draw_label(1, 2, 'hi', 3, 1, 4, 5, 6, nil, nil)",
       "LABEL x=1 y=2 z=0 text=hi font=<none> size_enum=3 alignment_enum=1 r=4 g=5 b=6 a=255 "
       "vertical_alignment_enum=2 blend=1 size_px=-1 has_anchor_x=0 anchor_x=0 has_anchor_y=0 anchor_y=0\n"},
      {"$d.draw_label_5(1, 2, 'hi', 0, 0, 0, 0, 0, 1, 'f.ttf', 0, 2, 20, 0.5, nil)",
       "LABEL x=1 y=2 z=0 text=hi font=f.ttf size_enum=0 alignment_enum=0 r=0 g=0 b=0 a=1 "
       "vertical_alignment_enum=0 blend=2 size_px=20 has_anchor_x=1 anchor_x=0.5 has_anchor_y=0 anchor_y=0\n"},
      {"$d.draw_label(1, 2, 'hi', 3, 1, 4, 5, 6, nil, :font)", "font=<none>"},
      {"$d.draw_label(1, 2, 5, 3, 1, 4, 5, 6, nil, nil)", "<raised>"},
      {"$d.draw_sprite(1, 2, 3, 4, 'a')", "SPRITE path=a x=1 y=2 w=3 h=4 angle=0 r=255"},
      {"$d.draw_sprite_2(1, 2, 3, 4, 'a', 90, 0)", ""},
      {"$d.draw_sprite_3(1, 2, 3, 4, 'a', 5, 6, 7, 8, 9, 10, 11, 12, 13, true, nil, 0.1, 0.2, 14, 15, 16, 17)",
       "SPRITE path=a x=1 y=2 w=3 h=4 angle=5 r=7 g=8 b=9 a=6 tile_x=10 tile_y=11 tile_w=12 tile_h=13 source_x=14 "
       "source_y=15 source_w=16 source_h=17 flip_horizontally=1 flip_vertically=0 angle_anchor_x=0.1 "
       "angle_anchor_y=0.2 blend=1 hd_class=100 anchor_x=0 anchor_y=0 scale_quality=0\n"},
      {"$d.draw_sprite_6(1, 2, 3, 4, 'a', 5, 6, 7, 8, 9, 10, 11, 12, 13, true, nil, 0.1, 0.2, 14, 15, 16, 17, 4, "
       "0.5, 0.5, 1)",
       "blend=4 hd_class=100 anchor_x=0.5 anchor_y=0.5 scale_quality=1\n"},
      {"$d.draw_triangle(0, 0, 4, 0, 2, 3, nil, nil, nil, nil, nil, 1, 2, 3, 4, 5, 6, nil)",
       "TRIANGLE x=0 y=0 x2=4 y2=0 x3=2 y3=3 r=0 g=0 b=0 a=255 path=pixel source_x=1 source_y=2 source_x2=3 "
       "source_y2=4 source_x3=5 source_y3=6 blend=1 hd_class=100 r2=0 g2=0 b2=0 a2=255 r3=0 g3=0 b3=0 a3=255\n"},
      {"$d.draw_triangle(0, 0, 4, 0, 2, 3, nil, 7, nil, nil, 't.png', 1, 2, 3, 4, 5, 6, 2)",
       "r=255 g=7 b=255 a=255 path=t.png"},
      {"$d.draw_triangle_2(0, 0, 4, 0, 2, 3, 1, 1, 1, 1, nil, 0, 0, 0, 0, 0, 0, nil, 2, 2, 2, 2, 3, 3, nil, 3)",
       "blend=1 hd_class=100 r2=2 g2=2 b2=2 a2=2 r3=3 g3=3 b3=0 a3=3\n"},
  };
  // An empty or "<raised>" expectation must equal the whole output. Any other expectation only
  // needs to appear inside it.
  for (const auto& [code, expected] : rows) {
    std::string got = run(code);
    std::string want = expected;
    if (want.empty() || want == "<raised>")
      EXPECT_EQ(got, want) << code;
    else
      EXPECT_NE(got.find(want), std::string::npos) << code << "\n" << got;
  }
}

TEST_F(Draw, TopLevelCommands) {
  const std::pair<const char*, const char*> rows[] = {
      {"$d.set_window_scale(2.0)", "SET_WINDOW_SCALE scale=2 aspect_w=16 aspect_h=9\n"},
      {"$d.set_window_scale(nil, 4, 3)", "SET_WINDOW_SCALE scale=1 aspect_w=4 aspect_h=3\n"},
      {"$d.set_window_scale(1, 0.5, 2**32)", "SET_WINDOW_SCALE scale=1 aspect_w=16 aspect_h=2147483647\n"},
      {"$d.set_scale_quality(2.7)", "SET_SCALE_QUALITY quality=2\n"},
      {"$d.set_scale_quality(nil)", "SET_SCALE_QUALITY quality=0\n"},
      {"$d.set_scale_quality(3)", "<raised>"},
      {"$d.set_scale_quality(-1)", "<raised>"},
      {"$d.set_scale_quality(2**32 + 1)", "<raised>"},
      {"$d.set_scale_quality(0.0/0.0)", "<raised>"},
      {"$d.set_hd_max_scale(200)", "SET_HD_MAX_SCALE class=200\n"},
      {"$d.set_hd_max_scale(nil)", "SET_HD_MAX_SCALE class=0\n"},
      {"$d.set_hd_max_scale(2**32 + 200)", "<raised>"},
      {"$d.set_hd_max_scale(150.0)", "SET_HD_MAX_SCALE class=150\n"},
      {"$d.set_hd_max_scale(150.5)", "<raised>"},
      {"$d.set_hd_max_scale(-1.0)", "<raised>"},
      {"$d.toggle_hd_letterbox", "TOGGLE_HD_LETTERBOX\n"},
      {"$d.draw_screenshot('s.png', 1, 2, 3, 4, 5, nil, 6, 7, 8, nil, nil, nil, nil, false, false, nil, nil, nil, "
       "nil, nil, nil)",
       "DRAW_SCREENSHOT path=s.png x=1 y=2 w=3 h=4 tolerance=5 r=6 g=7 b=8 a=0\n"},
      {"$d.set_grid(640, 360, -1)", "SET_GRID origin_x=640 origin_y=360 y_direction=-1\n"},
      {"$d.set_cursor(nil, 1, 2)", "SET_CURSOR path=<none> hot_x=1 hot_y=2\n"},
      {"$d.set_cursor('c.png', 1, 2)", "SET_CURSOR path=c.png hot_x=1 hot_y=2\n"},
      {"$d.set_mouse_grab(2**32 + 1)", "SET_MOUSE_GRAB mode=2147483647\n"},
      {"$d.toggle_cursor(nil)", "TOGGLE_CURSOR show=0\n"},
      {"$d.toggle_fullscreen(5)", "TOGGLE_FULLSCREEN on=1\n"},
      {"$d.set_window_title('t'); $d.openurl('http://x'); $d.unload_sprite('u'); $d.set_system_cursor('hand')",
       "SET_WINDOW_TITLE title=t\nOPENURL url=http://x\nUNLOAD_SPRITE path=u\nSET_SYSTEM_CURSOR name=hand\n"},
      {"$d.maximize_window; $d.move_window_to_next_display; $d.toggle_orientation; $d.toggle_orientation_no_resize",
       "MAXIMIZE_WINDOW\nMOVE_WINDOW_TO_NEXT_DISPLAY\nTOGGLE_ORIENTATION\nTOGGLE_ORIENTATION_NO_RESIZE\n"},
      {"$d.draw_a11ys([])", "DRAW_A11YS n=0\n"},
      {"$d.draw_a11ys([{ a11y_id: 'b', a11y_text: 'Go', x: 1, y: 2, w: 3, h: 4 }])",
       "DRAW_A11YS n=1\nA11Y_NODE a11y_id=b a11y_text=Go a11y_trait=<none> a11y_notification_target=<none> x=1 y=2 "
       "w=3 h=4\n"},
      {"$d.draw_a11ys([5])", "<raised>"},
      {"$d.draw_a11ys([], [])", "<raised>"},
      {"$d.draw_solid(1, 2)", "<raised>"},
      {"$d.maximize_window(1)", "<raised>"},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(run(code, false), expected) << code;
}

// The sentinel -1 tick shows whether set_grid wrote the state.
TEST_F(Draw, SetGridNotesWhenTheGridLeavesTheCentre) {
  drawcmd_state.grid_centred = 1;
  drawcmd_state.grid_moved_tick = -1;
  host.ctx->global_tick_count = 42;
  // The centred grid (640, 360, -1) leaves both fields untouched.
  run("$d.set_grid(640, 360, -1)", false);
  EXPECT_EQ(drawcmd_state.grid_moved_tick, -1);
  EXPECT_EQ(drawcmd_state.grid_centred, 1);
  // Moving the origin records the current global tick, 42, and clears the centred flag.
  run("$d.set_grid(0, 0, 1)", false);
  EXPECT_EQ(drawcmd_state.grid_moved_tick, 42);
  EXPECT_EQ(drawcmd_state.grid_centred, 0);
}

// The pixel count must equal w*h, and both sizes must be positive and fit the checks. 65536*65536
// is 2**32, which does not fit 32 bits, and 2**31*2**31 is larger still, so both raise. A nil
// pixel is accepted.
TEST_F(Draw, PixelArrayUploadChecksItsSizes) {
  const std::pair<const char*, const char*> rows[] = {
      {"$d.upload_pixel_array('p', 2, 1, [1, nil])", "UPLOAD_PIXEL_ARRAY name=p w=2 h=1 pixels=\x01"},
      {"$d.upload_pixel_array('p', 2, 2, [1, 2, 3])", "<raised>"},
      {"$d.upload_pixel_array('p', 0, 2, [])", "<raised>"},
      {"$d.upload_pixel_array('p', -2, -2, [1, 2, 3, 4])", "<raised>"},
      {"$d.upload_pixel_array('p', 2**32 + 1, 1, [1, 2])", "<raised>"},
      {"$d.upload_pixel_array('p', 2**31, 2**31, [1])", "<raised>"},
      {"$d.upload_pixel_array('p', 65536, 65536, [1])", "<raised>"},
      {"$d.upload_pixel_array('p', 1, 1, 5)", "<raised>"},
  };
  for (const auto& [code, expected] : rows) {
    std::string got = run(code, false);
    // Only a prefix is compared, because the pixel bytes after the first are zeros that the C
    // string literal cannot hold.
    EXPECT_EQ(got.substr(0, std::string(expected).size()), expected) << code;
  }
  // Floats and huge Integers convert by the value rules.
  DecodedStream s = host.capture([&] {
    host.eval("$qbk.ffi_draw.upload_pixel_array('p', 3, 1, [1.9, 2**62 + 7, 0.0/0.0])");
  }, false);
  ASSERT_EQ(s.records.size(), 1u);
  // Each pixel takes four bytes, low byte first. 1.9 truncates to 1, 2**62+7 keeps its low 32 bits
  // as 7, and NaN gives 0.
  EXPECT_EQ(s.records[0].field("pixels")->s, std::string("\x01\0\0\0\x07\0\0\0\0\0\0\0", 12));
}

// Each label goes through outputs.labels, and its first element is handed to
// drawcmd_label_primitive.
TEST_F(Draw, LabelLineSolidWritersByHash) {
  const std::pair<const char*, const char*> rows[] = {
      {"{ x: 1, y: 2, text: 42 }", "text=42 font=<none>"},
      {"{ x: 1, y: 2 }", "text=<empty> font=<none>"},
      {"{ text: 'a', anchor_x: 0.5 }", "has_anchor_x=1 anchor_x=0.5 has_anchor_y=0 anchor_y=0"},
      {"{ text: 'a', anchor_x: false }", "has_anchor_x=1 anchor_x=0 has_anchor_y=0"},
      {"{ text: 'a', a: 0 }", ""},
      {"{ text: (o = Object.new; def o.to_s; nil; end; o) }", "text=<none>"},
      {"{ text: 'a', z: 3.5 }", "z=3.5"},
  };
  for (const auto& [hash, expected] : rows) {
    DecodedStream s = host.capture([&] {
      host.eval(std::string("$qbk.args.outputs.labels.clear; $qbk.args.outputs.labels << ") + hash);
      host.eval("nil");
      mrb_state* mrb = rt_bridge.interpreter;
      mrb_value labels = mrb_funcall(mrb, mrb_funcall(mrb, mrb_funcall(mrb, rt_bridge.runtime, "args", 0), "outputs", 0),
                                     "labels", 0);
      drawcmd_label_primitive(mrb, mrb_funcall(mrb, labels, "first", 0));
    });
    ASSERT_TRUE(s.ok);
    auto p = primitives_of(s);
    if (!*expected) {
      EXPECT_EQ(p.size(), 0u) << hash;
    } else {
      ASSERT_EQ(p.size(), 1u) << hash;
      EXPECT_NE(p[0]->text().find(expected), std::string::npos) << hash << "\n" << s.dump();
    }
  }
  // With w present, x2 is x+w and y2 is y+h, with h defaulting to 0. So 10+5 gives 15 and 20+2
  // gives 22, overriding a given x2. Without w, x2 and y2 are used as given, and alpha 0 still
  // writes the line.
  const std::pair<const char*, const char*> lines[] = {
      {"{ x: 10, y: 20, w: 5 }", "LINE x=10 y=20 x2=15 y2=20 r=0 g=0 b=0 a=255 blend=1"},
      {"{ x: 10, y: 20, w: 5, h: 2, x2: 100 }", "LINE x=10 y=20 x2=15 y2=22"},
      {"{ x: 10, y: 20, x2: 100, y2: 3, a: 0 }", "LINE x=10 y=20 x2=100 y2=3 r=0 g=0 b=0 a=0"},
  };
  for (const auto& [hash, expected] : lines) {
    DecodedStream s = host.capture([&] {
      host.eval(std::string("$h = ") + hash);
      mrb_state* mrb = rt_bridge.interpreter;
      drawcmd_line_from_hash(mrb, mrb_gv_get(mrb, mrb_intern_lit(mrb, "$h")));
    });
    auto p = primitives_of(s);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]->text().substr(0, std::string(expected).size()), expected);
  }
  DecodedStream s = host.capture([&] {
    mrb_value nil = mrb_nil_value();
    // The C writer called directly with nils gives the same defaults as the draw_solid native.
    drawcmd_solid(mrb_fixnum_value(1), mrb_fixnum_value(2), mrb_fixnum_value(3), mrb_fixnum_value(4), nil, nil, nil,
                  nil, nil, nil, nil);
  });
  ASSERT_EQ(primitives_of(s).size(), 1u);
  EXPECT_EQ(primitives_of(s)[0]->text(), "SOLID x=1 y=2 w=3 h=4 r=0 g=0 b=0 a=255 blend=1 anchor_x=0 anchor_y=0");
}

TEST_F(Draw, HdVariantsPickTheFileForTheScaleClass) {
  // The atlas from a listing: ship.png with its @200 variant, a lone file,
  // a file with two "@" and a hidden directory.
  ASSERT_EQ(host.eval(R"RUBY(
    class FakeFiles
      TREE = { 'sprites' => ['ship.png', 'ship@200.png', 'lone.png', 'a@b@2.png', 'sub', '.hidden'],
               'sprites/sub' => ['x.png', 'x@125.png', 'x@abc.png'], 'sprites/.hidden' => ['h.png', 'h@200.png'] }
      def list(dir); TREE[dir]; end
      def stat(path); { file_type: TREE.key?(path) ? :directory : :regular }; end
    end
    $atlas = QBK::TextureAtlas.build(FakeFiles.new, './')
    [$atlas.keys.sort, $atlas['sprites/ship.png'][:texture_250], $atlas['sprites/ship.png'][:texture_400_scale_enum],
     $atlas['sprites/sub/x.png'][:texture_250]]
  )RUBY"),
            "[[\"sprites/ship.png\", \"sprites/sub/x.png\", \"sprites/sub/x@abc.png\"], \"sprites/ship.png\", 200, "
            "\"sprites/sub/x@125.png\"]");
  // HD is on and get_texture_atlas is replaced before the boot, which builds the map from $atlas.
  game_metadata.hd = 1;
  host.eval("def $qbk.get_texture_atlas(dir); $atlas; end");
  drawcmd_hd_boot(rt_bridge.interpreter);
  // Collecting garbage here checks that the map does not depend on the atlas objects staying
  // alive.
  host.eval("GC.start");
  struct Row {
    int32_t scale;
    const char* expect;
  } rows[] = {
      {100, "path=sprites/ship.png"}, {175, "path=sprites/ship.png"}, {200, "path=sprites/ship@200.png"},
      {250, "path=sprites/ship.png"}, {400, "path=sprites/ship@200.png"}, {123, "path=sprites/ship.png"},
  };
  // Only scale 200 and scale 400, whose atlas class is 200, pick the @200 file and hd_class=200.
  // Scale 250 and the unlisted 123 fall back to the base path with class 100.
  for (const Row& r : rows) {
    host.ctx->texture_scale_enum = r.scale;
    std::string rec = run("$d.draw_sprite(0, 0, 1, 1, 'sprites/ship.png')");
    EXPECT_NE(rec.find(r.expect), std::string::npos) << r.scale << " " << rec;
    std::string cls = r.scale == 200 || r.scale == 400 ? "hd_class=200" : "hd_class=100";
    EXPECT_NE(rec.find(cls), std::string::npos) << r.scale << " " << rec;
  }
  // Looked up by the String's bytes and length: a substring of a longer
  // path finds nothing, and the map survives the atlas being collected.
  host.ctx->texture_scale_enum = 200;
  // [0, 16] yields exactly "sprites/ship.png", 16 bytes, so it matches. The 15-byte prefix on the
  // next line does not.
  EXPECT_NE(run("$d.draw_sprite(0, 0, 1, 1, 'sprites/ship.png.old'[0, 16])").find("ship@200"), std::string::npos);
  EXPECT_EQ(run("$d.draw_sprite(0, 0, 1, 1, 'sprites/ship.pn')").find("ship@200"), std::string::npos);
  // Long Strings share their bytes with substrings, which then end in no NUL.
  const char* key = "sprites/a_rather_long_sprite_name.png";
  // Every slot points at the variant, so whichever slot the current scale picks, it resolves to
  // it.
  HdSpriteVariants v{};
  for (int k = 0; k < 8; ++k) {
    v.path[k] = "sprites/long_variant@200.png";
    v.hd_class[k] = 200;
  }
  ASSERT_TRUE(drawcmd_hd_add(key, std::strlen(key), &v));
  // The key is 37 bytes long: 8 for "sprites/", 25 for the name and 4 for ".png". The slice is
  // therefore a full-length match taken out of a longer String.
  EXPECT_NE(run("$d.draw_sprite(0, 0, 1, 1, ('sprites/a_rather_long_sprite_name.png' + '.old')[0, 37])")
                .find("long_variant@200"),
            std::string::npos);
  // Rebooting with HD off removes the variant lookup for the atlas paths.
  game_metadata.hd = 0;
  drawcmd_hd_boot(rt_bridge.interpreter);
  EXPECT_EQ(run("$d.draw_sprite(0, 0, 1, 1, 'sprites/ship.png')").find("ship@200"), std::string::npos);
}

// A pending exception suppresses only the sprite hash. The triangle and the label are still
// written, and the sprite is written once the exception is cleared.
TEST_F(Draw, APendingExceptionSuppressesSpritesOnly) {
  mrb_state* mrb = rt_bridge.interpreter;
  DecodedStream s = host.capture([&] {
    host.eval("$sprite = { x: 1, path: 'p' }; $tri = { x: 1, source_x3: 1 }; $label = { x: 1, text: 't' }; nil");
    mrb_value sprite = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$sprite"));
    mrb_value tri = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$tri"));
    mrb_value label = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$label"));
    mrb->exc = mrb_obj_ptr(mrb_exc_new_lit(mrb, E_RUNTIME_ERROR, "left over"));
    drawcmd_sprite_from_hash(mrb, sprite);
    drawcmd_sprite_from_hash(mrb, tri);
    drawcmd_label_from_hash(mrb, label);
    mrb->exc = nullptr;
    drawcmd_sprite_from_hash(mrb, sprite);
  });
  ASSERT_TRUE(s.ok) << s.dump();
  std::string kinds;
  for (const StreamRecord* r : primitives_of(s)) kinds += r->name + " ";
  EXPECT_EQ(kinds, "TRIANGLE LABEL SPRITE ");
}

// These natives write no record. The event queue is flushed first so that the peek can find only
// the event the native pushed, of exactly the given type.
TEST_F(Draw, RenderResetsArePushedAsEvents) {
  const std::pair<const char*, uint32_t> rows[] = {{"simulate_render_targets_reset", 0x2000},
                                                   {"simulate_render_device_reset", 0x2001}};
  for (const auto& [name, type] : rows) {
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_EQ(run(std::string("$d.") + name, false), "");
    SDL_Event e;
    ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, type, type), 1) << name;
    EXPECT_EQ(e.type, type);
  }
}

}  // namespace
