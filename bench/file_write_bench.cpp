// Writing files on the native file system as the file natives and save_state
// do: replacing a whole file (written to a temporary file beside it and
// renamed over it; a worker puts it on the disk) and appending a line. Reports the time per
// write and bytes per second, for a write made once per tick the mean and
// the longest time a write held the tick, and the time of ticks that write
// and read back many files; nothing gates on them. The cases that rewrite
// many files or big ones also report the most hidden files (and their bytes)
// the engine kept beside the game's files at once, and how long the quit
// then waited for the queued disk syncs.
// QBK_BENCH_DIR chooses the disk (default: the system's temporary directory);
// bench/disk_images.sh makes the disks of the comparisons (ext4 with and
// without discard, slow syncs, a small image, tmpfs) and runs this program on
// each. The cases on a nearly full disk fill a small file system (at most
// 8 GB, as those images are) with a ballast file until the free space they
// need is left; on a bigger one they mount a tmpfs of that size instead.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <physfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/janitor.h"
#include "engine/core/vfs.h"
#include "engine/core/vfs_list.h"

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
  TempDirectory dir;  // removed after the janitor has shut down
  Janitor janitor;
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
  TempDirectory dir;  // removed after the janitor has shut down
  Janitor janitor;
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
      vfs_disk_tick();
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
  TempDirectory dir;  // removed after the janitor has shut down
  Janitor janitor;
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
      vfs_disk_tick();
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
      vfs_disk_tick();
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
    vfs_disk_quit();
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
      vfs_disk_tick();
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
    vfs_disk_quit();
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
      vfs_disk_tick();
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
    vfs_disk_quit();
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

// Free space for the cases on a nearly full disk: leaves `bytes` free where
// `directory` lies. On a small file system (at most 8 GB: an image made for
// the benchmarks) a ballast file in `directory` takes the rest; on a bigger
// one a tmpfs of `bytes` is mounted over `directory` (needs the right to
// mount one). The ballast goes, or the tmpfs is unmounted, at the end.
class FreeSpace {
 public:
  FreeSpace(const std::string& directory, int64_t bytes) : directory_(directory) {
    struct statvfs st;
    if (statvfs(directory.c_str(), &st) != 0) {
      error_ = "can't read the file system's size";
      return;
    }
    const double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
    if (total > 8.0 * 1024 * 1024 * 1024) {
      const std::string options = "size=" + std::to_string(bytes);
      if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        error_ = "can't mount a small tmpfs here";
        return;
      }
      mounted_ = true;
    } else {
      fill_up_to(bytes);
    }
    left_ = free_bytes();
  }
  ~FreeSpace() {
    if (ballast_fd_ >= 0) {
      close(ballast_fd_);
      unlink(ballast_path().c_str());
    }
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  double free_mb() const { return static_cast<double>(left_) / (1024.0 * 1024.0); }

 private:
  std::string ballast_path() const { return directory_ + "/ballast.bin"; }
  // Root may use blocks the others may not, but the images made for the
  // benchmarks reserve none, and ext4 keeps some from everyone.
  int64_t free_bytes() const {
    struct statvfs st;
    if (statvfs(directory_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }
  void fill_up_to(int64_t bytes) {
    ballast_fd_ = open(ballast_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ballast_fd_ < 0) {
      error_ = "can't make a ballast file";
      return;
    }
    int64_t size = 0;
    for (int round = 0; round < 10; ++round) {
      syncfs(ballast_fd_);
      const int64_t excess = free_bytes() - bytes;
      if (excess >= 0 && excess < 64 * 1024) return;
      if (excess < 0 && size == 0) break;
      size = std::max<int64_t>(0, size + excess);
      const int rc = excess > 0 ? posix_fallocate(ballast_fd_, 0, size) : ftruncate(ballast_fd_, size);
      if (rc != 0) break;
    }
    if (free_bytes() < bytes) error_ = "the file system has less room than the case needs";
  }

  std::string directory_;
  std::string error_;
  int ballast_fd_ = -1;
  bool mounted_ = false;
  int64_t left_ = 0;
};

// A 10 MB file rewritten 3 times a tick for 200 ticks on a file system with
// about 22 MB free once it is there (32 MB before it): how many of the 600
// writes failed.
void BM_NearlyFullDisk(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  FreeSpace space(dir.path, int64_t{32} << 20);
  if (!space.error().empty()) return state.SkipWithError(space.error().c_str());
  const std::string data(10 << 20, 'f');
  int failed = 0;
  HiddenPeak hidden;
  for (auto _ : state) {
    janitor_init();
    if (!vfs_write_file(dir.path.c_str(), "big.bin", data.data(), data.size())) failed = -1;
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 200 && failed >= 0; ++tick) {
      vfs_disk_tick();
      for (int i = 0; i < 3; ++i) failed += vfs_write_file(dir.path.c_str(), "big.bin", data.data(), data.size()) ? 0 : 1;
      hidden.sample(dir.path);
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
    janitor_shutdown();
  }
  if (failed < 0) return state.SkipWithError("the first write failed");
  hidden.report(state);
  state.counters["failed_of_600"] = failed;
  state.counters["free_MB"] = space.free_mb();
}
BENCHMARK(BM_NearlyFullDisk)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 6 MB save written range(0) times a tick for 100 ticks at 60 Hz on a file
// system with 17 MB free before its first write: room for the file and the
// temporary file of its next write, not for a third copy. Whatever keeps a
// replaced content on the disk meanwhile (a sync's descriptor, a content
// kept aside) can make a write fail: how many of them did.
void BM_BigSaveWith17MBFree(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  FreeSpace space(dir.path, int64_t{17} << 20);
  if (!space.error().empty()) return state.SkipWithError(space.error().c_str());
  const std::string data(6 << 20, 's');
  const int per_tick = static_cast<int>(state.range(0));
  int failed = 0, writes = 0;
  for (auto _ : state) {
    janitor_init();
    auto frame = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 100; ++tick) {
      vfs_disk_tick();
      for (int i = 0; i < per_tick; ++i) {
        ++writes;
        failed += vfs_write_file(dir.path.c_str(), "saves/world.bin", data.data(), data.size()) ? 0 : 1;
      }
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
    janitor_shutdown();
  }
  state.counters["failed_writes"] = failed;
  state.counters["writes"] = writes;
  state.counters["free_MB"] = space.free_mb();
}
BENCHMARK(BM_BigSaveWith17MBFree)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The calling thread's time so far on a CPU and waiting in line for one
// (ns), as the scheduler counts them: the rest of a span's wall time the
// thread was blocked (on the disk, a lock, a sleep).
struct SchedTimes {
  int64_t run_ns = 0;
  int64_t wait_ns = 0;
};

SchedTimes sched_times() {
  SchedTimes t;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    long long run = 0, wait = 0;
    if (std::fscanf(f, "%lld %lld", &run, &wait) == 2) t = {run, wait};
    std::fclose(f);
  }
  return t;
}

// With QBK_BENCH_STACKS=1: a thread looks at the writing thread's kernel
// stack every millisecond while it writes, and counts where it is when it is
// off the CPU (the innermost functions above the scheduler's); the most
// frequent places go to standard error at the end.
class BlockedStacks {
 public:
  BlockedStacks() : tid_(static_cast<int>(syscall(SYS_gettid))) {
    const char* on = std::getenv("QBK_BENCH_STACKS");
    if (on && std::strcmp(on, "1") == 0) sampler_ = std::thread([this] { run(); });
  }
  ~BlockedStacks() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  void working(bool on) { working_.store(on, std::memory_order_relaxed); }
  void report(const char* title) {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (samples_ == 0) return;
    std::vector<std::pair<int, std::string>> top;
    for (const auto& [where, count] : counts_) top.emplace_back(count, where);
    std::sort(top.rbegin(), top.rend());
    std::fprintf(stderr, "%s: %d samples while writing, %d off the CPU (%.1f%%); the most frequent places:\n", title,
                 samples_, off_cpu_, 100.0 * off_cpu_ / samples_);
    for (size_t i = 0; i < top.size() && i < 12; ++i)
      std::fprintf(stderr, "  %5.1f%%  %s\n", 100.0 * top[i].first / samples_, top[i].second.c_str());
  }

 private:
  void run() {
    const std::string task = "/proc/self/task/" + std::to_string(tid_);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!working_.load(std::memory_order_relaxed)) continue;
      std::ifstream stat_file(task + "/stat");
      std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
      ++samples_;
      const char state = stat[paren + 2];
      if (state == 'R') continue;
      ++off_cpu_;
      std::ifstream stack_file(task + "/stack");
      std::string line, where;
      int kept = 0;
      while (kept < 7 && std::getline(stack_file, line)) {
        const size_t start = line.find("] ");
        if (start == std::string::npos) continue;
        std::string function = line.substr(start + 2, line.find('+', start) - start - 2);
        if (function.find("schedule") != std::string::npos) continue;
        where += (kept++ ? " < " : "") + function;
      }
      counts_[std::string(1, state) + " " + (where.empty() ? "(back on a CPU before its stack was read)" : where)]++;
    }
  }

  int tid_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> working_{false};
  std::thread sampler_;
  std::map<std::string, int> counts_;
  int samples_ = 0;
  int off_cpu_ = 0;
};

// A game for fifteen seconds of ticks at 60 Hz writing, every tick, 30 files
// of 20 to 50 KB and one 100 KB file 8 times, and a 6 MB file every 5 ticks.
// A tick starts 16.7 ms after the previous one started, or right after it
// when it took longer: it runs late, and none is skipped. Reports the time
// of a tick's writes (p50, p95), the ticks done in the 15 s, the most hidden
// files and their bytes (counted after every tick), the quit, the writes
// that failed, and the shares of the writes' time the thread was blocked
// (neither on a CPU nor waiting for one) and waiting in line for a CPU (a
// busy machine).
void BM_GameWithBigSaves(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  std::vector<std::string> names, contents;
  for (int i = 0; i < 30; ++i) {
    names.push_back("game/f" + std::to_string(i) + ".dat");
    contents.emplace_back(static_cast<size_t>(20 + i * 30 / 29) * 1024, static_cast<char>('a' + i % 26));
  }
  const std::string state_file(100 * 1024, 'm');
  const std::string world(6 << 20, 'W');
  HiddenPeak hidden;
  std::vector<double> ms;
  double quit_s = 0, work_s = 0, blocked_s = 0, queued_s = 0;
  int ticks = 0, failed = 0;
  for (auto _ : state) {
    janitor_init();
    BlockedStacks stacks;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(15);
    auto tick_start = start;
    while (tick_start < end) {
      vfs_disk_tick();
      const SchedTimes before = sched_times();
      stacks.working(true);
      const auto work_start = std::chrono::steady_clock::now();
      for (int i = 0; i < 30; ++i)
        failed += vfs_write_file(dir.path.c_str(), names[i], contents[i].data(), contents[i].size()) ? 0 : 1;
      for (int i = 0; i < 8; ++i)
        failed += vfs_write_file(dir.path.c_str(), "game/state.dat", state_file.data(), state_file.size()) ? 0 : 1;
      if (ticks % 5 == 0)
        failed += vfs_write_file(dir.path.c_str(), "game/world.dat", world.data(), world.size()) ? 0 : 1;
      const double work = seconds_since(work_start);
      stacks.working(false);
      const SchedTimes after = sched_times();
      ms.push_back(work * 1000.0);
      work_s += work;
      const double run = static_cast<double>(after.run_ns - before.run_ns) / 1e9;
      const double queued = static_cast<double>(after.wait_ns - before.wait_ns) / 1e9;
      queued_s += queued;
      blocked_s += std::max(0.0, work - run - queued);
      ++ticks;
      hidden.sample(dir.path + "/game");
      tick_start += std::chrono::microseconds(16667);
      const auto now = std::chrono::steady_clock::now();
      if (tick_start < now)
        tick_start = now;
      else
        std::this_thread::sleep_until(tick_start);
    }
    const auto quit = std::chrono::steady_clock::now();
    vfs_disk_quit();
    janitor_shutdown();
    quit_s = seconds_since(quit);
    stacks.report("BM_GameWithBigSaves");
  }
  hidden.report(state);
  std::sort(ms.begin(), ms.end());
  state.counters["work_p50_ms"] = ms[ms.size() / 2];
  state.counters["work_p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["ticks_in_15s"] = ticks;
  state.counters["quit_s"] = quit_s;
  state.counters["failed_writes"] = failed;
  state.counters["blocked_pct"] = work_s > 0 ? 100.0 * blocked_s / work_s : 0;
  state.counters["cpu_queue_pct"] = work_s > 0 ? 100.0 * queued_s / work_s : 0;
}
BENCHMARK(BM_GameWithBigSaves)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sorted samples' value at `pct` percent (0 for none).
double percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

// A game writing 30 new files of 8 KB a tick (2,000 names in turn) at 60 Hz
// while, after 3 s, another program fills the disk for range(0) s, taking
// whatever room comes free (as a download or a copy does), then gives its
// room back; 3 s more. On a slow disk (syncs of 200 ms) many syncs are queued
// when the disk fills. While it is full: the ticks done, the time of a tick's
// writes (p50, p99, the longest) and the writes that failed; from half a
// second after it, the writes that failed (none should). 32 MB are free
// before the game starts.
void BM_DiskFilledByAnotherProgram(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  FreeSpace space(dir.path, int64_t{32} << 20);
  if (!space.error().empty()) return state.SkipWithError(space.error().c_str());
  const std::string data(8 << 10, 'n');
  const double full_s = static_cast<double>(state.range(0));
  std::vector<double> full_ms;
  int failed_full = 0, failed_after = 0, full_ticks = 0;
  for (auto _ : state) {
    janitor_init();
    std::atomic<int> filling{0};  // 1 fill, 2 give back and stop
    std::thread other([&] {
      const std::string path = dir.path + "/other-program.bin";
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return;
      off_t size = 0;
      while (filling.load() != 2) {
        struct statvfs st;
        if (filling.load() == 1 && fstatvfs(fd, &st) == 0 && st.f_bavail > 0) {
          const off_t more = static_cast<off_t>(st.f_bavail) * static_cast<off_t>(st.f_frsize);
          if (posix_fallocate(fd, size, more) == 0) size += more;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      close(fd);
      unlink(path.c_str());
    });
    const auto start = std::chrono::steady_clock::now();
    auto frame = start;
    int name = 0;
    for (int tick = 0;; ++tick) {
      const double t = seconds_since(start);
      if (t >= 6.0 + full_s) break;
      const bool full = t >= 3.0 && t < 3.0 + full_s;
      if (full && filling.load() == 0) filling = 1;
      if (!full && filling.load() == 1) filling = 2;
      vfs_disk_tick();
      const auto work = std::chrono::steady_clock::now();
      int failed = 0;
      for (int i = 0; i < 30; ++i) {
        const std::string n = "game/f" + std::to_string(name++ % 2000) + ".dat";
        failed += vfs_write_file(dir.path.c_str(), n, data.data(), data.size()) ? 0 : 1;
      }
      if (full) {
        full_ms.push_back(seconds_since(work) * 1000.0);
        failed_full += failed;
        ++full_ticks;
      } else if (t >= 3.5 + full_s) {
        failed_after += failed;
      }
      frame += std::chrono::microseconds(16667);
      const auto now = std::chrono::steady_clock::now();
      if (frame < now) frame = now;
      std::this_thread::sleep_until(frame);
    }
    filling = 2;
    other.join();
    vfs_disk_quit();
    janitor_shutdown();
  }
  state.counters["full_ticks"] = full_ticks;
  state.counters["full_ticks_per_s"] = full_ticks / full_s;
  state.counters["full_p50_ms"] = percentile(full_ms, 50);
  state.counters["full_p99_ms"] = percentile(full_ms, 99);
  state.counters["full_max_ms"] = percentile(full_ms, 100);
  state.counters["failed_full"] = failed_full;
  state.counters["failed_after"] = failed_after;
}
BENCHMARK(BM_DiskFilledByAnotherProgram)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

// A game writing range(0) new names a tick (1 KB each) for 3 s of ticks at
// 60 Hz, then the quit: how long the quit waited for the disk.
void BM_QuitAfterNewNames(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  const std::string data(1024, 'q');
  const int per_tick = static_cast<int>(state.range(0));
  double quit_s = 0;
  int names = 0;
  for (auto _ : state) {
    janitor_init();
    const auto start = std::chrono::steady_clock::now();
    auto frame = start;
    while (seconds_since(start) < 3.0) {
      vfs_disk_tick();
      for (int i = 0; i < per_tick; ++i) {
        if (!vfs_write_file(dir.path.c_str(), "names/n" + std::to_string(names++) + ".txt", data.data(), data.size())) {
          janitor_shutdown();
          return state.SkipWithError("write failed");
        }
      }
      frame += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(frame);
    }
    const auto quit = std::chrono::steady_clock::now();
    vfs_disk_quit();
    janitor_shutdown();
    quit_s = seconds_since(quit);
  }
  state.counters["names"] = names;
  state.counters["quit_s"] = quit_s;
}
BENCHMARK(BM_QuitAfterNewNames)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// An ordinary game on a busy machine, for QBK_SOAK_SECONDS (default 20) of
// ticks at 60 Hz: every tick 30 small files (2 to 8 KB, the same names), an
// append to a log and a listing of its folder, and 200 KB every 5 ticks. A
// tick starts 16.7 ms after the previous one, or at once when that one ran
// late. The time of a tick's file calls (p50, p95, p99), the ticks over
// 100 ms, and the engine's hidden files beside the game's (median, most).
void BM_OrdinaryGameSoak(benchmark::State& state) {
  TempDirectory dir;
  if (dir.path.empty()) return state.SkipWithError("no temporary directory");
  Mounted mounted(dir.path);
  if (!mounted.ok) return state.SkipWithError("no virtual file system");
  const char* secs = std::getenv("QBK_SOAK_SECONDS");
  const double soak_s = secs && std::atof(secs) > 0 ? std::atof(secs) : 20.0;
  std::vector<std::string> names, contents;
  for (int i = 0; i < 30; ++i) {
    names.push_back("game/f" + std::to_string(i) + ".dat");
    contents.emplace_back(static_cast<size_t>(2048 + i * 6144 / 29), static_cast<char>('a' + i % 26));
  }
  const std::string level(200 << 10, 'L');
  const std::string line(100, 'l');
  HiddenPeak hidden;
  std::vector<double> ms;
  int ticks = 0, failed = 0;
  for (auto _ : state) {
    janitor_init();
    const auto start = std::chrono::steady_clock::now();
    auto tick_start = start;
    while (seconds_since(start) < soak_s) {
      vfs_disk_tick();
      const auto work = std::chrono::steady_clock::now();
      for (int i = 0; i < 30; ++i)
        failed += vfs_write_file(dir.path.c_str(), names[i], contents[i].data(), contents[i].size()) ? 0 : 1;
      if (ticks % 5 == 0) failed += vfs_write_file(dir.path.c_str(), "game/level.dat", level.data(), level.size()) ? 0 : 1;
      failed += vfs_append_file(dir.path.c_str(), "game/events.log", line.data(), line.size()) ? 0 : 1;
      if (char** list = vfs_list("game")) {
        vfs_free_list(list);
      } else {
        ++failed;
      }
      ms.push_back(seconds_since(work) * 1000.0);
      ++ticks;
      hidden.sample(dir.path + "/game");
      tick_start += std::chrono::microseconds(16667);
      const auto now = std::chrono::steady_clock::now();
      if (tick_start < now)
        tick_start = now;
      else
        std::this_thread::sleep_until(tick_start);
    }
    vfs_disk_quit();
    janitor_shutdown();
  }
  hidden.report(state);
  state.counters["ticks"] = ticks;
  state.counters["work_p50_ms"] = percentile(ms, 50);
  state.counters["work_p95_ms"] = percentile(ms, 95);
  state.counters["work_p99_ms"] = percentile(ms, 99);
  state.counters["over_100ms"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 100; }));
  state.counters["failed"] = failed;
}
BENCHMARK(BM_OrdinaryGameSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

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
