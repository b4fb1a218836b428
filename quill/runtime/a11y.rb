# Accessibility: at the end of a simulation step the entries of
# args.outputs.a11y go to the renderer as accessibility nodes (one
# draw_a11ys command), on every 30th step and in any step in which one of
# them is a notification.
module QBK
  class Runtime
    module A11y
      A11Y_EVERY = 30

      def a11y_tick_qbk_engine_after
        global = Kernel.global_tick_count
        due = global.is_a?(Integer) && global % A11Y_EVERY == 0
        # Between the steps that are due only a notification sends: without
        # entries there is none.
        return nil if !due && !__a11y_entries__
        nodes = __a11y_nodes__
        notify = nodes.any? { |node| node[:a11y_trait] == "notification" }
        return nil unless due || notify
        # An empty list is sent once, after the last entry went away.
        return nil if nodes.empty? && !@a11y_nodes_sent
        @a11y_nodes_sent = !nodes.empty?
        @ffi_draw.draw_a11ys(nodes)
        nil
      rescue Exception => e
        log_error("* Accessibility entries could not be sent: #{e.class}: #{e.message}")
        nil
      end

      # The game's entries, or nil when there are none.
      def __a11y_entries__
        outputs = @args.outputs
        entries = outputs.respond_to?(:a11y) ? outputs.a11y : nil
        entries.is_a?(Hash) && !entries.empty? ? entries : nil
      end

      # The entries as node Hashes in reading order (top to bottom, then
      # left to right), positions in window points with y from the top.
      def __a11y_nodes__
        entries = __a11y_entries__
        return [] unless entries
        nodes = []
        entries.each do |id, entry|
          node = __a11y_node__(id, entry)
          nodes << [node, nodes.length] if node
        end
        nodes.sort_by { |(node, index)| [node[:y], node[:x], index] }.map { |(node, _)| node }
      end

      def __a11y_node__(id, entry)
        return nil unless entry.is_a?(Hash)
        trait = entry[:a11y_trait]
        trait = trait.nil? ? nil : trait.to_s
        text = entry[:a11y_text].to_s.tr("\n", " ")
        text += " . Button." if trait == "button"
        target = entry[:a11y_notification_target]
        x, y, w, h = __a11y_rect__(entry)
        { a11y_id: id.to_s, a11y_text: text, a11y_trait: trait,
          a11y_notification_target: target.is_a?(String) ? target : (target.nil? ? nil : target.to_s),
          x: x, y: y, w: w, h: h }
      end

      # A rect of the grid (origin and y upwards) in window points: the
      # canvas fits the window and is centred in it, y counts from the top.
      def __a11y_rect__(entry)
        x, y, w, h = [:x, :y, :w, :h].map do |key|
          v = entry[key]
          v.is_a?(Numeric) && (!v.is_a?(Float) || v.finite?) ? v.to_f : 0.0
        end
        grid = @args.grid
        gw = grid.w.to_f
        gh = grid.h.to_f
        ww = grid.window_width.is_a?(Numeric) ? grid.window_width.to_f : gw
        wh = grid.window_height.is_a?(Numeric) ? grid.window_height.to_f : gh
        scale = gw > 0 && gh > 0 ? [ww / gw, wh / gh].min : 1.0
        off_x = (ww - gw * scale) / 2
        off_y = (wh - gh * scale) / 2
        left = x + grid.origin_x
        top = grid.origin_y - (y + h)
        [off_x + left * scale, off_y + top * scale, w * scale, h * scale]
      end
    end

    include A11y
  end
end
