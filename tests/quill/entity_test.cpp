// Entities and primitive objects: QBK::Geometry on entities and rect-like
// primitives (OpenEntity#intersect_rect? reads like a Hash), primitive_marker
// of the attribute mixins and primitive classes (:pending while a kind is
// not settled), QBK::StrictEntity, and how the output collections and the
// output walk take them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/draw_host.h"

namespace {

// Runs each case against a booted DrawHost and turns any raised exception into a returned string,
// so error rows compare as plain expected text.
class Entity : public ::testing::Test {
 protected:
  // Every test evaluates Ruby in the host, so a host that failed to boot stops the test here
  // instead of producing misleading mismatches.
  void SetUp() override { ASSERT_TRUE(host.booted()); }
  // Rescues Exception, not just StandardError, and returns "Class: message"; the host hands that
  // back as an inspected Ruby string, which is why error expectations elsewhere carry surrounding
  // quotes.
  std::string eval(const std::string& code) {
    return host.eval("begin; " + code + "; rescue Exception => e; \"#{e.class}: #{e.message}\"; end");
  }
  DrawHost host;
};

// The Hash form is the reference: each row first asks a Hash, then expects OpenEntity receivers
// and arguments to give the same boolean.
TEST_F(Entity, OpenEntityIntersectsLikeItsHash) {
  // Each row: the attributes of two rects, the tolerance argument (or none).
  struct Row {
    // Attribute list spliced between braces or into OpenEntity.new, so one text serves both forms.
    const char* one;
    const char* two;
    // Either empty, giving the call with no tolerance, or text starting with ", " so it lands as a
    // second argument after the other rect.
    const char* tolerance;
  } rows[] = {
      {"x: 0, y: 0, w: 10, h: 10", "x: 5, y: 5, w: 10, h: 10", ""},
      {"x: 0, y: 0, w: 10, h: 10", "x: 10, y: 0, w: 10, h: 10", ""},         // an edge: not with 0.1
      {"x: 0, y: 0, w: 10, h: 10", "x: 10, y: 0, w: 10, h: 10", ", 0"},      // but with 0
      {"x: 0, y: 0, w: 10, h: 10", "x: 11, y: 0, w: 10, h: 10", ", -0.6"},   // 1 apart, within 2 x 0.6
      {"x: 0, y: 0, w: 10, h: 10", "x: 12, y: 0, w: 10, h: 10", ", -0.6"},
      {"x: 20, y: 0, w: 10, h: 10, anchor_x: 1", "x: 12, y: 0, w: 4, h: 4", ""},  // anchors shift it left
      {"x: 0, y: 20, w: 10, h: 10, anchor_y: 1.5", "x: 2, y: 6, w: 2, h: 2", ""},
      {"x: -5.5, y: -5.5, w: 1e9, h: 3", "x: 100, y: -4, w: 1, h: 1", ", nil"},
      {"x: 0, y: 0, w: 0, h: 0", "x: 0, y: 0, w: 0, h: 0", ", 0"},
  };
  // For one row, up to four evaluations: Hash/Hash, entity/Hash, entity/entity, and Hash/entity
  // against a swapped Hash/Hash call.
  for (const Row& r : rows) {
    std::string hash = eval("{" + std::string(r.one) + "}.intersect_rect?({" + r.two + "}" + r.tolerance + ")");
    // Guards the reference: if the Hash call raised, its error string would otherwise become the
    // value every entity form is expected to match.
    ASSERT_TRUE(hash == "true" || hash == "false") << hash;
    // An OpenEntity receiver with a Hash argument must agree with the Hash result.
    EXPECT_EQ(eval("QBK::OpenEntity.new(" + std::string(r.one) + ").intersect_rect?({" + r.two + "}" + r.tolerance +
                   ")"),
              hash)
        << r.one << " / " << r.two;
    // Both rects as OpenEntity objects.
    EXPECT_EQ(eval("QBK::OpenEntity.new(" + std::string(r.one) + ").intersect_rect?(QBK::OpenEntity.new(" + r.two +
                   ")" + r.tolerance + ")"),
              hash)
        << r.one << " / entity " << r.two;
    // The entity is the argument here; the expected value is the Hash call with the two rects
    // swapped, so this also relies on the test's rows intersecting the same way in either order.
    EXPECT_EQ(eval("{" + std::string(r.one) + "}.intersect_rect?(QBK::OpenEntity.new(" + r.two + ")" + r.tolerance +
                   ")"),
              eval("{" + std::string(r.two) + "}.intersect_rect?({" + r.one + "}" + r.tolerance + ")"))
        << "entity as the second rect";
  }
  // Invalid rects raise as for a Hash.
  EXPECT_EQ(eval("QBK::OpenEntity.new(x: 1).intersect_rect?({ x: 0, y: 0, w: 5, h: 5 })").substr(1, 22),
            "ArgumentError: * ERROR");
}

// A Geometry method called on one primitive class with another as its argument shows the mixin
// works across classes, not only on Hash.
TEST_F(Entity, GeometryIsMixedIntoEntitiesAndRectLikePrimitives) {
  EXPECT_EQ(eval("[Hash, QBK::OpenEntity, QBK::StrictEntity, QBK::Solid, QBK::Border, QBK::Rect, QBK::Sprite]"
                 ".map { |k| k.include?(QBK::Geometry) }"),
            "[true, true, true, true, true, true, true]");
  EXPECT_EQ(eval("QBK::Solid.new(x: 0, y: 0, w: 10, h: 10).intersect_rect?(QBK::Sprite.new(x: 9, y: 9, w: 4, h: 4))"),
            "true");
  EXPECT_EQ(eval("QBK::StrictEntity.new(x: 0, y: 0, w: 10, h: 10).intersect_rect?({ x: 20, y: 0, w: 1, h: 1 })"),
            "false");
  // The small rect lies inside e and the far one does not; e itself is also in the list, and the
  // expected length of 1 means it is not counted.
  EXPECT_EQ(eval("e = QBK::OpenEntity.new(x: 0, y: 0, w: 10, h: 10); "
                 "e.find_all_intersect_rect(e, [{ x: 1, y: 1, w: 1, h: 1 }, { x: 50, y: 0, w: 1, h: 1 }, e]).length"),
            "1");
}

// Each row pairs a constructor expression with the marker it should report, or with the error its
// construction should raise.
TEST_F(Entity, PrimitiveMarkers) {
  const std::pair<const char*, const char*> rows[] = {
      {"Object.new", "nil"},
      {"QBK::Solid.new", ":solid"},
      {"QBK::Border.new(x: 1)", ":border"},
      {"QBK::Sprite.new(path: 'a.png')", ":sprite"},
      {"QBK::Label.new(text: 'hi')", ":label"},
      {"QBK::Line.new(x2: 3)", ":line"},
      {"QBK::Rect.new(x: 1)", ":pending"},
      {"QBK::Rect.new(x: 1, primitive_marker: :border)", ":border"},
      {"QBK::Rect.new(primitive_marker: :round)", ":pending"},
      {"Class.new { include AttrSprite }.new", ":sprite"},
      {"Class.new { include AttrLabel }.new", ":label"},
      {"QBK::OpenEntity.new(x: 1)", "nil"},
      {"QBK::OpenEntity.new(x: 1, text: 'a')", ":label"},
      {"QBK::OpenEntity.new(path: 'p', primitive_marker: :solid)", ":solid"},
      {"QBK::StrictEntity.new(x: 1, y: 2)", ":pending"},
      {"QBK::StrictEntity.new(x: 1, path: 'p.png')", ":sprite"},
      {"QBK::StrictEntity.new(x: 1, x2: 4)", ":line"},
      {"QBK::StrictEntity.new(x: 1, primitive_marker: :border)", ":border"},
      {"QBK::Solid.new(z: 1)", "ArgumentError: QBK::Solid has no attribute z"},
      {"QBK::Sprite.new(5)", "TypeError: QBK::Sprite takes a Hash of attributes, not Integer"},
  };
  for (const auto& [make, expect] : rows) {
    std::string got = eval("(" + std::string(make) + ").primitive_marker");
    // An expectation holding a colon that does not start with one is an error message, so the
    // constructor is evaluated alone and the error it raises is compared directly.
    if (std::string(expect).find(':') != std::string::npos && std::string(expect)[0] != ':')
      got = eval(make);
    // Error rows are wrapped in quotes to match the inspected string that eval returns; symbol and
    // nil rows are compared as written.
    EXPECT_EQ(got, std::string(expect).find("Error") != std::string::npos ? "\"" + std::string(expect) + "\"" : expect)
        << make;
  }
}

// Rows run in order, but each builds its own entity, so a failure in one row does not affect the
// others.
TEST_F(Entity, StrictEntityHasExactlyItsAttributes) {
  const std::pair<const char*, const char*> rows[] = {
      {"e = QBK::StrictEntity.new(x: 1, 'y' => 2); e.x += 4; [e.x, e.y, e[:x], e['y']]", "[5, 2, 5, 2]"},
      {"e = QBK::StrictEntity.new(x: nil); e.x = 3; [e.x, e.as_hash, e.attribute_names]", "[3, {:x=>3}, [:x]]"},
      {"QBK::StrictEntity.new(x: 1).speed", "\"NoMethodError: QBK::StrictEntity has no attribute speed (its "
                                            "attributes: x)\""},
      {"QBK::StrictEntity.new(x: 1).speed = 4", "\"NoMethodError: QBK::StrictEntity has no attribute speed to set "
                                                "(its attributes: x)\""},
      {"QBK::StrictEntity.new(x: 1)[:y] = 4", "\"NoMethodError: QBK::StrictEntity has no attribute y to set (its "
                                              "attributes: x)\""},
      {"QBK::StrictEntity.new(x: 1).x(2)", "\"NoMethodError: QBK::StrictEntity has no attribute x (its attributes: "
                                           "x)\""},
      {"e = QBK::StrictEntity.new(w: 1); [e.respond_to?(:w), e.respond_to?(:w=), e.respond_to?(:h)]",
       "[true, true, false]"},
      {"QBK::StrictEntity.new(5)", "\"TypeError: QBK::StrictEntity takes a Hash of attributes, not Integer\""},
      {"QBK::StrictEntity.new('9lives' => 1)",
       "\"ArgumentError: \\\"9lives\\\" cannot be a QBK::StrictEntity attribute name\""},
      {"QBK::StrictEntity.new('a b' => 1)", "\"ArgumentError: \\\"a b\\\" cannot be a QBK::StrictEntity attribute "
                                            "name\""},
      {"QBK::StrictEntity.new(1 => 1)", "\"ArgumentError: 1 cannot be a QBK::StrictEntity attribute name\""},
      {"QBK::StrictEntity.new.attribute_names", "[]"},
  };
  for (const auto& [code, expect] : rows) EXPECT_EQ(eval(code), expect) << code;
}

// Covers both ends: what an output collection accepts, and what the frame's output walk emits for
// each primitive kind.
TEST_F(Entity, CollectionsAndTheWalkTakeThem) {
  // A pending object is kept by the collections but is not resolved.
  EXPECT_EQ(eval("c = QBK::OutputsArray.new; r = QBK::Rect.new(x: 1); c << r; [c.length, c.resolved?(r), "
                 "c.resolved?(QBK::Solid.new)]"),
            "[1, false, true]");
  // Renders one frame from this game code and decodes the stream it produces.
  DecodedStream s = host.frame(
      "args.outputs.sprites << QBK::StrictEntity.new(x: 1, y: 2, w: 3, h: 4, path: 'p.png')\n"
      "args.outputs.sprites << QBK::Sprite.new(x: 5, y: 6, w: 7, h: 8, path: 'q.png')\n"
      "args.outputs.solids << QBK::Solid.new(x: 9, y: 10, w: 11, h: 12, r: 200)\n"
      "args.outputs.primitives << QBK::Border.new(x: 13, y: 14, w: 15, h: 16)\n"
      "args.outputs.primitives << QBK::Rect.new(x: 0, y: 0, w: 2, h: 2, primitive_marker: :solid)\n"
      "args.outputs.labels << QBK::Label.new(x: 17, y: 18, text: 'hi')\n"
      "args.outputs.lines << QBK::Line.new(x: 19, y: 20, x2: 21, y2: 22)\n");
  ASSERT_TRUE(s.ok) << s.dump();
  std::string kinds;
  // Builds one "NAME@x" token per decoded primitive; the x value tells which pushed object each
  // record came from.
  for (const StreamRecord* r : primitives_of(s)) kinds += r->name + "@" + r->value("x") + " ";
  // Solids come before sprites although sprites were pushed first, so the walk goes collection by
  // collection; the Rect given primitive_marker :solid is drawn as SOLID.
  EXPECT_EQ(kinds, "SOLID@9 SPRITE@1 SPRITE@5 BORDER@13 SOLID@0 LABEL@17 LINE@19 ");
}

}  // namespace
