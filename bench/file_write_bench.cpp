// Writing files on the native file system as the file natives and save_state
// do: replacing a whole file (written to a temporary file beside it, flushed
// to the disk and renamed over it) and appending a line. Reports the time per
// write and bytes per second; nothing gates on them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/core/vfs.h"

namespace {

struct TempDirectory {
  std::string path;
  TempDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbk-file-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// A save of range(0) bytes over the previous one.
void BM_ReplaceWholeFile(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string data(static_cast<size_t>(state.range(0)), 's');
  if (!vfs_write_file(dir.path.c_str(), "saves/slot1.txt", data.data(), data.size()))
    return state.SkipWithError("write failed");
  for (auto _ : state) {
    if (!vfs_write_file(dir.path.c_str(), "saves/slot1.txt", data.data(), data.size()))
      return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReplaceWholeFile)->Arg(14 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// One line of 80 bytes appended to a log the game keeps.
void BM_AppendLine(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string line(79, 'a');
  for (auto _ : state) {
    if (!vfs_append_file(dir.path.c_str(), "data/events.txt", (line + "\n").data(), line.size() + 1))
      return state.SkipWithError("append failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
}
BENCHMARK(BM_AppendLine)->Unit(benchmark::kMicrosecond);

}  // namespace
