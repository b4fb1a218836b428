// The geometry rules against brute force on fixed-seed random rect sets that
// include duplicates, touching pairs, zero-size points and negative
// coordinates: the tolerance overlap rule, the quadtree queries, and the Ruby
// natives find_collisions / each_intersect_rect / find_all_intersect_rect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/ruby_ext/geom.h"
#include "tests/support/ruby_ext_boot.h"

namespace {

// Integer-grid rects: shared edges are common, sizes 0 (points) happen, and a
// few entries repeat an earlier ident (the same object listed twice).
std::vector<GeomRect> random_rects(uint32_t seed, int n, int span) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pos(-span, span), size(0, 12), pick(0, 9);
  std::vector<GeomRect> out;
  for (int i = 0; i < n; i++) {
    if (i > 0 && pick(gen) == 0) {
      out.push_back(out[std::uniform_int_distribution<int>(0, i - 1)(gen)]);  // duplicate object
      continue;
    }
    GeomRect r;
    r.x = static_cast<float>(pos(gen));
    r.y = static_cast<float>(pos(gen));
    bool point = pick(gen) == 1;
    r.w = point ? 0.0f : static_cast<float>(size(gen));
    r.h = point ? 0.0f : static_cast<float>(size(gen));
    r.ident = static_cast<uint64_t>(i) + 1;
    out.push_back(r);
  }
  return out;
}

// The collision rule written out on its own, in double: on each axis the two
// closed intervals [lo, lo + size] touch when each starts no later than the
// other ends; an end that is not a number rules nothing out.
bool oracle_axis_touches(double lo1, double size1, double lo2, double size2) {
  const double hi1 = lo1 + size1, hi2 = lo2 + size2;
  const bool starts_before_end_1 = std::isnan(lo2) || std::isnan(hi1) || lo2 <= hi1;
  const bool starts_before_end_2 = std::isnan(lo1) || std::isnan(hi2) || lo1 <= hi2;
  return starts_before_end_1 && starts_before_end_2;
}

bool oracle_touches(const GeomRect& a, const GeomRect& b) {
  return oracle_axis_touches(a.x, a.w, b.x, b.w) && oracle_axis_touches(a.y, a.h, b.y, b.h);
}

std::vector<uint32_t> brute_hits(const std::vector<GeomRect>& rects, const GeomRect& q) {
  std::vector<uint32_t> hits;
  for (uint32_t j = 0; j < rects.size(); j++) {
    if (rects[j].ident != q.ident && oracle_touches(rects[j], q)) hits.push_back(j);
  }
  return hits;
}

}  // namespace

TEST(GeomOracle, ToleranceRuleMatchesExactArithmetic) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pos(-40, 40), size(0, 20), anchor(0, 2);
  const float tolerances[] = {0.1f, 0.0f, -1.0f, 2.0f, 0.5f};
  int overlaps = 0;
  for (int i = 0; i < 20000; i++) {
    GeomExtractedRect a{float(pos(gen)), float(pos(gen)), float(size(gen)), float(size(gen)),
                        anchor(gen) * 0.5f, anchor(gen) * 0.5f};
    GeomExtractedRect b{float(pos(gen)), float(pos(gen)), float(size(gen)), float(size(gen)),
                        anchor(gen) * 0.5f, anchor(gen) * 0.5f};
    float t = tolerances[i % 5];
    // Intervals in double: each axis overlaps when the shared length exceeds
    // 2t, or equals it for t = 0 (and the comparisons are strict).
    auto axis = [&](double p1, double l1, double p2, double l2) {
      return !(p2 + t > p1 + l1 - t) && !(p1 + t > p2 + l2 - t);
    };
    bool expect = axis(a.x - double(a.anchor_x) * a.w, a.w, b.x - double(b.anchor_x) * b.w, b.w) &&
                  axis(a.y - double(a.anchor_y) * a.h, a.h, b.y - double(b.anchor_y) * b.h, b.h);
    ASSERT_EQ(geom_overlap_tolerance(a, b, t), expect) << i;
    overlaps += expect;
  }
  EXPECT_GT(overlaps, 500);  // the sets exercise both outcomes
}

TEST(GeomOracle, QuadtreeQueriesMatchBruteForce) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    for (int n : {1, 2, 17, 300, 2000}) {
      std::vector<GeomRect> rects = random_rects(seed * 1000 + n, n, seed % 2 ? 60 : 400);
      GeomQuadTree tree;
      geom_quadtree_build(&tree, rects.data(), rects.size());
      std::vector<uint32_t> got;
      for (const GeomRect& q : rects) {
        std::vector<uint32_t> expect = brute_hits(rects, q);
        int64_t first = geom_quadtree_find_first(tree, rects.data(), q);
        if (expect.empty()) {
          ASSERT_EQ(first, -1);
        } else {
          ASSERT_TRUE(std::find(expect.begin(), expect.end(), uint32_t(first)) != expect.end());
        }
        got.clear();
        geom_quadtree_collect(tree, rects.data(), q, &got);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, expect) << "seed " << seed << " n " << n;
      }
      geom_quadtree_free(&tree);
    }
  }
}

TEST(GeomOracle, DegenerateRectsEndInsertion) {
  const float inf = INFINITY;
  const float nan = NAN;
  std::vector<GeomRect> rects = {
      {0, 0, 0, 0, 1}, {0, 0, 0, 0, 2}, {-5, -5, 0, 0, 3}, {-5, -5, 0, 0, 4},
      {inf, inf, 1, 1, 5}, {-inf, 0, inf, 1, 6}, {nan, 0, 1, 1, 7}, {3, 3, -2, -2, 8},
  };
  for (int i = 0; i < 200; i++) rects.push_back({0, 0, 0, 0, uint64_t(100 + i)});
  GeomQuadTree tree;
  geom_quadtree_build(&tree, rects.data(), rects.size());
  // depth cap: at most one split per level on each insertion path
  EXPECT_LE(tree.nodes.size(), size_t(1 + 4 * kGeomQuadMaxDepth * rects.size()));
  std::vector<uint32_t> got;
  geom_quadtree_collect(tree, rects.data(), rects[0], &got);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, brute_hits(rects, rects[0]));
}

TEST(GeomOracle, RubyNativesMatchBruteForce) {
  auto rb = ruby_ext_boot();
  // A deterministic generator and Ruby-side brute force over Box objects
  // (identity keys) and Hash rects.
  ASSERT_EQ(rb->eval(R"RB(
    class Box
      attr_reader :x, :y, :w, :h
      def initialize(x, y, w, h); @x, @y, @w, @h = x, y, w, h; end
    end
    $seed = 12345
    def rnd(n); $seed = ($seed * 1103515245 + 12345) % 2147483648; ($seed >> 8) % n; end
    def make(n, span, hashes)
      list = []
      n.times do |i|
        if i > 0 && rnd(10) == 0
          list << list[rnd(i)]
        else
          w = rnd(10) == 1 ? 0 : rnd(13)
          h = w == 0 ? 0 : rnd(13)
          x = rnd(2 * span + 1) - span
          y = rnd(2 * span + 1) - span
          list << (hashes ? { x: x, y: y, w: w, h: h } : Box.new(x, y, w, h))
        end
      end
      list
    end
    def touch?(a, b)
      !(a.x > b.x + b.w || b.x > a.x + a.w || a.y > b.y + b.h || b.y > a.y + a.h)
    end
    def check_collisions(list)
      got = QBK::Geometry.find_collisions(list)
      list.each do |a|
        partners = list.select { |b| !b.equal?(a) && touch?(a, b) }
        if partners.empty?
          return "#{a.inspect} has no partner but got #{got[a].inspect}" if got.key?(a)
        else
          return "#{a.inspect} missing" unless got.key?(a)
          return "#{a.inspect} wrong partner" unless partners.any? { |b| b.equal?(got[a]) }
        end
      end
      :ok
    end
    def check_pairs(one, two)
      got = []
      QBK::Geometry.each_intersect_rect(one, two) { |a, b| got << [a.object_id, b.object_id] }
      want = []
      one.each { |a| two.each { |b| want << [a.object_id, b.object_id] if !a.equal?(b) && touch?(a, b) } }
      got.sort == want.sort ? :ok : "pairs differ: #{got.size} vs #{want.size}"
    end
    def check_find_all(list)
      list.each_with_index do |q, i|
        got = QBK::Geometry.find_all_intersect_rect(q, list)
        want = list.select { |b| !b.equal?(q) && QBK::Geometry.intersect_rect?(q, b) }
        return "find_all differs at #{i}" unless got.map(&:object_id) == want.map(&:object_id)
        first = QBK::Geometry.find_intersect_rect(q, list)
        want_first = list.find { |b| QBK::Geometry.intersect_rect?(q, b) }
        return "find differs at #{i}" unless first.equal?(want_first)
      end
      :ok
    end
    nil
  )RB"),
            "nil");
  for (const char* span : {"30", "200"}) {
    std::string s(span);
    EXPECT_EQ(rb->eval("check_collisions(make(250, " + s + ", false))"), ":ok") << span;
    EXPECT_EQ(rb->eval("l = make(150, " + s + ", false); check_pairs(l, l + make(100, " + s + ", false))"), ":ok");
    EXPECT_EQ(rb->eval("check_pairs(make(120, " + s + ", true), make(120, " + s + ", true))"), ":ok");
    EXPECT_EQ(rb->eval("check_find_all(make(120, " + s + ", true))"), ":ok");
  }
}
