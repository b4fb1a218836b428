// QBK::Geometry natives: intersect_rect?, the linear and quad-tree searches,
// find_collisions and each_intersect_rect, their error texts and their
// behaviour when blocks, readers or mappings raise, break or change the lists.
#include <gtest/gtest.h>

#include "tests/support/ruby_ext_boot.h"

namespace {

// Prints each snippet's result and compares it to the expected text; a mismatch prints the snippet
// that produced it.
void run_table(RubyHarness& rb, const std::vector<RubyCase>& cases) {
  for (const RubyCase& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

// G is a short name for QBK::Geometry; Box reads rects from attribute readers and inspects as its
// name, so results print as a or b; r builds a Hash rect that is 10 by 10 unless a size is given.
constexpr const char* kPrelude = R"RB(
  G = QBK::Geometry
  class Box
    attr_reader :x, :y, :w, :h, :name
    def initialize(name, x, y, w, h); @name, @x, @y, @w, @h = name, x, y, w, h; end
    def inspect; @name.to_s; end
    def to_s; "Box(#{@name})"; end
  end
  def r(x, y, w = 10, h = 10); { x: x, y: y, w: w, h: h }; end
  nil
)RB";

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::unique_ptr<RubyHarness> boot() {
  auto rb = ruby_ext_boot();
  EXPECT_EQ(rb->eval(kPrelude), "nil");
  return rb;
}

}  // namespace

TEST(GeomIntersect, OverlapRuleAndReaders) {
  auto rb = boot();
  // r(0, 0) spans 0 to 10, so r(10, 0) only touches it. With no tolerance a touching edge does not
  // count; 0 makes it count. With -1 rects up to 1 apart meet: at 11 the shared length is 10 - 11
  // = -1, which is at least -2, but at 12.5 it is -2.5. A 2-wide overlap fails with tolerance 2
  // but passes with 0.9, and 'big' or nil raise nothing. The w of 2**40 is about 1.1e12, so it
  // reaches the rect at 10**12.
  run_table(*rb, {
      {"G.intersect_rect?(r(0, 0), r(10, 0))", "false"},
      {"G.intersect_rect?(r(0, 0), r(10, 0), 0)", "true"},
      {"G.intersect_rect?(r(0, 0), r(11, 0), -1)", "true"},
      {"G.intersect_rect?(r(0, 0), r(12.5, 0), -1)", "false"},
      {"G.intersect_rect?(r(0, 0), r(8, 0), 2)", "false"},
      {"G.intersect_rect?(r(0, 0), r(8, 0), 'big')", "true"},
      {"G.intersect_rect?(r(0, 0), r(8, 0), nil)", "true"},
      {"G.intersect_rect?(r(0, 0), r(8, 0), 0.9)", "true"},
      // anchors: x 10, w 10, anchor 0.5 spans 5..15
      {"a = r(10, 10).merge(anchor_x: 0.5, anchor_y: 0.5); "
       "[G.intersect_rect?(a, r(14, 14, 1, 1)), G.intersect_rect?(a, r(4, 10, 1, 1)), "
       "G.intersect_rect?(a, r(15.5, 10, 1, 1))]",
       "[true, false, false]"},
      {"a = r(10, 10).merge(anchor_x: 'half'); G.intersect_rect?(a, r(19, 10, 1, 1))", "true"},
      // Arrays, objects, the instance form, Integer and Float values
      {"G.intersect_rect?([0, 0, 10, 10], [5, 5, 10, 10])", "true"},
      {"[G.intersect_rect?([0, 0, 10, 10], [5.0, 5, 1]), G.intersect_rect?([0, 0, 10, 10], [20.0, 5, 1])]", "[true, false]"},
      {"G.intersect_rect?(Box.new(:a, 0, 0, 10, 10), [5, 5, 1, 1])", "true"},
      {"r(0, 0).intersect_rect?(r(5, 5))", "true"},
      {"r(0, 0).intersect_rect?(r(10, 0), 0)", "true"},
      {"G.intersect_rect?({x: 0, y: 0, w: 2**40, h: 10}, r(10**12, 0))", "true"},
      {"G.intersect_rect?(r(0, 0), Object.new)", "NoMethodError: undefined method 'x'"},
  });
}

TEST(GeomIntersect, InvalidRectsRaiseTheExplainedError) {
  auto rb = boot();
  // The full message for a rect that is not valid: both arguments are inspected under their own
  // headings, followed by a note on what a rect must provide.
  EXPECT_EQ(rb->eval("G.intersect_rect?([], r(0, 0))"),
            "ArgumentError: * ERROR: ~Geometry::intersect_rect?~\nI was given arguments that look invalid.\n"
            "** rect_one:\n[]\n** rect_two:\n{:x=>0, :y=>0, :w=>10, :h=>10}\n** NOTE:\n~intersect_rect?~ must be "
            "given two objects that ~respond_to?~ ~:x~, ~:y~, ~:w~, and ~:h~ all of which must return "
            "~Numeric~ values.");
  run_table(*rb, {
      {"begin; G.intersect_rect?([[0, 0, 10, 10]], r(0, 0)); rescue => e; e.message.lines[0]; end",
       "\"* ERROR: ~Geometry::intersect_rect?~\\n\""},
      {"begin; G.intersect_rect?({x: 0, y: 0, h: 1}, r(0, 0)); rescue => e; e.class; end", "ArgumentError"},
      {"begin; G.intersect_rect?(r(0, 0), {x: '1', y: 0, w: 1, h: 1}); rescue => e; e.message.lines[5]; end",
       "\"{:x=>\\\"1\\\", :y=>0, :w=>1, :h=>1}\\n\""},
      // game text full of format directives, and a very long to_s, embed as they stand
      {"begin; G.intersect_rect?({x: '%s%n%d', w: 1}, r(0, 0)); rescue => e; e.message.lines[3]; end",
       "\"{:x=>\\\"%s%n%d\\\", :w=>1}\\n\""},
      {"begin; G.intersect_rect?({x: 'q' * 100_000}, r(0, 0)); rescue => e; e.message.size > 100_000; end",
       "true"},
  });
}

TEST(GeomFind, LinearSearches) {
  auto rb = boot();
  // find_intersect_rect can return the query object itself, while find_all_intersect_rect leaves
  // out the identical object but keeps a duplicate listed twice. nil entries are skipped, and a
  // single rect in place of a list is searched as a one-element list. An invalid query with an
  // empty list raises nothing, but with a non-empty list it does. With using:, the mapped value is
  // tested and the unmapped element is returned; a mapped value that is not a rect gives nil here.
  run_table(*rb, {
      {"a = r(0, 0); b = r(5, 5); G.find_intersect_rect(a, [a, b]).equal?(a)", "true"},
      {"a = r(0, 0); b = r(5, 5); G.find_all_intersect_rect(a, [a, b, r(50, 50), b]).map { |e| e.equal?(b) }", "[true, true]"},
      {"G.find_intersect_rect(r(0, 0), [nil, r(50, 0), nil, r(3, 3)])", "{:x=>3, :y=>3, :w=>10, :h=>10}"},
      {"G.find_intersect_rect(r(0, 0), [r(50, 0)])", "nil"},
      {"G.find_intersect_rect(r(0, 0), r(3, 3))", "{:x=>3, :y=>3, :w=>10, :h=>10}"},
      {"G.find_all_intersect_rect(r(0, 0), r(3, 3))", "[{:x=>3, :y=>3, :w=>10, :h=>10}]"},
      {"[G.find_intersect_rect({}, []), G.find_all_intersect_rect({}, [])]", "[nil, []]"},
      {"[G.find_intersect_rect(nil, [r(0, 0)]), G.find_all_intersect_rect(nil, [r(0, 0)]), "
       "G.find_all_intersect_rect(r(0, 0), nil), G.find_intersect_rect(r(0, 0), nil)]",
       "[nil, [], [], nil]"},
      // using: a Symbol or a callable maps each value; the unmapped element is returned
      {"e = {box: [0, 0, 5, 5]}; G.find_intersect_rect({box: [1, 1, 1, 1]}, [{box: [20, 0, 1, 1]}, e], using: :box).equal?(e)", "true"},
      {"G.find_all_intersect_rect(Box.new(:q, 0, 0, 5, 5), [Box.new(:a, 1, 1, 1, 1), Box.new(:b, 9, 9, 1, 1)], "
       "using: ->(b) { [b.x, b.y, b.w, b.h] })",
       "[a]"},
      {"G.find_intersect_rect(r(0, 0), [{box: 1}], using: :box).class", "NilClass"},
      {"G.find_intersect_rect(r(0, 0), [{}], using: ->(e) { nil })", "nil"},
      {"begin; G.find_intersect_rect({}, [r(0, 0)]); rescue => e; e.message.lines[0]; end",
       "\"* ERROR: ~Geometry::intersect_rect?~ invoked via ~Geometry::find_intersect_rect~\\n\""},
  });
  // An Array entry that is not a rect is reported under the search's own name, together with its
  // index in the list.
  EXPECT_EQ(rb->eval("G.find_intersect_rect(r(0, 0), [r(50, 0), []])"),
            "ArgumentError: * ERROR: ~Geometry::find_intersect_rect~\nI was given arguments that look invalid.\n"
            "** rect:\n{:x=>0, :y=>0, :w=>10, :h=>10}\n** rects at index [1] is invalid:\n[]\n** NOTE:\n"
            "~find_intersect_rect~ must be given a rect and a list of rects. The list of rects must be "
            "flattened/cannot be a jagged array.\n");
  run_table(*rb, {
      {"begin; G.find_all_intersect_rect(r(0, 0), [r(1, 1), [[1, 2, 3, 4]]]); rescue => e; e.message.lines[0..4].join; end",
       "\"* ERROR: ~Geometry::find_all_intersect_rect~\\nI was given arguments that look invalid.\\n** rect:\\n"
       "{:x=>0, :y=>0, :w=>10, :h=>10}\\n** rects at index [1] is invalid:\\n\""},
      {"begin; G.find_all_intersect_rect(r(0, 0), [{x: 1}]); rescue => e; e.message.lines[0]; end",
       "\"* ERROR: ~Geometry::intersect_rect?~ invoked via ~Geometry::find_all_intersect_rect~\\n\""},
      {"begin; G.find_intersect_rect(r(0, 0), [{x: 1}]); rescue => e; e.message.lines[0]; end",
       "\"* ERROR: ~Geometry::intersect_rect?~ invoked via ~Geometry::find_intersect_rect~\\n\""},
      {"G.find_intersect_rect(r(0, 0), [r(1, 1)], using: ->(e) { raise 'map' })", "RuntimeError: map"},
  });
}

TEST(GeomFind, ListChangedDuringTheScan) {
  auto rb = boot();
  // Clearing the list during the second mapping leaves only the first match. When each mapping
  // pops one element, indices 0 to 9 are read before the index meets the shrinking length; of r(0,
  // 0) to r(9, 9), only the five with i below 5 overlap the 5-by-5 query.
  run_table(*rb, {
      {"list = [r(0, 0), r(1, 1), r(2, 2)]; n = 0; G.find_all_intersect_rect(r(0, 0, 5, 5), list, using: ->(e) { n += 1; list.clear if n == 2; GC.start; e })",
       "[{:x=>0, :y=>0, :w=>10, :h=>10}]"},
      {"list = Array.new(20) { |i| r(i, i) }; G.find_all_intersect_rect(r(0, 0, 5, 5), list, "
       "using: ->(e) { list.pop; GC.start; e }).size",
       "5"},
  });
}

TEST(GeomQuadTree, RubyTreeSearches) {
  auto rb = boot();
  // Builds a tree from 60 rects whose positions are the index times 37 and times 53, taken mod
  // 200, so they spread over a 200 by 200 area.
  ASSERT_EQ(rb->eval("$rects = (0...60).map { |i| r((i * 37) % 200, (i * 53) % 200, 5 + i % 7, 5 + i % 5) }; "
                     "$tree = G.quadtree_create($rects); nil"),
            "nil");
  // Both the quadtree and quad_tree spellings are accepted. As in the linear search, find can
  // return the query rect itself while find_all leaves it out. A root whose bounding box misses
  // the rect is not read further, so its malformed children raise nothing. A child that is not a
  // Hash raises TypeError, and a tree that contains itself stops at the 128-level limit with an
  // ArgumentError.
  run_table(*rb, {
      {"$tree[:top_left].class", "Hash"},
      {"G.quad_tree_create([]).keys", "[:bounding_box, :rects, :top_left, :top_right, :bottom_left, :bottom_right]"},
      // every search rect: the tree gives the same set as the linear search
      {"(0..20).all? { |i| q = r(i * 9, i * 7, 12, 12); "
       "G.find_all_intersect_rect_quad_tree(q, $tree).sort_by(&:object_id) == "
       "G.find_all_intersect_rect(q, $rects).sort_by(&:object_id) }",
       "true"},
      {"(0..20).all? { |i| q = r(i * 9, i * 7, 12, 12); f = G.find_intersect_rect_quadtree(q, $tree); "
       "f.nil? ? G.find_all_intersect_rect(q, $rects).empty? : G.intersect_rect?(q, f) }",
       "true"},
      {"G.find_intersect_rect_quad_tree($rects[3], $tree).equal?($rects[3])", "true"},
      {"G.find_all_intersect_rect_quadtree($rects[3], $tree).include?($rects[3])", "false"},
      {"G.find_all_intersect_rect_quad_tree(r(500, 500), $tree)", "[]"},
      // a root that misses the rect is not searched further
      {"t = {bounding_box: r(0, 0), rects: [[]], top_left: 5}; "
       "[G.find_intersect_rect_quad_tree(r(50, 50), t), G.find_all_intersect_rect_quad_tree(r(50, 50), t)]",
       "[nil, []]"},
      {"[G.find_intersect_rect_quad_tree(nil, $tree), G.find_all_intersect_rect_quad_tree(r(0, 0), nil)]", "[nil, []]"},
      {"G.find_intersect_rect_quad_tree(r(0, 0), {bounding_box: r(0, 0), rects: nil})", "nil"},
      // malformed trees
      {"G.find_intersect_rect_quad_tree(r(0, 0), [1, 2])",
       "TypeError: ~Geometry::find_intersect_rect_quad_tree~ expects quad tree nodes to be Hashes, but received [1, 2]."},
      {"G.find_all_intersect_rect_quad_tree(r(0, 0), {bounding_box: r(0, 0), top_right: 'node'})",
       "TypeError: ~Geometry::find_all_intersect_rect_quad_tree~ expects quad tree nodes to be Hashes, but received node."},
      {"t = {bounding_box: r(0, 0)}; t[:top_left] = t; G.find_all_intersect_rect_quad_tree(r(0, 0), t)",
       "ArgumentError: ~Geometry::find_all_intersect_rect_quad_tree~ was given a quad tree deeper than 128 levels."},
      {"t = {bounding_box: r(0, 0)}; t[:bottom_right] = t; G.find_intersect_rect_quad_tree(r(0, 0), t)",
       "ArgumentError: ~Geometry::find_intersect_rect_quad_tree~ was given a quad tree deeper than 128 levels."},
  });
}

TEST(GeomCollisions, FindCollisions) {
  auto rb = boot();
  // Each colliding element maps to one partner, and touching counts here. One object listed twice
  // does not collide with itself, so the result is {}. Equal Hashes become one key. For the
  // infinite rects: the rect at x -inf with width inf ends at -inf + inf, which is NaN, so nothing
  // on x rules it out and it meets r(0, 0); the rect at +inf meets nothing, which leaves 2 keys.
  run_table(*rb, {
      {"a = Box.new(:a, 0, 0, 10, 10); b = Box.new(:b, 8, 0, 5, 5); c = Box.new(:c, -3, 0, 5, 5); "
       "h = G.find_collisions([a, b, c]); [h[b], h[c], [b, c].include?(h[a]), h.size]",
       "[a, a, true, 3]"},
      {"a = r(0, 0); b = r(10, 0); G.find_collisions([a, b]).size", "2"},  // touching collides
      {"a = r(0, 0); G.find_collisions([a, a])", "{}"},
      {"a = {x: nil, y: 0, w: 5, h: 5, anchor_x: 10}; b = r(4, 0); G.find_collisions([a, b])[b].equal?(a)", "true"},
      {"[G.find_collisions([]), G.find_collisions(nil)]", "[{}, {}]"},
      {"G.find_collisions([r(0, 0), Object.new])", "NoMethodError: undefined method 'x'"},
      // points on box corners, zero-size and infinite rects end their insertion
      {"pts = Array.new(50) { |i| Box.new(i, 0, 0, 0, 0) }; G.find_collisions(pts).size", "50"},
      {"pts = Array.new(50) { {x: 0, y: 0, w: 0, h: 0} }; G.find_collisions(pts).size", "1"},  // equal Hashes are one key
      {"G.find_collisions([Box.new(:a, 0, 0, 0, 0), Box.new(:b, 0, 0, 0, 0), Box.new(:c, 100, 100, 0, 0)])", "{a=>b, b=>a}"},
      {"inf = 1.0 / 0; G.find_collisions([r(0, 0), {x: inf, y: inf, w: 1, h: 1}, {x: -inf, y: 0, w: inf, h: 1}]).size",
       "2"},
      {"nan = 0.0 / 0; G.find_collisions([r(0, 0), {x: nan, y: 0, w: 1, h: 1}]).size", "2"},
  });
}

TEST(GeomCollisions, EachIntersectRect) {
  auto rb = boot();
  // The block gets each pair of distinct objects that meet, first-list element first, and a single
  // rect is accepted as the second list. The block is required even when both lists are empty.
  // With an empty first list the second list is never read. A break value becomes the result, and
  // errors from the block or from the mapping reach the caller.
  run_table(*rb, {
      {"a = r(0, 0); b = r(5, 5); c = r(50, 50); s = []; "
       "[G.each_intersect_rect([a, c], [a, b, c]) { |x, y| s << [x.x, y.x] }, s]",
       "[nil, [[0, 5]]]"},
      {"a = r(0, 0); b = r(5, 5); s = []; G.each_intersect_rect([b, b], a) { |x, y| s << y.x }; s", "[0, 0]"},
      {"s = []; G.each_intersect_rect([{box: [0, 0, 5, 5]}], [{box: [5, 5, 1, 1]}], using: :box) { |x, y| s << y }; s",
       "[{:box=>[5, 5, 1, 1]}]"},
      {"G.each_intersect_rect([], [])", "ArgumentError: * ERROR: ~Geometry::each_intersect_rect~\nThis function "
                                        "requires an implicit block to be provided (the block is invoked for each "
                                        "intersection found)."},
      {"G.each_intersect_rect([], [Object.new]) { raise 'no' }", "nil"},
      {"G.each_intersect_rect([r(0, 0)], [r(1, 1), r(2, 2)]) { |a, b| break b.x * 100 }", "100"},
      {"G.each_intersect_rect([r(0, 0)], [r(1, 1)]) { raise 'boom' }", "RuntimeError: boom"},
      {"G.each_intersect_rect([r(0, 0)], [r(1, 1)], using: ->(e) { raise 'map' }) { }", "RuntimeError: map"},
      {"G.find_collisions([r(0, 0), Box.new(:x, 'a', nil, [], 1)]).size", "2"},
  });
}

TEST(GeomCollisions, ListsChangedOrCollectedDuringTheCall) {
  auto rb = boot();
  // One and two are separate objects, so every r(i, 0) and r(j, 0) with |i - j| at most 10 meet,
  // touching edges included: 30 + 2 × (29 + … + 20) = 520. The pass runs to the end over the lists
  // taken at the start, even though the block empties them. In the mapping row, each mapping pops
  // one element, so only indices 0 to 4 are read, and all five meet r(0, 0).
  run_table(*rb, {
      // the block empties both lists and runs the collector: every yielded value is still alive
      {"one = Array.new(30) { |i| r(i, 0) }; two = Array.new(30) { |i| r(i, 0) }; n = 0; "
       "G.each_intersect_rect(one, two) { |a, b| one.clear; two.clear; GC.start; n += 1 if a.x.is_a?(Integer) && b.x.is_a?(Integer) }; n",
       "520"},
      // a mapping that shortens the list ends the read at the current end
      {"l = Array.new(10) { |i| r(i, 0) }; s = 0; G.each_intersect_rect(l, [r(0, 0)], using: ->(e) { l.pop; e }) { s += 1 }; s",
       "5"},
      // readers that grow the list are not visited past the length taken at the start
      {"class Grow; attr_reader :x, :y, :w, :h; def initialize(l); @l = l; @x = @y = 0; @w = @h = 1; end; "
       "def x; @l << Grow.new(@l) if @l.size < 100; @x; end; end; l = []; l << Grow.new(l); l << Grow.new(l); "
       "[G.find_collisions(l).size, l.size]",
       "[2, 4]"},
  });
}
