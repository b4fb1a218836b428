# Files for the framework and games, over the runtime's FFI::File: reads,
# listings and stats through the virtual file system, writes and appends under
# the game directory or (the _root forms) the base directory, deletes where the
# writes put files. read_file lives with the runtime.
#
# A screenshot in args.outputs.screenshots is taken when the tick's frame is
# drawn, after the tick; from then on the engine keeps it in its place among
# the game's file operations. A change of its file later in the same tick
# comes after it in the game's order: a write or delete of the file (or a
# delete of a folder above it) takes the screenshot back, since what it would
# write is replaced or deleted anyway (it stays asked for when the change
# fails, and a delete that finds only what it would have made is done, and
# looks no further); an append cannot wait for a frame not drawn yet, so the
# screenshot is dropped with a warning. Files are compared where they really
# are (the engine resolves both paths), not by their spelling.
module QBK
  class Runtime
    def write_file(path, data)
      __after_screenshots__(false, path, :write) { @ffi_file.write(path, data.to_s) }
    end

    def write_file_root(path, data)
      __after_screenshots__(true, path, :write) { @ffi_file.write_root(path, data.to_s) }
    end

    def append_file(path, data)
      __after_screenshots__(false, path, :append) { @ffi_file.append(path, data.to_s) }
    end

    def append_file_root(path, data)
      __after_screenshots__(true, path, :append) { @ffi_file.append_root(path, data.to_s) }
    end

    def list_files(path)
      @ffi_file.list(path)
    end

    def stat_file(path)
      @ffi_file.stat(path)
    end

    def delete_file(path)
      __after_screenshots__(false, path, :delete) { |taken| @ffi_file.delete(path, taken) }
    end

    # Runs the file operation after this tick's screenshots of its file; the
    # block gets how many it took back.
    def __after_screenshots__(root, path, kind)
      outputs = @args.respond_to?(:outputs) ? @args.outputs : nil
      shots = outputs.respond_to?(:screenshots) ? outputs.screenshots : nil
      return yield(0) unless shots.is_a?(Array) && !shots.empty?
      taken = shots.select { |shot| __screenshot_of__?(shot, root, path, kind) }
      return yield(0) if taken.empty?
      shots.delete_if { |shot| taken.any? { |t| t.equal?(shot) } }
      if kind == :append
        taken.each do |shot|
          log_message(LOG_WARN, "Screenshot '#{__values__(shot, SCREENSHOT_KEYS)[0]}' dropped: the game appended " \
                                "to its file in the tick that asked for it, before the frame it shows was drawn",
                      "Render")
        end
        return yield(0)
      end
      done = false
      begin
        result = yield(taken.length)
        done = kind == :delete || result
        result
      ensure
        shots.concat(taken) unless done
      end
    end

    # The screenshot's file is the target (or lies below it, for a delete).
    def __screenshot_of__?(shot, root, path, kind)
      FFI::File.__screenshot_of__(__values__(shot, SCREENSHOT_KEYS)[0].to_s, path.to_s, root, kind == :delete)
    rescue StandardError
      false
    end
  end
end
