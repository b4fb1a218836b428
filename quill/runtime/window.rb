# The window, cursor and display settings a game changes through the
# runtime ($qbk or args.runtime). Each writes one command for the renderer
# (FFI::Draw), which acts on it when it draws the tick's frame.
#
#   $qbk.set_window_title("Flockward")
#   $qbk.set_window_scale(1.5)               # also (scale, aspect_w, aspect_h)
#   $qbk.set_window_fullscreen(true)         # toggle_window_fullscreen
#   $qbk.maximize_window
#   $qbk.move_window_to_next_display
#   $qbk.set_cursor("sprites/hand.png", 4, 2)  # nil: the default cursor
#   $qbk.set_system_cursor(:hand)            # "arrow", "ibeam", "wait", "hand"
#   $qbk.hide_cursor / $qbk.show_cursor
#   $qbk.set_mouse_grab(2)                   # 0 free, 1 grab, 2 relative; $qbk.mouse_grab
#   $qbk.set_scale_quality(1)                # 0 nearest, 1 linear, 2 best
#   $qbk.set_hd_max_scale(200)               # 0 removes the cap
#   $qbk.toggle_hd_letterbox
#   $qbk.toggle_orientation                  # also toggle_orientation_no_resize
#   $qbk.openurl("https://example.org")
#   $qbk.unload_sprite("sprites/ship.png")   # loaded again at its next use
module QBK
  class Runtime
    module Window
      MOUSE_GRAB_MODES = { 0 => :free, 1 => :grab, 2 => :relative }
      SYSTEM_CURSORS = ["arrow", "ibeam", "wait", "hand"]

      # The mouse grab mode set last (0 free, 1 grab, 2 relative); relative
      # mouse motion is reported while it is 2.
      def mouse_grab
        @mouse_grab || 0
      end

      def cursor_shown?
        @cursor_hidden ? false : true
      end

      # true once the game asked for fullscreen, false once it asked for a
      # window; before that what the engine started with.
      def window_fullscreen?
        return @window_fullscreen unless @window_fullscreen.nil?
        cvar_value("renderer.fullscreen") ? true : false
      end

      def set_window_title(title)
        @ffi_draw.set_window_title(__window_text__(title, "window title"))
        nil
      end

      # scale: the window's size as a multiple of the canvas (above 0); the
      # aspect (default 16:9) is the shape of the window, whole numbers of at
      # least 1 whose window is at most 16384 pixels tall at scale 1.
      def set_window_scale(scale, aspect_w = nil, aspect_h = nil)
        unless scale.is_a?(Integer) || scale.is_a?(Float)
          raise TypeError, "window scale must be a number, not #{scale.class}"
        end
        unless scale > 0 && scale.to_f.finite?
          raise ArgumentError, "window scale must be a finite number above 0, not #{scale}"
        end
        if aspect_w.nil? && aspect_h.nil?
          @ffi_draw.set_window_scale(scale)
        else
          w = aspect_w.nil? ? 16 : __window_int__(aspect_w, "window aspect_w")
          h = aspect_h.nil? ? 9 : __window_int__(aspect_h, "window aspect_h")
          if w < 1 || h < 1 || w > 1280 || (1280 / w) * h > 16_384
            raise ArgumentError, "window aspect #{w}:#{h} gives no usable window"
          end
          @ffi_draw.set_window_scale(scale, w, h)
        end
        nil
      end

      # true or false (nil counts as false).
      def set_window_fullscreen(on = true)
        unless on == true || on == false || on.nil?
          raise TypeError, "window fullscreen must be true or false, not #{on.class}"
        end
        on = on ? true : false
        @ffi_draw.toggle_fullscreen(on)
        @window_fullscreen = on
        nil
      end

      def toggle_window_fullscreen
        set_window_fullscreen(!window_fullscreen?)
      end

      def maximize_window
        @ffi_draw.maximize_window
        nil
      end

      def move_window_to_next_display
        @ffi_draw.move_window_to_next_display
        nil
      end

      # An image file as the mouse cursor, its hot spot (hot_x, hot_y) in
      # image pixels from the top left; nil gives back the default cursor.
      # An image that cannot be loaded is logged and leaves the default cursor.
      def set_cursor(path, hot_x = 0, hot_y = 0)
        path = path.nil? ? nil : __window_text__(path, "cursor path")
        x = __window_int__(hot_x, "cursor hot_x")
        y = __window_int__(hot_y, "cursor hot_y")
        raise ArgumentError, "cursor hot spot must not be negative: #{x}, #{y}" if x < 0 || y < 0
        @ffi_draw.set_cursor(path, x, y)
        nil
      end

      def set_system_cursor(name)
        name = __window_text__(name, "system cursor name")
        unless SYSTEM_CURSORS.include?(name)
          raise ArgumentError, "unknown system cursor #{name.inspect} (known: #{SYSTEM_CURSORS.join(', ')})"
        end
        @ffi_draw.set_system_cursor(name)
        nil
      end

      def show_cursor
        @ffi_draw.toggle_cursor(true)
        @cursor_hidden = false
        nil
      end

      def hide_cursor
        @ffi_draw.toggle_cursor(false)
        @cursor_hidden = true
        nil
      end

      # 0: the mouse moves freely; 1: it stays inside the window; 2: the
      # cursor is hidden and held, and the mouse reports relative motion.
      def set_mouse_grab(mode)
        unless mode.is_a?(Integer) || mode.is_a?(Float)
          raise TypeError, "mouse grab mode must be an Integer (0 free, 1 grab, 2 relative), not #{mode.class}"
        end
        unless __window_whole__(mode) && mode >= 0 && mode <= 2
          raise ArgumentError, "mouse grab mode must be 0 (free), 1 (grab) or 2 (relative), not #{mode}"
        end
        mode = mode.to_i
        @ffi_draw.set_mouse_grab(mode)
        @mouse_grab = mode
        nil
      end

      # 0 nearest neighbour, 1 linear, 2 best; other values raise ArgumentError.
      def set_scale_quality(quality)
        unless quality.is_a?(Integer) || quality.is_a?(Float)
          raise TypeError, "scale quality must be a number (0, 1 or 2), not #{quality.class}"
        end
        unless __window_whole__(quality) && quality >= 0 && quality <= 2
          raise ArgumentError, "Invalid scale quality. Must be 0, 1, or 2."
        end
        @ffi_draw.set_scale_quality(quality.to_i)
        nil
      end

      # The largest HD scale class used (100 .. 400), 0 (or nil) for no cap.
      def set_hd_max_scale(scale_class)
        unless scale_class.nil? || scale_class.is_a?(Integer) || scale_class.is_a?(Float)
          raise TypeError, "HD max scale must be a number, not #{scale_class.class}"
        end
        @ffi_draw.set_hd_max_scale(scale_class)
        nil
      end

      def toggle_hd_letterbox
        @ffi_draw.toggle_hd_letterbox
        nil
      end

      # Landscape becomes portrait and back; the window takes the new shape.
      def toggle_orientation
        @ffi_draw.toggle_orientation
        nil
      end

      # The same, the window keeping its size.
      def toggle_orientation_no_resize
        @ffi_draw.toggle_orientation_no_resize
        nil
      end

      def openurl(url)
        @ffi_draw.openurl(__window_text__(url, "url"))
        nil
      end

      alias open_url openurl

      # Forgets a loaded image, so the next use reads the file again.
      def unload_sprite(path)
        @ffi_draw.unload_sprite(__window_text__(path, "sprite path"))
        nil
      end

      def __window_text__(value, what)
        value = value.to_s if value.is_a?(Symbol)
        raise TypeError, "#{what} must be a String, not #{value.class}" unless value.is_a?(String)
        raise ArgumentError, "#{what} must not contain NUL bytes" if value.include?("\0")
        value
      end

      # A whole number: an Integer, or a Float without a fraction (2.0).
      def __window_whole__(value)
        value.is_a?(Integer) || (value.is_a?(Float) && value.finite? && value % 1 == 0)
      end

      def __window_int__(value, what)
        return value if value.is_a?(Integer) && value.abs <= 2_147_483_647
        return value.to_i if value.is_a?(Float) && value.finite? && value.abs <= 2_147_483_647
        raise TypeError, "#{what} must be a number, not #{value.class}" unless value.is_a?(Numeric)
        raise ArgumentError, "#{what} is out of range: #{value}"
      end
    end

    include Window
  end
end
