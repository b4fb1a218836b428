# Rect geometry: the QBK::Geometry module (the engine adds its rect search
# natives to it at boot), the quad tree builder its tree searches walk, and
# the readers that let a numeric Array [x, y, w, h] stand for a rect.
module QBK
  module Geometry
    # Leaves hold at most this many rects before they are split.
    QUADTREE_LEAF_SIZE = 4
    # A tree is never deeper than this.
    QUADTREE_MAX_DEPTH = 8

    # Builds a quad tree out of Hash nodes:
    #   { bounding_box: {x:, y:, w:, h:}, rects: [...],
    #     top_left:, top_right:, bottom_left:, bottom_right: (nodes or nil) }
    # A rect stays at the deepest node whose quadrant holds it whole.
    def quadtree_create(rects, bounding_box = nil)
      items = []
      rects.each { |r| items << [r, Geometry.quadtree_rect_box(r)] unless r.nil? }
      bounding_box ||= Geometry.quadtree_union(items)
      Geometry.quadtree_node(bounding_box, items, 0)
    end

    def self.quadtree_number(v)
      v.is_a?(Numeric) ? v : 0
    end

    # [left, bottom, w, h] of a rect, anchors applied.
    def self.quadtree_rect_box(r)
      if r.is_a?(Hash)
        x, y, w, h = r[:x], r[:y], r[:w], r[:h]
        ax, ay = r[:anchor_x], r[:anchor_y]
      else
        x, y, w, h = r.x, r.y, r.w, r.h
        ax = r.respond_to?(:anchor_x) ? r.anchor_x : 0
        ay = r.respond_to?(:anchor_y) ? r.anchor_y : 0
      end
      w = quadtree_number(w)
      h = quadtree_number(h)
      [quadtree_number(x) - quadtree_number(ax) * w, quadtree_number(y) - quadtree_number(ay) * h, w, h]
    end

    def self.quadtree_union(items)
      return { x: 0, y: 0, w: 0, h: 0 } if items.empty?
      l, b, w, h = items[0][1]
      r = l + w
      t = b + h
      items.each do |(_, box)|
        l = box[0] if box[0] < l
        b = box[1] if box[1] < b
        r = box[0] + box[2] if box[0] + box[2] > r
        t = box[1] + box[3] if box[1] + box[3] > t
      end
      { x: l, y: b, w: r - l, h: t - b }
    end

    def self.quadtree_holds?(q, box)
      box[0] >= q[:x] && box[0] + box[2] <= q[:x] + q[:w] &&
        box[1] >= q[:y] && box[1] + box[3] <= q[:y] + q[:h]
    end

    def self.quadtree_node(box, items, depth)
      node = { bounding_box: box, rects: [],
               top_left: nil, top_right: nil, bottom_left: nil, bottom_right: nil }
      if items.length <= QUADTREE_LEAF_SIZE || depth >= QUADTREE_MAX_DEPTH
        items.each { |(r, _)| node[:rects] << r }
        return node
      end
      hw = box[:w] / 2.0
      hh = box[:h] / 2.0
      quads = {
        bottom_left: { x: box[:x], y: box[:y], w: hw, h: hh },
        bottom_right: { x: box[:x] + hw, y: box[:y], w: hw, h: hh },
        top_left: { x: box[:x], y: box[:y] + hh, w: hw, h: hh },
        top_right: { x: box[:x] + hw, y: box[:y] + hh, w: hw, h: hh },
      }
      buckets = {}
      items.each do |item|
        key = quads.keys.find { |k| quadtree_holds?(quads[k], item[1]) }
        if key
          (buckets[key] ||= []) << item
        else
          node[:rects] << item[0]
        end
      end
      buckets.each { |key, list| node[key] = quadtree_node(quads[key], list, depth + 1) }
      node
    end

    alias quad_tree_create quadtree_create
    alias create_quad_tree quadtree_create
    alias create_quadtree quadtree_create
    module_function :quadtree_create, :quad_tree_create, :create_quad_tree, :create_quadtree
  end
end

# A numeric Array [x, y, w, h] reads as a rect; a missing w or h reads 0.
class Array
  def x
    self[0]
  end

  def y
    self[1]
  end

  def w
    self[2] || 0
  end

  def h
    self[3] || 0
  end
end

class Hash
  include QBK::Geometry
end
