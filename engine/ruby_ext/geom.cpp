// Rect geometry: tolerance overlap rule and the collision quadtree (geom.h).
#include "engine/ruby_ext/geom.h"

#include <cmath>

// Tests two anchored rects for overlap with a tolerance, and builds and searches a quadtree over a
// list of collision rects. Building takes a root box from the list's extent and sinks each rect
// into the deepest node whose box holds it whole, splitting nodes on the way. A counting sort then
// groups the entry indexes in items, so each node owns one contiguous range. Both searches start
// at the root and skip nodes whose box misses the query. They test each node's entries with
// geom_rects_touch, skipping the query's own ident, then recurse into the four children. The
// searches read the ranges that build fills, so build runs first on the same rects array.
bool geom_overlap_tolerance(const GeomExtractedRect& a, const GeomExtractedRect& b, float t) {
  // Anchors shift the lower-left corner back by that fraction of the size: x = 10, anchor_x = 0.5
  // and w = 4 give left 8.
  float left1 = a.x - a.anchor_x * a.w;
  float left2 = b.x - b.anchor_x * b.w;
  float bottom1 = a.y - a.anchor_y * a.h;
  float bottom2 = b.y - b.anchor_y * b.h;
  // Each test shrinks both rects by t per side, so they must overlap by at least 2t: with a from 0
  // to 10 and t = 1, b starting at 9 fails (10 > 9), b starting at 8 passes (9 > 9 is false).
  if (left2 + t > left1 + a.w - t) return false;
  if (left1 + t > left2 + b.w - t) return false;
  if (bottom2 + t > bottom1 + a.h - t) return false;
  if (bottom1 + t > bottom2 + b.h - t) return false;
  return true;
}

namespace {

// Inclusive on every side, so a rect lying exactly on a child's edge still fits in that child.
bool holds(const GeomQuadNode& c, const GeomRect& e) {
  return e.x >= c.x && e.x + e.w <= c.x + c.w && e.y >= c.y && e.y + e.h <= c.y + c.h;
}

// Strict comparisons, as in geom_rects_touch, so a query that only touches a node's edge still
// visits it.
bool outside(const GeomQuadNode& n, const GeomRect& r) {
  return r.x > n.x + n.w || n.x > r.x + r.w || r.y > n.y + n.h || n.y > r.y + r.h;
}

// Makes the four children of nodes[index] unless it is at the depth cap or
// its halves would be degenerate (not finite, or both below the least size).
bool split(GeomQuadTree* tree, int32_t index, int depth) {
  // Already split: the caller only descends into the existing children.
  if (tree->nodes[index].child >= 0) return true;
  if (depth >= kGeomQuadMaxDepth) return false;
  // Copied by value because the push_backs below may reallocate nodes, which would leave a
  // reference dangling.
  const GeomQuadNode n = tree->nodes[index];
  float hw = static_cast<float>(static_cast<double>(n.w) * 0.5);
  float hh = static_cast<float>(static_cast<double>(n.h) * 0.5);
  if (!std::isfinite(hw) || !std::isfinite(hh)) return false;
  // Splitting stops only when both halves are below the least size, so a long thin box still
  // divides.
  if (hw < kGeomQuadMinHalf && hh < kGeomQuadMinHalf) return false;
  float mx = static_cast<float>(static_cast<double>(n.x) + static_cast<double>(n.w) / 2);
  float my = static_cast<float>(static_cast<double>(n.y) + static_cast<double>(n.h) / 2);
  // The four children are appended together, so child c of a node sits at child + c.
  int32_t first = static_cast<int32_t>(tree->nodes.size());
  tree->nodes.push_back({n.x, n.y, hw, hh});
  tree->nodes.push_back({mx, n.y, hw, hh});
  tree->nodes.push_back({n.x, my, hw, hh});
  tree->nodes.push_back({mx, my, hw, hh});
  tree->nodes[index].child = first;
  return true;
}

// Returns the deepest node whose box holds e whole. A rect crossing a midline stays in the parent:
// with a root from 0 to 8, e from 3 to 5 stops at the root. The node is split before the children
// are tried, so children that take nothing can remain.
int32_t insert(GeomQuadTree* tree, const GeomRect& e) {
  int32_t index = 0;
  for (int depth = 0;; depth++) {
    if (!split(tree, index, depth)) return index;
    int32_t next = -1;
    for (int c = 0; c < 4; c++) {
      int32_t ci = tree->nodes[index].child + c;
      if (holds(tree->nodes[ci], e)) {
        next = ci;
        break;
      }
    }
    if (next < 0) return index;
    index = next;
  }
}

// The entry index is widened to int64_t so that -1 can mean none.
int64_t find_first(const GeomQuadTree& t, const GeomRect* rects, const GeomRect& r, int32_t index) {
  const GeomQuadNode& n = t.nodes[index];
  if (outside(n, r)) return -1;
  for (uint32_t k = n.first; k < n.first + n.count; k++) {
    const GeomRect& e = rects[t.items[k]];
    if (geom_rects_touch(e, r) && e.ident != r.ident) return t.items[k];
  }
  if (n.child < 0) return -1;
  for (int c = 0; c < 4; c++) {
    int64_t found = find_first(t, rects, r, n.child + c);
    if (found >= 0) return found;
  }
  return -1;
}

void collect(const GeomQuadTree& t, const GeomRect* rects, const GeomRect& r, int32_t index,
             std::vector<uint32_t>* out) {
  const GeomQuadNode& n = t.nodes[index];
  if (outside(n, r)) return;
  for (uint32_t k = n.first; k < n.first + n.count; k++) {
    const GeomRect& e = rects[t.items[k]];
    if (geom_rects_touch(e, r) && e.ident != r.ident) out->push_back(t.items[k]);
  }
  if (n.child < 0) return;
  for (int c = 0; c < 4; c++) collect(t, rects, r, n.child + c, out);
}

}  // namespace

void geom_quadtree_build(GeomQuadTree* tree, const GeomRect* rects, size_t n) {
  tree->nodes.clear();
  tree->items.clear();
  tree->node_of.clear();
  // With no rects the tree keeps no nodes, and both searches check for that.
  if (n == 0) return;
  float min_x = rects[0].x, min_y = rects[0].y;
  float max_r = rects[0].x + rects[0].w, max_t = rects[0].y + rects[0].h;
  for (size_t i = 1; i < n; i++) {
    const GeomRect& e = rects[i];
    if (e.x < min_x) min_x = e.x;
    if (e.y < min_y) min_y = e.y;
    if (e.x + e.w > max_r) max_r = e.x + e.w;
    if (e.y + e.h > max_t) max_t = e.y + e.h;
  }
  GeomQuadNode root;
  root.x = min_x;
  root.y = min_y;
  // The sum of magnitudes is never less than max_r - min_x, so the root covers every rect: min_x =
  // 2 and max_r = 10 give w = 12 for an extent of 8.
  root.w = static_cast<float>(std::fabs(static_cast<double>(min_x)) + std::fabs(static_cast<double>(max_r)));
  root.h = static_cast<float>(std::fabs(static_cast<double>(min_y)) + std::fabs(static_cast<double>(max_t)));
  tree->nodes.reserve(64);
  tree->nodes.push_back(root);
  tree->node_of.resize(n);
  for (size_t i = 0; i < n; i++) tree->node_of[i] = insert(tree, rects[i]);
  // Group the entries by node (a stable counting sort keeps insertion order).
  for (size_t i = 0; i < n; i++) tree->nodes[tree->node_of[i]].count++;
  // Prefix sums of the counts give each node its start; count is reset so the next loop can refill
  // it. With node_of = {0, 3, 0}, node 0 starts at 0 and node 3 at 2, and items becomes {0, 2, 1}.
  uint32_t offset = 0;
  for (GeomQuadNode& node : tree->nodes) {
    node.first = offset;
    offset += node.count;
    node.count = 0;
  }
  tree->items.resize(n);
  for (size_t i = 0; i < n; i++) {
    GeomQuadNode& node = tree->nodes[tree->node_of[i]];
    tree->items[node.first + node.count++] = static_cast<uint32_t>(i);
  }
}

int64_t geom_quadtree_find_first(const GeomQuadTree& tree, const GeomRect* rects, const GeomRect& r) {
  // An empty list built no root, so there is nothing to search.
  if (tree.nodes.empty()) return -1;
  return find_first(tree, rects, r, 0);
}

void geom_quadtree_collect(const GeomQuadTree& tree, const GeomRect* rects, const GeomRect& r,
                           std::vector<uint32_t>* out) {
  if (tree.nodes.empty()) return;
  collect(tree, rects, r, 0, out);
}

void geom_quadtree_free(GeomQuadTree* tree) {
  // Swapping with empty vectors gives up their capacity, which clear alone keeps.
  std::vector<GeomQuadNode>().swap(tree->nodes);
  std::vector<uint32_t>().swap(tree->items);
  std::vector<int32_t>().swap(tree->node_of);
}
