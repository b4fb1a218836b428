// Writing files on the native file system as the file natives and save_state
// do: replacing a whole file (written to a temporary file beside it and
// renamed over it; a worker puts it on the disk) and appending a line. Reports the time per
// write and bytes per second, for a write made once per tick the mean and
// the longest time a write held the tick, and the time of ticks that write
// and read back many files; nothing gates on them.
// QBK_BENCH_DIR chooses the disk (default: the system's temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <physfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/janitor.h"
#include "engine/core/vfs.h"

namespace {

struct TempDirectory {
  std::string path;
  TempDirectory() {
    const char* chosen = std::getenv("QBK_BENCH_DIR");
    std::filesystem::path base = chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qbk-file-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The engine's background workers run while a game does, as in the engine.
struct Janitor {
  Janitor() { janitor_init(); }
  ~Janitor() { janitor_shutdown(); }
};

// The directory as the game's files, read through the virtual file system.
struct Mounted {
  bool ok;
  explicit Mounted(const std::string& path) {
    ok = PHYSFS_init(nullptr) != 0 && PHYSFS_mount(path.c_str(), nullptr, 1) != 0;
  }
  ~Mounted() { PHYSFS_deinit(); }
};

// A save of range(0) bytes over the previous one.
void BM_ReplaceWholeFile(benchmark::State& state) {
  Janitor janitor;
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

// A game that saves 10 KB every tick for two seconds of ticks: the mean, the
// 95th percentile and the longest time one write held the tick (a frame is
// 16.7 ms). With range(0) = 1 another process-like writer replaces 1 MB and
// syncs it in a loop on the same disk meanwhile. With range(1) = n > 0 the
// game also reads its save back every n-th tick, right after writing it (the
// read then waits for the write to be on the disk); the time of the read
// counts in the tick's time.
void BM_WriteEveryTick(benchmark::State& state) {
  Janitor janitor;
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  std::atomic<bool> stop{false};
  std::thread other;
  if (state.range(0) == 1) {
    other = std::thread([&] {
      const std::string big(1 << 20, 'b');
      const std::string file = dir.path + "/other.bin";
      while (!stop.load()) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) break;
        if (write(fd, big.data(), big.size()) < 0) stop = true;
        fsync(fd);
        close(fd);
      }
    });
  }
  Mounted mounted(dir.path);
  if (!mounted.ok) return state.SkipWithError("no virtual file system");
  const std::string data(10 * 1024, 't');
  std::vector<double> ms;
  for (auto _ : state) {
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 120; ++tick) {
      const auto start = std::chrono::steady_clock::now();
      if (!vfs_write_file(dir.path.c_str(), "saves/slot.txt", data.data(), data.size())) {
        state.SkipWithError("write failed");
        break;
      }
      if (state.range(1) > 0 && tick % state.range(1) == 0) {
        size_t length = 0;
        char* back = vfs_read_file("saves/slot.txt", &length);
        vfs_free(back);
        if (length != data.size()) {
          state.SkipWithError("read back a different size");
          break;
        }
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
  }
  stop = true;
  if (other.joinable()) other.join();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WriteEveryTick)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 60})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A tick that writes range(0) files of 2 KB each (a new name per file),
// and, with range(1) = 1, reads each back right after writing it: the time
// the whole tick took, over two seconds of ticks. The mean and the longest.
void BM_ManyFilesPerTick(benchmark::State& state) {
  Janitor janitor;
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  Mounted mounted(dir.path);
  if (!mounted.ok) return state.SkipWithError("no virtual file system");
  const int files = static_cast<int>(state.range(0));
  const bool read_back = state.range(1) == 1;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back("level/part" + std::to_string(i) + ".txt");
  const std::string data(2048, 'p');
  std::vector<double> ms;
  for (auto _ : state) {
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 120; ++tick) {
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& name : names) {
        if (!vfs_write_file(dir.path.c_str(), name, data.data(), data.size())) {
          state.SkipWithError("write failed");
          return;
        }
        if (read_back) {
          size_t length = 0;
          vfs_free(vfs_read_file(name.c_str(), &length));
          if (length != data.size()) {
            state.SkipWithError("read back a different size");
            return;
          }
        }
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ManyFilesPerTick)->Args({20, 1})->Args({200, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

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
