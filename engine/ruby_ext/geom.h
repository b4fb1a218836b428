// Rect geometry for the QBK::Geometry natives: the tolerance overlap rule of
// intersect_rect? and the per-call collision quadtree of find_collisions and
// each_intersect_rect. Plain float32 arithmetic; nothing here knows Ruby.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A rect as intersect_rect? reads it (anchors shift it by a fraction of its size).
struct GeomExtractedRect {
  float x = 0, y = 0, w = 0, h = 0, anchor_x = 0, anchor_y = 0;
};

// The tolerance overlap rule: strict comparisons, so with a positive
// tolerance rects sharing only an edge do not overlap; a NaN on an axis
// excludes nothing on that axis.
bool geom_overlap_tolerance(const GeomExtractedRect& a, const GeomExtractedRect& b, float tolerance);

// One entry of a collision list. `ident` identifies the object the rect was
// read from: two entries with the same ident never collide with each other.
struct GeomRect {
  float x = 0, y = 0, w = 0, h = 0;
  uint64_t ident = 0;
};

// The collision overlap rule: no tolerance, touching counts.
inline bool geom_rects_touch(const GeomRect& e, const GeomRect& r) {
  return !(e.x > r.x + r.w || r.x > e.x + e.w || e.y > r.y + r.h || r.y > e.y + e.h);
}

// One quadtree node: box (x, y lower left; y grows upwards), the index of
// its first child (the four are stored together: lower left, lower right,
// upper left, upper right) or -1, and its range of entries in `items`.
struct GeomQuadNode {
  float x = 0, y = 0, w = 0, h = 0;
  int32_t child = -1;
  uint32_t first = 0, count = 0;
};

struct GeomQuadTree {
  std::vector<GeomQuadNode> nodes;  // nodes[0] is the root
  std::vector<uint32_t> items;      // entry indexes, grouped by node, insertion order kept
  std::vector<int32_t> node_of;     // scratch: the node each entry sank to
};

// Nodes are split no deeper than this, and not below kGeomQuadMinHalf, so
// insertion ends for points on box corners, zero-size and infinite rects.
constexpr int kGeomQuadMaxDepth = 16;
constexpr float kGeomQuadMinHalf = 1.0e-3f;

// Builds the tree over rects[0..n). An empty list gives a tree with no nodes.
void geom_quadtree_build(GeomQuadTree* tree, const GeomRect* rects, size_t n);
// The first stored entry (depth first, node entries before children) that
// touches r and has another ident; -1 when none.
int64_t geom_quadtree_find_first(const GeomQuadTree& tree, const GeomRect* rects, const GeomRect& r);
// Appends every stored entry that touches r and has another ident, in the
// same search order.
void geom_quadtree_collect(const GeomQuadTree& tree, const GeomRect* rects, const GeomRect& r,
                           std::vector<uint32_t>* out);
// Releases the tree's memory.
void geom_quadtree_free(GeomQuadTree* tree);
