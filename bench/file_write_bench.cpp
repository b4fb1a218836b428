// Writing files on the native file system as the file natives and save_state
// do: replacing a whole file (written to a temporary file beside it and
// renamed over it; a worker puts it on the disk) and appending a line. Reports the time per
// write and bytes per second, for a write made once per tick the mean and
// the longest time a write held the tick, and the time of ticks that write
// and read back many files; nothing gates on them. The cases that rewrite
// many files or big ones also report the most hidden files (and their bytes)
// the engine kept beside the game's files at once, and how long the quit
// then waited for the queued disk syncs.
// QBK_BENCH_DIR chooses the disk (default: the system's temporary directory).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <physfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

// The engine's hidden files in `directory` now: how many, and their bytes.
struct Hidden {
  int64_t files = 0;
  int64_t bytes = 0;
};

Hidden hidden_in(const std::string& directory) {
  Hidden h;
  DIR* d = opendir(directory.c_str());
  if (!d) return h;
  while (const dirent* e = readdir(d)) {
    if (!vfs_is_temporary_name(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    h.files++;
    h.bytes += st.st_size;
  }
  closedir(d);
  return h;
}

// The most hidden files seen at once, the median of the samples, and the
// bytes they held at the peak.
struct HiddenPeak {
  std::vector<int64_t> counts;
  Hidden peak;
  void sample(const std::string& directory) {
    const Hidden now = hidden_in(directory);
    counts.push_back(now.files);
    if (now.files > peak.files) peak.files = now.files;
    if (now.bytes > peak.bytes) peak.bytes = now.bytes;
  }
  void report(benchmark::State& state) {
    if (counts.empty()) return;
    std::sort(counts.begin(), counts.end());
    state.counters["hidden_peak"] = static_cast<double>(peak.files);
    state.counters["hidden_median"] = static_cast<double>(counts[counts.size() / 2]);
    state.counters["hidden_peak_MB"] = static_cast<double>(peak.bytes) / (1024.0 * 1024.0);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 1,000 rewrites of one 1 MB file over 4 ticks, then the quit (the workers
// drain the queued syncs).
void BM_RewriteOneBigFile(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string data(1 << 20, 'r');
  HiddenPeak hidden;
  double quit_s = 0, write_s = 0;
  for (auto _ : state) {
    janitor_init();
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 4; ++tick) {
      for (int i = 0; i < 250; ++i) {
        if (!vfs_write_file(dir.path.c_str(), "saves/big.bin", data.data(), data.size())) {
          janitor_shutdown();
          return state.SkipWithError("write failed");
        }
        if (i % 25 == 0) hidden.sample(dir.path + "/saves");
      }
    }
    write_s = seconds_since(start);
    const auto quit = std::chrono::steady_clock::now();
    janitor_shutdown();
    quit_s = seconds_since(quit);
  }
  hidden.report(state);
  state.counters["writes_s"] = write_s;
  state.counters["quit_s"] = quit_s;
}
BENCHMARK(BM_RewriteOneBigFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000 different 1 KB files rewritten every tick for three seconds: ticks
// per second (the hidden files are counted between ticks, outside the
// time), then the quit.
void BM_ThousandFilesEveryTick(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string data(1024, 'k');
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("autosave/f" + std::to_string(i) + ".txt");
  HiddenPeak hidden;
  double ticks_per_s = 0, quit_s = 0;
  for (auto _ : state) {
    janitor_init();
    double busy = 0;
    int ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 3.0) {
      const auto tick_start = std::chrono::steady_clock::now();
      for (const std::string& name : names) {
        if (!vfs_write_file(dir.path.c_str(), name, data.data(), data.size())) {
          janitor_shutdown();
          return state.SkipWithError("write failed");
        }
      }
      busy += seconds_since(tick_start);
      ++ticks;
      if (ticks % 5 == 0) hidden.sample(dir.path + "/autosave");
    }
    ticks_per_s = ticks / busy;
    const auto quit = std::chrono::steady_clock::now();
    janitor_shutdown();
    quit_s = seconds_since(quit);
  }
  hidden.report(state);
  state.counters["ticks_per_s"] = ticks_per_s;
  state.counters["quit_s"] = quit_s;
}
BENCHMARK(BM_ThousandFilesEveryTick)->Iterations(1)->Unit(benchmark::kMillisecond);

// An ordinary game for five seconds of ticks: 30 files a tick, one file
// written 8 times a tick, and 6 MB every 5 ticks; the hidden files are
// counted after every tick.
void BM_OrdinaryGame(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string small(2048, 'o');
  const std::string big(6 << 20, 'B');
  HiddenPeak hidden;
  std::vector<double> ms;
  double quit_s = 0;
  for (auto _ : state) {
    janitor_init();
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 300; ++tick) {
      const auto start = std::chrono::steady_clock::now();
      bool ok = true;
      for (int i = 0; i < 30; ++i) {
        const std::string name = "game/f" + std::to_string(i) + ".txt";
        ok &= vfs_write_file(dir.path.c_str(), name, small.data(), small.size());
      }
      for (int i = 0; i < 8; ++i) ok &= vfs_write_file(dir.path.c_str(), "game/state.txt", small.data(), small.size());
      if (tick % 5 == 0) ok &= vfs_write_file(dir.path.c_str(), "game/world.bin", big.data(), big.size());
      if (!ok) {
        janitor_shutdown();
        return state.SkipWithError("write failed");
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      hidden.sample(dir.path + "/game");
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
    const auto quit = std::chrono::steady_clock::now();
    janitor_shutdown();
    quit_s = seconds_since(quit);
  }
  hidden.report(state);
  std::sort(ms.begin(), ms.end());
  state.counters["tick_p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["tick_max_ms"] = ms.back();
  state.counters["quit_s"] = quit_s;
}
BENCHMARK(BM_OrdinaryGame)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 10 MB file rewritten 3 times a tick for 200 ticks on a file system with
// about 22 MB free (a 32 MB tmpfs; needs the right to mount one): how many
// of the 600 writes failed.
void BM_NearlyFullDisk(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=32m") != 0)
    return state.SkipWithError("can't mount a small tmpfs here");
  const std::string data(10 << 20, 'f');
  int failed = 0;
  HiddenPeak hidden;
  for (auto _ : state) {
    janitor_init();
    if (!vfs_write_file(dir.path.c_str(), "big.bin", data.data(), data.size())) failed = -1;
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 200 && failed >= 0; ++tick) {
      for (int i = 0; i < 3; ++i) failed += vfs_write_file(dir.path.c_str(), "big.bin", data.data(), data.size()) ? 0 : 1;
      hidden.sample(dir.path);
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
    janitor_shutdown();
  }
  umount2(dir.path.c_str(), MNT_DETACH);
  if (failed < 0) return state.SkipWithError("the first write failed");
  hidden.report(state);
  state.counters["failed_of_600"] = failed;
}
BENCHMARK(BM_NearlyFullDisk)->Iterations(1)->Unit(benchmark::kMillisecond);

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
