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

      # scale: the window's size as a multiple of the canvas; the aspect
      # (default 16:9) is the shape of the window.
      def set_window_scale(scale, aspect_w = nil, aspect_h = nil)
        if aspect_w.nil? && aspect_h.nil?
          @ffi_draw.set_window_scale(scale)
        else
          @ffi_draw.set_window_scale(scale, aspect_w, aspect_h)
        end
        nil
      end

      def set_window_fullscreen(on = true)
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
      def set_cursor(path, hot_x = 0, hot_y = 0)
        path = path.nil? ? nil : __window_text__(path, "cursor path")
        @ffi_draw.set_cursor(path, __window_int__(hot_x, "cursor hot_x"), __window_int__(hot_y, "cursor hot_y"))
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
        unless mode.is_a?(Integer)
          raise TypeError, "mouse grab mode must be an Integer (0 free, 1 grab, 2 relative), not #{mode.class}"
        end
        unless MOUSE_GRAB_MODES.key?(mode)
          raise ArgumentError, "mouse grab mode must be 0 (free), 1 (grab) or 2 (relative), not #{mode}"
        end
        @ffi_draw.set_mouse_grab(mode)
        @mouse_grab = mode
        nil
      end

      # 0 nearest neighbour, 1 linear, 2 best; other values raise ArgumentError.
      def set_scale_quality(quality)
        @ffi_draw.set_scale_quality(quality)
        nil
      end

      # The largest HD scale class used (100 .. 400), 0 for no cap.
      def set_hd_max_scale(scale_class)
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
