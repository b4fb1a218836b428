# Files for the framework and games, over the runtime's FFI::File: reads,
# listings and stats through the virtual file system, writes and appends under
# the game directory or (the _root forms) the base directory, deletes where the
# writes put files. read_file and write_file_root live with the runtime.
module QBK
  class Runtime
    def write_file(path, data)
      @ffi_file.write(path, data.to_s)
    end

    def append_file(path, data)
      @ffi_file.append(path, data.to_s)
    end

    def append_file_root(path, data)
      @ffi_file.append_root(path, data.to_s)
    end

    def list_files(path)
      @ffi_file.list(path)
    end

    def stat_file(path)
      @ffi_file.stat(path)
    end

    def delete_file(path)
      @ffi_file.delete(path)
    end
  end
end
