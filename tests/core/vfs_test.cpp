// File access: whole files and lines through the virtual file system, the
// read-only stream, and writes on the native file system with name checks.
#include <gtest/gtest.h>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "tests/support/janitor_hold.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

struct VfsTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(vfs.ok) << vfs.error; }
  TempVfs vfs;
};

std::vector<std::string> lines_of(const char* path, size_t* count_out = nullptr) {
  size_t count = 99;
  char** lines = vfs_read_lines(path, &count);
  std::vector<std::string> out;
  if (!lines) return out;
  for (size_t i = 0; i < count; ++i) out.emplace_back(lines[i]);
  EXPECT_EQ(lines[count], nullptr);
  if (count_out) *count_out = count;
  vfs_free_lines(lines);
  return out;
}

TEST_F(VfsTest, ReadsWholeFiles) {
  vfs.dir.write("empty.txt", "");
  vfs.dir.write("sub/data.bin", "ab\0cd"s);
  size_t len = 77;
  char* empty = vfs_read_file("empty.txt", &len);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(empty[0], '\0');
  vfs_free(empty);

  char* data = vfs_read_file("sub/data.bin", &len);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, len), "ab\0cd"s);
  EXPECT_EQ(data[len], '\0');
  vfs_free(data);

  len = 77;
  EXPECT_EQ(vfs_read_file("missing.txt", &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(vfs_read_file("sub", &len), nullptr);  // a directory
  EXPECT_EQ(vfs_read_file("missing.txt", nullptr), nullptr);

  EXPECT_EQ(vfs_file_size("sub/data.bin"), 5);
  EXPECT_EQ(vfs_file_size("missing.txt"), -1);
  EXPECT_TRUE(vfs_exists("sub/data.bin"));
  EXPECT_TRUE(vfs_exists("sub"));
  EXPECT_FALSE(vfs_exists("missing.txt"));
}

TEST_F(VfsTest, SplitsLinesAtEveryTerminator) {
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"CR LF then LF", "one\r\ntwo\n", {"one", "two", ""}},
      {"lone CR", "a\rb", {"a", "b"}},
      {"LF CR is two terminators", "a\n\rb", {"a", "", "b"}},
      {"empty file", "", {""}},
      {"no terminator", "only", {"only"}},
      {"blank lines", "\n\n", {"", "", ""}},
  };
  for (const Row& r : rows) {
    vfs.dir.write("lines.txt", r.text);
    EXPECT_EQ(lines_of("lines.txt"), r.lines) << r.what;
  }
  size_t count = 0;
  EXPECT_EQ(vfs_read_lines("missing.txt", &count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(VfsTest, ReadsLongFilesWhole) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  vfs.dir.write("long.txt", text);
  size_t count = 0;
  const std::vector<std::string> lines = lines_of("long.txt", &count);
  ASSERT_EQ(count, 5001u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[1023], "line 1023");
  EXPECT_EQ(lines[1024], "line 1024");
  EXPECT_EQ(lines[4999], "line 4999");
  EXPECT_EQ(lines[5000], "");
}

// A file renamed over again and again while it is read, each time by content
// of another size (as whole-file writes and screenshots replace files): every
// read gives one of the contents whole, never one cut short, never nothing.
TEST_F(VfsTest, AFileRenamedOverMeanwhileIsReadWhole) {
  const std::vector<std::string> contents = {
      "short", std::string(40000, 'L') + "END", "", std::string(20000, 'H') + "IEND", "mid-sized content"};
  for (size_t i = 0; i < contents.size(); ++i) vfs.dir.write("src/" + std::to_string(i), contents[i]);
  vfs.dir.write("shots/p.png", contents[0]);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const std::string target = vfs.dir.file("shots/p.png"), temp = vfs.dir.file("shots/next");
    for (size_t i = 1; !stop.load(); i = (i + 1) % contents.size()) {
      // Each content keeps its own file: a link of it takes the name at once.
      if (link(vfs.dir.file("src/" + std::to_string(i)).c_str(), temp.c_str()) != 0 ||
          rename(temp.c_str(), target.c_str()) != 0) {
        ADD_FAILURE() << std::strerror(errno);
        return;
      }
    }
  });
  int reads = 0, wrong = 0;
  std::string first_wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads < 4000 && std::chrono::steady_clock::now() < deadline) {
    size_t length = 0;
    char* data = vfs_read_file("shots/p.png", &length);
    const std::string got = data ? std::string(data, length) : "<nil>";
    vfs_free(data);
    ++reads;
    if (std::find(contents.begin(), contents.end(), got) == contents.end() && wrong++ == 0)
      first_wrong = got.size() > 40 ? got.substr(0, 20) + "... (" + std::to_string(got.size()) + " bytes)" : got;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads; the first: " << first_wrong;
}

TEST_F(VfsTest, StreamReadsSeeksAndReportsErrors) {
  vfs.dir.write("ten.bin", "0123456789");
  SDL_RWops* rw = vfs_rwops_open("ten.bin");
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(SDL_RWsize(rw), 10);

  char buf[16] = {};
  EXPECT_EQ(SDL_RWread(rw, buf, 4, 3), 2u);  // two whole objects before the end
  EXPECT_EQ(std::string(buf, 8), "01234567");
  EXPECT_EQ(SDL_RWread(rw, buf, 0, 3), 0u);

  struct Seek {
    Sint64 offset;
    int whence;
    Sint64 result;
    const char* error;
  };
  const Seek seeks[] = {
      {2, RW_SEEK_SET, 2, nullptr},
      {3, RW_SEEK_CUR, 5, nullptr},
      {0, RW_SEEK_CUR, 5, nullptr},
      {-1, RW_SEEK_END, 9, nullptr},
      {-11, RW_SEEK_END, -1, "Attempt to seek past start of file."},
      {-100, RW_SEEK_CUR, -1, "Attempt to seek past start of file."},
      {0, 42, -1, "Invalid 'whence' parameter."},
  };
  for (const Seek& s : seeks) {
    SDL_ClearError();
    EXPECT_EQ(SDL_RWseek(rw, s.offset, s.whence), s.result) << s.offset << " from " << s.whence;
    if (s.error) {
      EXPECT_STREQ(SDL_GetError(), s.error);
    }
  }
  EXPECT_EQ(SDL_RWtell(rw), 9);
  EXPECT_EQ(SDL_RWread(rw, buf, 1, 1), 1u);
  EXPECT_EQ(buf[0], '9');

  // Read-only: a write fails and reports nothing written.
  EXPECT_EQ(SDL_RWwrite(rw, "x", 1, 1), 0u);
  EXPECT_EQ(std::string(SDL_GetError()).rfind("PhysicsFS error: ", 0), 0u);
  EXPECT_EQ(SDL_RWclose(rw), 0);

  EXPECT_EQ(vfs_rwops_open("missing.bin"), nullptr);
  EXPECT_EQ(std::string(SDL_GetError()).rfind("PhysicsFS error: ", 0), 0u);
}

TEST_F(VfsTest, SavesFilesCreatingEachDirectory) {
  const std::string root = vfs.dir.path;
  ASSERT_TRUE(vfs_write_file(root.c_str(), "a/b/c.txt", "hello", 5));
  struct stat st;
  EXPECT_EQ(stat((root + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(vfs.dir.read("a/b/c.txt"), "hello");
  EXPECT_FALSE(vfs.dir.exists("a\\b\\c.txt"));

  ASSERT_TRUE(vfs_write_file(root.c_str(), "a/b/c.txt", "bye", 3));  // replaces
  EXPECT_EQ(vfs.dir.read("a/b/c.txt"), "bye");
  ASSERT_TRUE(vfs_append_file(root.c_str(), "a/b/c.txt", "!!", 2));
  EXPECT_EQ(vfs.dir.read("a/b/c.txt"), "bye!!");
  ASSERT_TRUE(vfs_append_file(root.c_str(), "new/log.txt", "x", 1));  // appending creates
  EXPECT_EQ(vfs.dir.read("new/log.txt"), "x");
  ASSERT_TRUE(vfs_write_file(root.c_str(), "empty.txt", nullptr, 0));
  EXPECT_TRUE(vfs.dir.exists("empty.txt"));
  EXPECT_EQ(vfs.dir.read("empty.txt"), "");

  // A file where a directory should be: the write fails cleanly.
  vfs.dir.write("plain", "file");
  EXPECT_FALSE(vfs_write_file(root.c_str(), "plain/inner.txt", "x", 1));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file size limit for this process while it lives; a write past it fails
// with EFBIG instead of ending the process.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ok = getrlimit(RLIMIT_FSIZE, &saved) == 0;
    old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    ok = ok && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  void (*old_handler)(int) = SIG_DFL;
  bool ok = false;
};

// A whole-file write that fails partway leaves the previous file whole and
// nothing else behind; one that succeeds replaces it, keeping its permissions.
TEST_F(VfsTest, AFailedWriteLeavesThePreviousFileAsItWas) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  const std::string old_save(3000, 'o');
  struct Row {
    const char* name;
    bool existed;
    size_t length;  // written under a limit of 8192 bytes
    bool written;
  };
  const Row rows[] = {
      {"saves/slot1.txt", true, 20000, false},
      {"saves/slot2.txt", false, 20000, false},
      {"saves/slot3.txt", true, 8192, true},
      {"saves/slot4.txt", true, 0, true},
  };
  for (const Row& row : rows) {
    if (row.existed) {
      vfs.dir.write(row.name, old_save);
      ASSERT_EQ(chmod(vfs.dir.file(row.name).c_str(), 0640), 0);
    }
    const std::string data(row.length, 'n');
    log_drain();
    bool result;
    {
      FileSizeLimit limit(8192);
      ASSERT_TRUE(limit.ok);
      result = vfs_write_file(root.c_str(), row.name, data.data(), data.size());
    }
    EXPECT_EQ(result, row.written) << row.name;
    EXPECT_EQ(vfs.dir.exists(row.name), row.existed || row.written) << row.name;
    const std::string now = vfs.dir.read(row.name);
    EXPECT_TRUE(now == (row.written ? data : row.existed ? old_save : "")) << row.name << ": " << now.size() << " bytes";
    if (row.existed) {
      struct stat st;
      ASSERT_EQ(stat(vfs.dir.file(row.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << row.name;
    }
    EXPECT_EQ(log_has_message(log_drain(), "Couldn't write '" + root + "/" + row.name + "': File too large"),
              !row.written)
        << row.name;
  }
  // Nothing but the saves themselves is left in the directory.
  EXPECT_EQ(names_in(root + "/saves"), (std::vector<std::string>{"slot1.txt", "slot3.txt", "slot4.txt"}));
  // Appending stays appending.
  ASSERT_TRUE(vfs_append_file(root.c_str(), "saves/slot4.txt", "+", 1));
  EXPECT_EQ(vfs.dir.read("saves/slot4.txt"), "+");
  // A directory where the file should be is reported as before.
  log_drain();
  EXPECT_FALSE(vfs_write_file(root.c_str(), "saves", "x", 1));
  EXPECT_TRUE(log_has_message(log_drain(), "Couldn't open '" + root + "/saves' for writing: Is a directory"));
}

// Plays the file system and another program for the writes under test
// (vfs_set_file_calls): in each attempt the write calls take `takes` bytes
// each, and the next fails with `error` (a full disk, or a file size limit,
// which is not tried again); after `full_attempts` attempts they write
// through. `act` runs once, before the call numbered `act_before` of the
// first attempt: another program at that moment.
struct FillingDisk {
  static inline std::vector<size_t> takes;
  static inline int full_attempts = 0;
  static inline size_t act_before = 0;
  static inline std::function<void()> act;
  static inline size_t call = 0;
  static inline int error = ENOSPC;
  FillingDisk(std::vector<size_t> each, int attempts, size_t before = 0, std::function<void()> other = nullptr,
              int fails_with = ENOSPC) {
    takes = std::move(each);
    full_attempts = attempts;
    act_before = before;
    act = std::move(other);
    call = 0;
    error = fails_with;
    vfs_set_file_calls(write_call, nullptr);
  }
  ~FillingDisk() {
    vfs_set_file_calls(nullptr, nullptr);
    act = nullptr;
  }
  static ssize_t write_call(int fd, const void* data, size_t length) {
    if (full_attempts <= 0) return write(fd, data, length);
    if (call == act_before && act) {
      const std::function<void()> now = std::move(act);
      act = nullptr;
      now();
    }
    if (call < takes.size()) return write(fd, data, std::min(length, takes[call++]));
    call = 0;
    --full_attempts;
    errno = error;
    return -1;
  }
};

// Another program: appends `text` to the file, or rotates it (empties it
// and writes `text`).
void other_appends(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}
void other_rotates(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

bool has_message_starting(const std::vector<CapturedLine>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const CapturedLine& l) { return l.message.rfind(start, 0) == 0; });
}

// An append (or a new file) that fails partway takes back only the bytes it
// wrote, and only while they are the file's end: another program's lines
// written before, between or after them stay, a log rotated meanwhile keeps
// none of the failed append's bytes, and a name the call made goes with its
// folder. Where it cannot take them back, the log says so.
TEST_F(VfsTest, AFailedAppendTakesBackOnlyItsOwnBytes) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  const std::string head(2000, 'H');
  std::string data;
  for (int i = 0; data.size() < 1000; ++i) data += "game " + std::to_string(i) + "\n";
  const std::string other = "OTHER\n", rotated = "ROTATED\n";
  enum When { never, before_its_bytes, between_its_writes, after_its_bytes };
  struct Row {
    const char* what;
    int mode;
    const char* name;
    std::string before;  // the file before the call ("<none>": not there)
    When when;
    bool rotate;         // else the other program appends
    std::string after;   // the file afterwards
    bool left;           // the log says the file was left
  };
  const std::string none = "<none>";
  const std::string part = data.substr(0, 600), half = data.substr(0, 300);
  const Row rows[] = {
      {"nobody else", 1, "log.txt", head, never, false, head, false},
      {"an append before its bytes", 1, "log.txt", head, before_its_bytes, false, head + other, false},
      {"a rotation before its bytes", 1, "log.txt", head, before_its_bytes, true, rotated, false},
      {"an append after its bytes", 1, "log.txt", head, after_its_bytes, false, head + part + other, true},
      {"a rotation after its bytes", 1, "log.txt", head, after_its_bytes, true, rotated, true},
      {"an append between its writes", 1, "log.txt", head, between_its_writes, false, head + half + other, true},
      {"an empty file", 1, "log.txt", "", never, false, "", false},
      {"a new name", 1, "new/log.txt", none, never, false, none, false},
      {"a new name, appended before", 1, "new/log.txt", none, before_its_bytes, false, other, false},
      {"a new name, appended after", 1, "new/log.txt", none, after_its_bytes, false, part + other, true},
      {"a new file", 2, "new/shot.png", none, never, false, none, false},
      {"a new file, appended after", 2, "new/shot.png", none, after_its_bytes, false, part + other, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = root + "/" + row.name;
    if (row.before != none) vfs.dir.write(row.name, row.before);
    std::function<void()> act;
    if (row.when != never)
      act = [&] { row.rotate ? other_rotates(path, rotated) : other_appends(path, other); };
    const std::vector<size_t> takes = row.when == between_its_writes ? std::vector<size_t>{300, 300}
                                                                     : std::vector<size_t>{600};
    const size_t act_before = row.when == before_its_bytes ? 0 : row.when == between_its_writes ? 1 : takes.size();
    log_drain();
    bool result;
    {
      FillingDisk disk(takes, 100, act_before, act, EFBIG);
      result = vfs_save_file(row.mode, root.c_str(), row.name, data.data(), data.size());
    }
    const auto lines = log_drain();
    EXPECT_FALSE(result);
    size_t length = 0;
    char* text = vfs_read_file(row.name, &length);
    const std::string now = text ? std::string(text, length) : none;
    vfs_free(text);
    EXPECT_TRUE(now == row.after) << now.size() << " bytes, expected " << row.after.size() << ": ..."
                                  << now.substr(now.size() - std::min<size_t>(now.size(), 16));
    EXPECT_EQ(has_message_starting(lines, "Couldn't take back what the failed write put in '" + path + "': "),
              row.left);
    EXPECT_TRUE(log_has_message(lines, "Couldn't write '" + path + "': File too large"));
    if (row.after == none) {
      EXPECT_FALSE(vfs.dir.exists("new")) << "the folder the write made stays";
    }
    std::filesystem::remove_all(root + "/log.txt");
    std::filesystem::remove_all(root + "/new");
  }
}

// A write that fails or is refused leaves no folder it made for the file:
// a name ending in a folder is refused before anything is made, and a
// write that fails (its name too long, a size limit) removes the folders it
// made, the deepest first, each only while empty; a folder that was there,
// or that another program put something in meanwhile, stays.
TEST_F(VfsTest, AWriteThatFailsLeavesNoFolderItMade) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  const std::string long_name(300, 'n');
  enum Failure { refused, too_long, size_limit };
  struct Row {
    std::string name;
    Failure failure;
    std::vector<std::string> left;  // the folders there afterwards (below root, besides "keep")
    bool other_writes = false;      // another program puts a file in "k" meanwhile
  };
  const Row rows[] = {
      {"c/a1.png/", refused, {}},
      {"c/a1.png/.", refused, {}},
      {"c//a1.png//", refused, {}},
      {"d/e/" + long_name, too_long, {}},
      {"d/e/" + long_name + "/x.txt", too_long, {}},
      {"f/g/x.txt", size_limit, {}},
      {"./f/./g//x.txt", size_limit, {}},
      {"keep/h/i/x.txt", size_limit, {}},
      {"k/l/x.txt", size_limit, {"k"}, true},
      {"was/m/x.txt", size_limit, {"was"}},  // "was" is there, empty
  };
  vfs.dir.write("keep/kept.txt", "kept");
  for (const int mode : {0, 1, 2}) {
    for (const Row& row : rows) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + row.name);
      if (row.name.rfind("was/", 0) == 0) {
        ASSERT_EQ(mkdir((root + "/was").c_str(), 0755), 0);
      }
      log_drain();
      bool result;
      {
        std::function<void()> act;
        if (row.other_writes) act = [&] { vfs.dir.write("k/other.txt", "theirs"); };
        FillingDisk disk({}, row.failure == size_limit ? 100 : 0, 0, act, EFBIG);
        result = vfs_save_file(mode, root.c_str(), row.name, "data", 4);
      }
      const auto lines = log_drain();
      EXPECT_FALSE(result);
      if (row.failure == refused) {
        EXPECT_TRUE(log_has_message(lines, "Refusing to write '" + row.name + "' in '" + root +
                                               "': names must end in a file name"));
      }
      std::vector<std::string> folders;
      for (const std::string& n : names_in(root))
        if (n != "keep") folders.push_back(n);
      EXPECT_EQ(folders, row.left);
      EXPECT_EQ(names_in(root + "/keep"), std::vector<std::string>{"kept.txt"});
      if (row.other_writes) {
        EXPECT_EQ(names_in(root + "/k"), std::vector<std::string>{"other.txt"});
      }
      for (const std::string& n : names_in(root))
        if (n != "keep") std::filesystem::remove_all(root + "/" + n);
      for (const std::string& n : names_in(root + "/keep"))
        if (n != "kept.txt") std::filesystem::remove_all(root + "/keep/" + n);
    }
  }
  // The same names written where there is room: the folders are made.
  ASSERT_TRUE(vfs_append_file(root.c_str(), "f/g/x.txt", "a", 1));
  ASSERT_TRUE(vfs_write_file(root.c_str(), "keep/h/i/x.txt", "w", 1));
  EXPECT_EQ(vfs.dir.read("f/g/x.txt"), "a");
  EXPECT_EQ(vfs.dir.read("keep/h/i/x.txt"), "w");

  // A disk with room for three more entries (a full disk, of inodes): the
  // walk stops at the fourth folder, or the file finds no room; either way
  // the folders made go.
  const std::string tiny = root + "/tiny";
  ASSERT_EQ(mkdir(tiny.c_str(), 0755), 0);
  if (mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=1m,nr_inodes=4") != 0)
    GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{tiny};
  for (const int mode : {0, 1, 2}) {
    for (const char* name : {"a/b/c/d/x.txt", "a/b/c/x.txt"}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + name);
      EXPECT_FALSE(vfs_save_file(mode, tiny.c_str(), name, "data", 4));
      EXPECT_EQ(names_in(tiny), std::vector<std::string>{});
    }
  }
  EXPECT_TRUE(vfs_save_file(1, tiny.c_str(), "a/b/x.txt", "data", 4));
}

// The names made like the engine's temporary files, exactly: a dot, the name
// it stands in for, a dot, eight lowercase hex digits and ".tmp".
TEST(VfsTemporaryNames, MatchOnlyTheEnginesOwnPattern) {
  const std::pair<const char*, bool> rows[] = {
      {".slot.txt.0badf00d.tmp", true},   {".a.00000000.tmp", true},         {".x.y.z.ffffffff.tmp", true},
      {".slot.txt.0BADF00D.tmp", false},  {".slot.txt.0badf00.tmp", false},  {".slot.txt.0badf00d0.tmp", false},
      {"slot.txt.0badf00d.tmp", false},   {"..0badf00d.tmp", false},         {".slot.txt.0badf00d.tmp.bak", false},
      {".slot.txt-0badf00d.tmp", false},  {".slot.txt.0badf00g.tmp", false}, {".slot.txt.0badf00d.TMP", false},
      {"", false},                        {".tmp", false},
  };
  for (const auto& [name, matches] : rows) {
    EXPECT_EQ(vfs_is_temporary_name(name), matches) << name;
    EXPECT_EQ(vfs_path_is_temporary(("saves/" + std::string(name)).c_str()), matches) << name;
  }
  // Any component so named: a folder so named is no game's either.
  EXPECT_TRUE(vfs_path_is_temporary(".slot.txt.0badf00d.tmp/inner.txt"));
  EXPECT_TRUE(vfs_path_is_temporary("a/.archive.00000001.tmp/b/c.txt"));
  EXPECT_FALSE(vfs_path_is_temporary("a/archive.00000001.tmp/b/c.txt"));
  // A long name is cut to NAME_MAX - 16 bytes in its temporary files' names.
  const std::string kept(NAME_MAX - 16, 'n');
  EXPECT_TRUE(vfs_is_temporary_name("." + kept + ".0badf00d.tmp"));
  EXPECT_FALSE(vfs_is_temporary_name("." + kept + "n.0badf00d.tmp"));
}

// One spelling for every file call: empty and "." names dropped, a leading
// '/' dropped, a last '/' or "/." kept as one '/' after a name; ".." as a
// name, '\\' and NUL refused; a name made like the engine's temporary files
// hidden (a refusal anywhere wins).
TEST(VfsPaths, EveryFileCallSpellsAPathTheSameWay) {
  const struct Row {
    std::string_view given;
    VfsPathCheck check;
    const char* spelled;
  } rows[] = {
      {"saves/x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"./saves/x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"saves//x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"saves/./x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {".//saves/.//./x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"/saves/x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"//saves/x.txt", VfsPathCheck::ok, "saves/x.txt"},
      {"saves/", VfsPathCheck::ok, "saves/"},
      {"saves/.", VfsPathCheck::ok, "saves/"},
      {"./saves//./", VfsPathCheck::ok, "saves/"},
      {"saves/x.txt/.", VfsPathCheck::ok, "saves/x.txt/"},
      {"", VfsPathCheck::ok, ""},
      {".", VfsPathCheck::ok, ""},
      {"./", VfsPathCheck::ok, ""},
      {"/", VfsPathCheck::ok, ""},
      {"/./.", VfsPathCheck::ok, ""},
      {"v1..2.txt", VfsPathCheck::ok, "v1..2.txt"},
      {"..hidden/...", VfsPathCheck::ok, "..hidden/..."},
      {".hidden/x", VfsPathCheck::ok, ".hidden/x"},
      {"a:b.txt", VfsPathCheck::ok, "a:b.txt"},
      {"..", VfsPathCheck::refused, ""},
      {"a/..", VfsPathCheck::refused, ""},
      {"a/../a/x.txt", VfsPathCheck::refused, ""},
      {"./../x", VfsPathCheck::refused, ""},
      {"a\\b", VfsPathCheck::refused, ""},
      {std::string_view("a\0b", 3), VfsPathCheck::refused, ""},
      {".x.txt.0badf00d.tmp", VfsPathCheck::hidden, ""},
      {".archive.00000001.tmp/app/main.rb", VfsPathCheck::hidden, ""},
      {"./saves/.x.txt.0badf00d.tmp/", VfsPathCheck::hidden, ""},
      {".x.txt.0badf00d.tmp/../y", VfsPathCheck::refused, ""},
      {".x.txt.0BADF00D.tmp", VfsPathCheck::ok, ".x.txt.0BADF00D.tmp"},
  };
  for (const Row& r : rows) {
    std::string out(r.given.size() + 1, '#');
    size_t length = 99;
    EXPECT_EQ(vfs_normal_path(r.given, out.data(), &length), r.check) << r.given;
    if (r.check != VfsPathCheck::ok) continue;
    EXPECT_EQ(out.substr(0, length), r.spelled) << r.given;
    EXPECT_EQ(out[length], '\0') << r.given;
    char* readable = vfs_readable_path(std::string(r.given).c_str());
    EXPECT_STREQ(readable, r.spelled) << r.given;
    SDL_free(readable);
  }
  for (const char* refused : {"..", "a/../b", ".x.txt.0badf00d.tmp"}) EXPECT_EQ(vfs_readable_path(refused), nullptr);
  EXPECT_EQ(vfs_readable_path(nullptr), nullptr);
}

// Writes take the spellings the readers take: "./", "//" and "." inside are
// one file, also for an append and for a delete; a last '/' or "/." names a
// folder, so no file is written there.
TEST_F(VfsTest, WritesAndDeletesTakeEverySpellingOfAName) {
  const std::string root = vfs.dir.path + "/game";
  const char* spellings[] = {"saves/x.txt", "./saves/x.txt", "saves//x.txt", "saves/./x.txt", ".//saves/./x.txt"};
  std::string expected;
  for (const char* name : spellings) {
    ASSERT_TRUE(vfs_append_file(root.c_str(), name, "+", 1)) << name;
    expected += "+";
    EXPECT_EQ(vfs.dir.read("game/saves/x.txt"), expected) << name;
  }
  for (const char* name : spellings) {
    ASSERT_TRUE(vfs_write_file(root.c_str(), name, name, std::strlen(name))) << name;
    EXPECT_EQ(vfs.dir.read("game/saves/x.txt"), name);
    size_t length = 0;
    char* read = vfs_read_file((std::string("game/") + name).c_str(), &length);
    EXPECT_STREQ(read, name);
    SDL_free(read);
    EXPECT_EQ(names_in(root + "/saves"), std::vector<std::string>{"x.txt"}) << name;
  }
  for (const char* name : {"saves/x.txt/", "saves/x.txt/."}) EXPECT_FALSE(vfs_write_file(root.c_str(), name, "f", 1));
  EXPECT_EQ(vfs.dir.read("game/saves/x.txt"), spellings[4]);
  for (const char* name : spellings) {
    ASSERT_TRUE(vfs_write_file(root.c_str(), "saves/x.txt", "x", 1));
    EXPECT_TRUE(vfs_delete_below(root.c_str(), name)) << name;
    EXPECT_FALSE(vfs.dir.exists("game/saves/x.txt")) << name;
  }
  for (const char* name : {"./saves/.", "saves/"}) {
    ASSERT_TRUE(vfs_write_file(root.c_str(), "saves/x.txt", "x", 1));
    ASSERT_TRUE(vfs_delete_below(root.c_str(), "saves/x.txt"));
    EXPECT_TRUE(vfs_delete_below(root.c_str(), name)) << name;
    EXPECT_FALSE(vfs.dir.exists("game/saves")) << name;
  }
  for (const char* name : {"saves/../saves/x.txt", ".", "./"}) {
    errno = 0;
    EXPECT_FALSE(vfs_delete_below(root.c_str(), name)) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
}

// What interrupted writes left: a write of a name removes those of that
// name; the sweep at start removes every abandoned one below a directory.
// Neither touches a temporary file a write still holds, a name that only
// looks like one, or anything behind or at a symbolic link.
TEST_F(VfsTest, AbandonedTemporaryFilesAreRemovedAndNothingElse) {
  ASSERT_TRUE(log_preinit());
  TempDir outside;
  outside.write(".far.txt.0badf00d.tmp", "outside");
  const std::string root = vfs.dir.path;
  struct Row {
    const char* path;
    bool gone_after_write;  // of saves/slot.txt
    bool gone_after_sweep;
  };
  const Row rows[] = {
      {"saves/.slot.txt.0badf00d.tmp", true, true},
      {"saves/.slot.txt.ffffffff.tmp", true, true},
      {"saves/.slot.txt.12345678.tmp", false, false},  // held by a write in progress
      {"saves/.other.txt.0badf00d.tmp", false, true},
      {"saves/deeper/.slot.txt.0badf00d.tmp", false, true},
      {".top.txt.0badf00d.tmp", false, true},
      {"saves/.slot.txt.0BADF00D.tmp", false, false},
      {"saves/.slot.txt.0badf00.tmp", false, false},
      {"saves/slot.txt.0badf00d.tmp", false, false},
      {"saves/.slot.txt.0badf00d.tmp.bak", false, false},
  };
  for (const Row& row : rows) vfs.dir.write(row.path, "partial");
  ASSERT_EQ(mkdir((root + "/saves/.dir.txt.0badf00d.tmp").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.file(".far.txt.0badf00d.tmp").c_str(), (root + "/saves/.slot.txt.aaaaaaaa.tmp").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), (root + "/linked").c_str()), 0);
  const int held = open((root + "/saves/.slot.txt.12345678.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  ASSERT_TRUE(vfs_write_file(root.c_str(), "saves/slot.txt", "new", 3));
  EXPECT_EQ(vfs.dir.read("saves/slot.txt"), "new");
  for (const Row& row : rows) EXPECT_EQ(vfs.dir.exists(row.path), !row.gone_after_write) << "after write: " << row.path;
  log_drain();
  EXPECT_EQ(vfs_remove_abandoned_temporaries(root.c_str(), true), 3);
  EXPECT_TRUE(log_has_message(log_drain(), "Removed 3 temporary files left by interrupted writes in '" + root + "'"));
  for (const Row& row : rows) EXPECT_EQ(vfs.dir.exists(row.path), !row.gone_after_sweep) << "after sweep: " << row.path;
  close(held);
  struct stat st;
  EXPECT_EQ(lstat((root + "/saves/.slot.txt.aaaaaaaa.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat((root + "/saves/.dir.txt.0badf00d.tmp").c_str(), &st), 0);
  EXPECT_EQ(outside.read(".far.txt.0badf00d.tmp"), "outside");
  // Once no write holds it, it is abandoned too; one level only when asked.
  vfs.dir.write("saves/deeper/.slot.txt.0badf00d.tmp", "partial");
  EXPECT_EQ(vfs_remove_abandoned_temporaries((root + "/saves").c_str(), false), 1);
  EXPECT_TRUE(vfs.dir.exists("saves/deeper/.slot.txt.0badf00d.tmp"));
  // The temporary files of a name longer than the kept length carry the name
  // cut short: still hidden from the readers, removed by a write of the name
  // and by the sweep.
  const std::string long_name(NAME_MAX - 5, 'n');
  const std::string long_temp = "long/." + long_name.substr(0, NAME_MAX - 16) + ".0badf00d.tmp";
  vfs.dir.write(long_temp, "partial");
  EXPECT_FALSE(vfs_exists(long_temp.c_str()));
  EXPECT_EQ(vfs_read_file(long_temp.c_str(), nullptr), nullptr);
  ASSERT_TRUE(vfs_write_file(root.c_str(), "long/" + long_name, "new", 3));
  EXPECT_EQ(vfs.dir.read("long/" + long_name), "new");
  EXPECT_FALSE(vfs.dir.exists(long_temp));
  vfs.dir.write(long_temp, "partial");
  EXPECT_EQ(vfs_remove_abandoned_temporaries((root + "/long").c_str(), false), 1);
  EXPECT_FALSE(vfs.dir.exists(long_temp));
}

// Records what the writes put on the disk while it lives; `block(path)`
// holds the worker that syncs that file, once the file is on the disk and
// while the sync still holds it open, until `unblock`.
struct DiskEvents {
  struct Event {
    VfsDiskEvent what;
    std::string path;
    bool operator==(const Event& o) const { return what == o.what && path == o.path; }
  };
  struct Hold {
    std::promise<void> blocked, gate;
    std::shared_future<void> is_blocked = blocked.get_future().share();
    bool waiting = false, open = false;
  };
  static inline std::mutex m;
  static inline std::vector<Event> seen;
  static inline std::vector<std::pair<std::string, std::shared_ptr<Hold>>> holds;
  // A write waiting on a full disk lets every held sync go on.
  static inline std::atomic<bool> release_on_full_disk{false};
  DiskEvents() {
    release_on_full_disk = false;
    seen.clear();
    vfs_set_disk_observer(record);
  }
  ~DiskEvents() {
    unblock();
    vfs_set_disk_observer(nullptr);
    std::lock_guard lock(m);
    holds.clear();
  }
  static void record(VfsDiskEvent what, const char* path) {
    if (what == VfsDiskEvent::full_disk_wait && release_on_full_disk) unblock();
    std::shared_ptr<Hold> hold;
    {
      std::lock_guard lock(m);
      seen.push_back({what, path});
      for (auto& [p, h] : holds) {
        if (what != VfsDiskEvent::file_synced || p != path || h->waiting || h->open) continue;
        h->waiting = true;
        hold = h;
        break;
      }
    }
    if (hold) {
      hold->blocked.set_value();
      hold->gate.get_future().wait();
    }
  }
  // Makes the next sync of `path` wait inside the worker, once it has begun.
  void block(const std::string& path) {
    std::lock_guard lock(m);
    holds.emplace_back(path, std::make_shared<Hold>());
  }
  // Waits (a minute at most) until the sync of `path` (the last blocked when
  // none is named) is held.
  bool wait_blocked(const std::string& path = {}) {
    std::shared_future<void> is_blocked;
    {
      std::lock_guard lock(m);
      for (auto& [p, h] : holds)
        if (path.empty() || p == path) is_blocked = h->is_blocked;
    }
    return is_blocked.valid() && is_blocked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // Lets the held sync of `path` (every one when none is named) go on.
  static void unblock(const std::string& path = {}) {
    std::lock_guard lock(m);
    for (auto& [p, h] : holds) {
      if ((!path.empty() && p != path) || h->open) continue;
      h->open = true;
      h->gate.set_value();
    }
  }
  std::vector<Event> events() {
    std::lock_guard lock(m);
    return seen;
  }
  int count(VfsDiskEvent what, const std::string& path) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(seen.begin(), seen.end(), Event{what, path}));
  }
};

// Runs `body` in a child process as the user nobody, so file permissions
// count (root passes them all): 1 when it returned true, 0 false, -1 when
// the child could not drop its privileges.
int as_nobody(const passwd& nobody, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0) _exit(2);
    _exit(body() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return WEXITSTATUS(status);
}

// A whole-file write answers as a plain write of the file would: a file the
// process may not write is refused; one it may write is written, in place
// where no replacement can take its place (its directory is not writable,
// a shared directory refuses the rename, the owner would change).
TEST_F(VfsTest, WholeFileWritesKeepThePlainWritesPermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files of two users and drop to one of them";
  const passwd* found = getpwnam("nobody");
  if (!found) GTEST_SKIP() << "no user 'nobody' to drop to";
  const passwd nobody = *found;
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  struct Dir {
    const char* name;
    bool theirs;  // owned by nobody
    mode_t mode;
  };
  for (const Dir& d : {Dir{"locked", false, 0755}, Dir{"sticky", false, 01777}, Dir{"own", true, 0755},
                       Dir{"shared", false, 0777}}) {
    const std::string path = root + "/" + d.name;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), d.mode), 0);
    if (d.theirs) {
      ASSERT_EQ(chown(path.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    }
  }
  struct Row {
    const char* name;
    bool exists;
    bool theirs;  // the file is owned by nobody
    mode_t mode;
    bool written;
  };
  const Row rows[] = {
      {"locked/slot.txt", true, true, 0644, true},     // a directory it may not write
      {"sticky/slot.txt", true, false, 0666, true},    // a shared sticky directory
      {"shared/slot.txt", true, false, 0666, true},    // another user's file, which keeps its owner
      {"own/slot.txt", true, true, 0644, true},
      {"own/writeonly.txt", true, true, 0200, true},   // its disk sync opens it as it can
      {"own/readonly.txt", true, true, 0444, false},   // refused as a plain write refuses it
      {"locked/theirs.txt", true, false, 0644, false},
      {"locked/new.txt", false, false, 0, false},
  };
  const std::string old_text = "previous";
  // Alone, and with the janitor's workers committing the replacements.
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "with workers" : "without workers");
    for (const Row& row : rows) {
      if (!row.exists) continue;
      vfs.dir.write(row.name, old_text);
      const std::string path = vfs.dir.file(row.name);
      ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
      if (row.theirs) {
        ASSERT_EQ(chown(path.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
      }
    }
    for (const Row& row : rows) {
      const int result = as_nobody(nobody, [&] {
        if (workers && !janitor_init_for_cpus(8)) return false;
        DiskEvents events;
        const bool written = vfs_write_file(root.c_str(), row.name, "replaced", 8);
        if (workers) janitor_shutdown();
        // A replacement the workers took over was put on the disk.
        const bool replaced = written && std::string_view(row.name).substr(0, 4) == "own/";
        return written && (!replaced || events.count(VfsDiskEvent::file_synced, root + "/" + row.name) == 1);
      });
      ASSERT_NE(result, -1) << "could not run as nobody";
      EXPECT_EQ(result, row.written ? 1 : 0) << row.name;
      EXPECT_EQ(vfs.dir.read(row.name), row.written ? "replaced" : row.exists ? old_text : "") << row.name;
      struct stat st;
      if (!row.exists) continue;
      ASSERT_EQ(stat(vfs.dir.file(row.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, row.theirs ? nobody.pw_uid : 0u) << row.name;
      EXPECT_EQ(st.st_mode & 07777, row.mode) << row.name;
    }
  }
  // Nothing but the files themselves is left.
  EXPECT_EQ(names_in(root + "/locked"), (std::vector<std::string>{"slot.txt", "theirs.txt"}));
  EXPECT_EQ(names_in(root + "/sticky"), (std::vector<std::string>{"slot.txt"}));
  EXPECT_EQ(names_in(root + "/shared"), (std::vector<std::string>{"slot.txt"}));
  EXPECT_EQ(names_in(root + "/own"), (std::vector<std::string>{"readonly.txt", "slot.txt", "writeonly.txt"}));
}

TEST_F(VfsTest, RefusesNamesThatLeaveTheDirectory) {
  const std::string root = vfs.dir.path + "/game";
  const std::string_view rows[] = {
      "/etc/passwd", "../escape.txt", "a/../../escape.txt", "..", "a/..", "a\\b.txt",
      "..\\escape.txt", std::string_view("ok.txt\0/../x", 12), std::string_view("a\0b", 3), "",
      // The engine's own temporary names: a file so named would be swept away.
      ".slot.txt.0badf00d.tmp", "saves/.x.01234567.tmp",
      // ... and so is a folder so named: the listings and deletes would pass it by.
      ".d.12345678.tmp/inner.txt", "saves/.d.12345678.tmp/deeper/inner.txt",
  };
  for (std::string_view name : rows) {
    EXPECT_FALSE(vfs_write_file(root.c_str(), name, "x", 1)) << std::string(name);
    EXPECT_FALSE(vfs_append_file(root.c_str(), name, "x", 1)) << std::string(name);
  }
  EXPECT_FALSE(vfs.dir.exists("escape.txt"));
  EXPECT_FALSE(vfs.dir.exists("game"));  // nothing was created on the way
  // Dots that are not ".." are ordinary.
  EXPECT_TRUE(vfs_write_file(root.c_str(), "saves/.hidden/slot.1.dat", "x", 1));
  EXPECT_EQ(vfs.dir.read("game/saves/.hidden/slot.1.dat"), "x");
}

// A FIFO (with or without a reader) or a socket at the path of a save is
// refused at once with a log line; nothing waits for a reader.
TEST_F(VfsTest, WritesRefuseWhatIsNotARegularFile) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Row {
    const char* name;
    bool reader;  // a reader holds the FIFO open
  };
  const Row rows[] = {{"pipe", false}, {"pipe", true}, {"sock", false}};
  for (const Row& row : rows) {
    for (int mode : {0, 1}) {
      int reader = row.reader ? open((root + "/pipe").c_str(), O_RDONLY | O_NONBLOCK) : -1;
      log_drain();
      // Run aside, so a write that blocks fails the test instead of hanging it.
      auto result = std::async(std::launch::async, [&] { return vfs_save_file(mode, root.c_str(), row.name, "x", 1); });
      bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      if (!finished) {
        int unblock = open((root + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
        result.wait();
        if (unblock >= 0) close(unblock);
      }
      EXPECT_TRUE(finished) << row.name << " mode " << mode;
      EXPECT_FALSE(result.get()) << row.name << " mode " << mode;
      if (reader >= 0) {
        char c;
        EXPECT_LE(read(reader, &c, 1), 0) << "nothing reached the reader";
        close(reader);
      }
      bool logged = false;
      for (const CapturedLine& l : log_drain())
        logged = logged || l.message == "Refusing to write '" + std::string(row.name) + "' in '" + root +
                                            "': it is not a regular file (a FIFO, device or socket)";
      EXPECT_TRUE(logged) << row.name << " mode " << mode;
    }
  }
  close(sock);
  struct stat st;
  ASSERT_EQ(stat((root + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A regular file beside them is written as before.
  EXPECT_TRUE(vfs_write_file(root.c_str(), "plain.txt", "ok", 2));
  EXPECT_EQ(vfs.dir.read("plain.txt"), "ok");
}

// Reading one is refused at once too: opening a FIFO waits for a writer.
TEST_F(VfsTest, ReadsRefuseAFifo) {
  ASSERT_TRUE(log_preinit());
  ASSERT_EQ(mkfifo((vfs.dir.path + "/pipe").c_str(), 0644), 0);
  log_drain();
  size_t len = 7;
  auto result = std::async(std::launch::async, [&] { return vfs_read_file("pipe", &len); });
  bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!finished) {
    int unblock = open((vfs.dir.path + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    result.wait();
    if (unblock >= 0) close(unblock);
  }
  EXPECT_TRUE(finished);
  char* got = result.get();
  EXPECT_EQ(got, nullptr);
  vfs_free(got);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(log_has_message(log_drain(), "Refusing to read 'pipe': it is not a regular file"));
}

// The allocator hands every call to SDL's allocation functions: counted here
// through SDL's hooks.
struct SdlAllocCounts {
  SDL_malloc_func malloc_fn;
  SDL_calloc_func calloc_fn;
  SDL_realloc_func realloc_fn;
  SDL_free_func free_fn;
  int mallocs, reallocs, frees;
};
SdlAllocCounts sdl_counts;
void* SDLCALL counting_malloc(size_t n) { return ++sdl_counts.mallocs, sdl_counts.malloc_fn(n); }
void* SDLCALL counting_calloc(size_t n, size_t size) { return sdl_counts.calloc_fn(n, size); }
void* SDLCALL counting_realloc(void* p, size_t n) { return ++sdl_counts.reallocs, sdl_counts.realloc_fn(p, n); }
void SDLCALL counting_free(void* p) {
  if (p) ++sdl_counts.frees;
  sdl_counts.free_fn(p);
}

TEST(VfsAllocator, RoutesThroughSdl) {
  EXPECT_EQ(vfs_physfs_allocator.Init, nullptr);
  EXPECT_EQ(vfs_physfs_allocator.Deinit, nullptr);
  sdl_counts = {};
  SDL_GetMemoryFunctions(&sdl_counts.malloc_fn, &sdl_counts.calloc_fn, &sdl_counts.realloc_fn, &sdl_counts.free_fn);
  ASSERT_EQ(SDL_SetMemoryFunctions(counting_malloc, counting_calloc, counting_realloc, counting_free), 0);
  void* p = vfs_physfs_allocator.Malloc(16);
  void* q = p ? vfs_physfs_allocator.Realloc(p, 4096) : nullptr;
  if (q) vfs_physfs_allocator.Free(q);
  SdlAllocCounts seen = sdl_counts;
  SDL_SetMemoryFunctions(sdl_counts.malloc_fn, sdl_counts.calloc_fn, sdl_counts.realloc_fn, sdl_counts.free_fn);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(seen.mallocs, 1);
  EXPECT_EQ(seen.reallocs, 1);
  EXPECT_EQ(seen.frees, 1);
}


// Whole-file writes while the janitor runs: the write renames the new content
// into place and a worker syncs it to the disk later. `hold()` keeps every
// worker busy, so those syncs stay queued until `release()`.
struct VfsSyncTest : VfsTest {
  void SetUp() override {
    VfsTest::SetUp();
    vfs_disk_quit();  // a fresh run: nothing learnt by an earlier test in this process
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(janitor_init_for_cpus(8));
    ASSERT_GT(janitor_thread_count(), 1);
  }
  void TearDown() override {
    release();
    janitor_shutdown();
  }
  void hold() { ASSERT_TRUE(workers.hold()); }
  // Waits until the janitor's lane has freed every old content handed to
  // it, within a minute.
  static bool frees_done() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (janitor_pending(JANITOR_TARGET_LANE) > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void release() { workers.release(); }
  bool write(const std::string& name, const std::string& data) {
    return vfs_write_file(vfs.dir.path.c_str(), name.c_str(), data.data(), data.size());
  }
  std::string read(const char* path) {
    size_t length = 0;
    char* text = vfs_read_file(path, &length);
    std::string out = text ? std::string(text, length) : "<none>";
    vfs_free(text);
    return out;
  }
  std::vector<std::string> temporaries(const std::string& sub) {
    std::vector<std::string> out;
    for (const std::string& n : names_in(vfs.dir.path + "/" + sub))
      if (vfs_is_temporary_name(n)) out.push_back(n);
    return out;
  }
  JanitorHold workers;
};

int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count - 1;  // the listing's own
}

// A write that returns true has its content in place at once, however the
// file is looked at: through the virtual file system or as another process
// would (a plain read of the file), while its disk sync still waits.
TEST_F(VfsSyncTest, EveryWayOfLookingAtTheFileSeesTheNewContent) {
  vfs.dir.write("saves/slot.txt", "previous");
  const std::string big(300000, 'b');
  struct Row {
    const char* what;
    std::string data;
    std::function<std::string()> look;
    std::string seen;
  };
  const Row rows[] = {
      {"read", "first", [&] { return read("saves/slot.txt"); }, "first"},
      {"read of an empty write", "", [&] { return read("saves/slot.txt"); }, ""},
      {"read of a large write", big,
       [&] {
         const std::string now = read("saves/slot.txt");
         return now == big ? "the large content" : now.substr(0, 40);
       },
       "the large content"},
      {"lines", "a\nb", [&] { return std::to_string(lines_of("saves/slot.txt").size()); }, "2"},
      {"size", "12345", [&] { return std::to_string(vfs_file_size("saves/slot.txt")); }, "5"},
      {"stream", "streamed",
       [&] {
         SDL_RWops* rw = vfs_rwops_open("saves/slot.txt");
         const std::string size = rw ? std::to_string(SDL_RWsize(rw)) : "<none>";
         if (rw) SDL_RWclose(rw);
         return size;
       },
       "8"},
      {"append",
       "base",
       [&] {
         EXPECT_TRUE(vfs_append_file(vfs.dir.path.c_str(), "saves/slot.txt", "+more", 5));
         return vfs.dir.read("saves/slot.txt");
       },
       "base+more"},
      {"delete",
       "doomed",
       [&] {
         const bool deleted = vfs_delete_below(vfs.dir.path.c_str(), "saves/slot.txt");
         const std::string after = vfs.dir.exists("saves/slot.txt") ? "present" : "gone";
         vfs.dir.write("saves/slot.txt", "previous");
         return std::string(deleted ? "deleted, " : "refused, ") + after;
       },
       "deleted, gone"},
  };
  for (const Row& row : rows) {
    hold();
    ASSERT_TRUE(write("saves/slot.txt", row.data)) << row.what;
    EXPECT_TRUE(vfs.dir.read("saves/slot.txt") == row.data) << row.what << ": a plain read saw the old content";
    EXPECT_EQ(row.look(), row.seen) << row.what;
    release();
  }
  // A new file exists at once, however its name was spelt.
  hold();
  ASSERT_TRUE(write("./saves//new.txt", "new"));
  EXPECT_EQ(vfs.dir.read("saves/new.txt"), "new");
  EXPECT_TRUE(vfs_exists("saves/new.txt"));
  release();
  janitor_shutdown();
  EXPECT_EQ(temporaries("saves"), std::vector<std::string>{});
}

// Writes in a row: each is in place when it returns and holds no descriptor;
// the syncs that run later change nothing of what was written, and remove the
// links to the replaced content and what interrupted writes left.
TEST_F(VfsSyncTest, WritesInARowAreEachInPlaceAtOnce) {
  vfs.dir.write("saves/slot.txt", "previous");
  vfs.dir.write("saves/.slot.txt.0badf00d.tmp", "left by an interrupted write");
  hold();
  const int descriptors = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(write("saves/slot.txt", "save " + std::to_string(i)));
    ASSERT_EQ(vfs.dir.read("saves/slot.txt"), "save " + std::to_string(i));
  }
  // The old contents kept aside hold one descriptor of their folder.
  EXPECT_EQ(open_descriptors(), descriptors + 1);
  release();
  // Now the workers sync while the writes go on.
  for (int i = 50; i < 200; ++i) {
    const std::string content = std::string(static_cast<size_t>(i) * 37, 'x') + std::to_string(i);
    ASSERT_TRUE(write("saves/slot.txt", content));
    if (i % 3 == 0) {
      ASSERT_EQ(read("saves/slot.txt").substr(static_cast<size_t>(i) * 37), std::to_string(i));
    }
  }
  janitor_shutdown();
  EXPECT_EQ(vfs.dir.read("saves/slot.txt"), std::string(199 * 37, 'x') + "199");
  EXPECT_EQ(temporaries("saves"), std::vector<std::string>{});
}

// A game that writes many files in one tick, while no sync has run yet, holds
// no descriptor for any of them: 1,000 files fit under a limit of 1,024 open
// descriptors, and everything else the process opens meanwhile still opens.
TEST_F(VfsSyncTest, AThousandFilesInOneTickUnderADescriptorLimitOf1024) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const int descriptors = open_descriptors();
  ASSERT_LT(descriptors, 900) << "the test process itself holds too many descriptors";
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  hold();
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += write("many/file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(other, 0);
  if (other >= 0) close(other);
  EXPECT_EQ(open_descriptors(), descriptors);
  release();
  janitor_shutdown();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(written, 1000);
  for (int i = 0; i < 1000; i += 111) EXPECT_EQ(vfs.dir.read("many/file" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  EXPECT_EQ(temporaries("many"), std::vector<std::string>{});
}

// A file, then a folder of the same name in the same tick: the file is in
// place, so the second write cannot make the folder and fails, and the file
// keeps what the first write gave it.
TEST_F(VfsSyncTest, AFileThenAFolderOfTheSameName) {
  hold();
  ASSERT_TRUE(write("a", "the file"));
  EXPECT_FALSE(write("a/b", "inside"));
  release();
  janitor_shutdown();
  EXPECT_EQ(vfs.dir.read("a"), "the file");
  EXPECT_EQ(temporaries(""), std::vector<std::string>{});
}

// A process killed right after its writes returned true keeps every one of
// them, although none of their disk syncs has run (this is a process death,
// not a power cut: the kernel still has the content).
TEST_F(VfsSyncTest, WritesThatReturnedTrueSurviveTheProcessBeingKilled) {
  janitor_shutdown();  // the child starts its own
  constexpr int k_files = 50;
  for (int i = 0; i < k_files; ++i) vfs.dir.write("saves/s" + std::to_string(i), std::string(200000, 'o'));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (!janitor_init_for_cpus(8)) _exit(2);
    hold();  // no sync runs before the kill
    for (int i = 0; i < k_files; ++i) {
      const std::string data = std::string(200000, 'n') + std::to_string(i);
      if (!vfs_write_file(vfs.dir.path.c_str(), "saves/s" + std::to_string(i), data.data(), data.size())) _exit(3);
    }
    const char all = 'w';
    if (::write(ready[1], &all, 1) != 1) _exit(4);
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  char got = 0;
  const ssize_t n = ::read(ready[0], &got, 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  ASSERT_EQ(n, 1) << "the child's writes failed, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int i = 0; i < k_files; ++i) {
    const std::string now = vfs.dir.read("saves/s" + std::to_string(i));
    EXPECT_TRUE(now == std::string(200000, 'n') + std::to_string(i)) << "saves/s" << i << " lost its write";
  }
  // What the killed process kept aside goes with the next sweep.
  vfs_remove_abandoned_temporaries(vfs.dir.path.c_str(), true);
  EXPECT_EQ(temporaries("saves"), std::vector<std::string>{});
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// What reaches the disk, and in which order: with workers, each file's
// content after its rename, then its folder (which a lone write's sync puts
// on the disk itself); without one, the content before the rename and the
// folder right after it.
TEST_F(VfsSyncTest, EachWriteReachesTheDiskContentFirst) {
  using E = DiskEvents::Event;
  const std::string root = vfs.dir.path;
  const std::string key = root + "/alone/slot.txt";
  vfs.dir.write("alone/slot.txt", "previous");
  auto of_alone = [&](const std::vector<E>& all) {
    std::vector<E> out;
    for (const E& e : all)
      if (e.path.rfind(root + "/alone", 0) == 0) out.push_back(e);
    return out;
  };
  {
    DiskEvents events;
    hold();
    ASSERT_TRUE(write("alone/slot.txt", "with workers"));
    ASSERT_TRUE(write("many/a.txt", "a"));
    ASSERT_TRUE(write("many/b.txt", "b"));
    release();
    janitor_shutdown();
    EXPECT_EQ(of_alone(events.events()), (std::vector<E>{{VfsDiskEvent::renamed, key},
                                                         {VfsDiskEvent::file_synced, key},
                                                         {VfsDiskEvent::directory_synced, root + "/alone"}}));
    EXPECT_GE(events.count(VfsDiskEvent::directory_synced, root + "/many"), 1);
  }
  {
    DiskEvents events;  // no worker runs now
    ASSERT_TRUE(write("alone/slot.txt", "without workers"));
    EXPECT_EQ(of_alone(events.events()), (std::vector<E>{{VfsDiskEvent::file_synced, key},
                                                         {VfsDiskEvent::renamed, key},
                                                         {VfsDiskEvent::directory_synced, root + "/alone"}}));
  }
  EXPECT_EQ(vfs.dir.read("alone/slot.txt"), "without workers");
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

std::vector<std::string> listing(const std::string& directory) {
  std::vector<std::string> out;
  for (const std::string& n : names_in(directory))
    if (!vfs_is_temporary_name(n)) out.push_back(n);
  return out;
}

// A game deletes a folder one tick after saving in it, while the syncs of
// its files still wait: a folder whose listing is empty is deleted (the
// engine's own hidden files in it go first), and those syncs do not bring it
// back. A temporary file that a write holds keeps its folder.
TEST_F(VfsSyncTest, AFolderWhoseListingIsEmptyCanBeDeleted) {
  const std::string root = vfs.dir.path;
  const char* files[] = {"slot/a.txt", "slot/b.txt", "slot/deeper/c.txt"};
  for (const char* f : files) vfs.dir.write(f, "old");
  hold();
  for (int i = 0; i < 3; ++i) {
    for (const char* f : files) ASSERT_TRUE(write(f, "save " + std::to_string(i)));
    ASSERT_TRUE(write("elsewhere/x.txt", "kept " + std::to_string(i)));
  }
  EXPECT_EQ(listing(root + "/slot/deeper"), std::vector<std::string>{"c.txt"});
  for (const char* name : {"slot/deeper/c.txt", "slot/deeper", "slot/a.txt", "slot/b.txt", "slot"}) {
    EXPECT_TRUE(vfs_delete_below(root.c_str(), name)) << name << ": " << std::strerror(errno);
  }
  EXPECT_FALSE(vfs.dir.exists("slot"));
  release();
  janitor_shutdown();
  EXPECT_FALSE(vfs.dir.exists("slot")) << "a sync made the deleted folder again";
  EXPECT_EQ(vfs.dir.read("elsewhere/x.txt"), "kept 2");
  EXPECT_EQ(temporaries("elsewhere"), std::vector<std::string>{});

  vfs.dir.write("busy/.z.txt.12345678.tmp", "a write under way");
  const int held = open((root + "/busy/.z.txt.12345678.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_FALSE(vfs_delete_below(root.c_str(), "busy"));
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(vfs.dir.exists("busy/.z.txt.12345678.tmp"));
  close(held);
  EXPECT_TRUE(vfs_delete_below(root.c_str(), "busy"));
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// The old contents kept aside until their syncs run stay few: at most two
// of a name (one for the sync under way, one for the queued one), and 256
// files and 64 MB in all, here at ten times those figures.
TEST_F(VfsSyncTest, TheOldContentsKeptAsideAreBounded) {
  const std::string root = vfs.dir.path;
  auto hidden = [&](const std::string& sub) {
    int64_t files = 0, bytes = 0;
    for (const std::string& n : temporaries(sub)) {
      struct stat st;
      if (stat((root + "/" + sub + "/" + n).c_str(), &st) != 0) continue;
      ++files;
      bytes += st.st_size;
    }
    return std::make_pair(files, bytes);
  };
  {
    // One name, rewritten while its sync is under way.
    DiskEvents events;
    vfs.dir.write("saves/slot.txt", "v0");
    events.block(root + "/saves/slot.txt");
    ASSERT_TRUE(write("saves/slot.txt", "v1"));
    ASSERT_TRUE(events.wait_blocked());
    for (int i = 2; i <= 100; ++i) ASSERT_TRUE(write("saves/slot.txt", "v" + std::to_string(i)));
    // The older contents go to the lane at once; what stays is the one
    // the running sync began with and the newest one the queued sync keeps.
    ASSERT_TRUE(frees_done());
    std::vector<std::string> kept;
    for (const std::string& n : temporaries("saves")) kept.push_back(vfs.dir.read("saves/" + n));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"v0", "v99"}));
    events.unblock();
    janitor_shutdown();
    ASSERT_TRUE(janitor_init_for_cpus(8));
  }
  // 2,560 names.
  for (int i = 0; i < 2560; ++i) vfs.dir.write("many/f" + std::to_string(i), "old");
  hold();
  for (int i = 0; i < 2560; ++i) ASSERT_TRUE(write("many/f" + std::to_string(i), "new"));
  EXPECT_EQ(hidden("many").first, 256);
  release();
  janitor_shutdown();  // every sync done
  ASSERT_TRUE(janitor_init_for_cpus(8));
  // 640 MB of old contents (sparse files: the bound counts their sizes).
  for (int i = 0; i < 40; ++i) {
    vfs.dir.write("big/f" + std::to_string(i), "");
    ASSERT_EQ(truncate(vfs.dir.file("big/f" + std::to_string(i)).c_str(), 16 << 20), 0);
  }
  hold();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write("big/f" + std::to_string(i), "small"));
  EXPECT_EQ(hidden("big"), std::make_pair(int64_t{4}, int64_t{64} << 20));
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));
  // The new link's own bytes count: ten of 20 MB keep three.
  for (int i = 0; i < 10; ++i) {
    vfs.dir.write("huge/f" + std::to_string(i), "");
    ASSERT_EQ(truncate(vfs.dir.file("huge/f" + std::to_string(i)).c_str(), 20 << 20), 0);
  }
  hold();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(write("huge/f" + std::to_string(i), "small"));
  EXPECT_EQ(hidden("huge"), std::make_pair(int64_t{3}, int64_t{60} << 20));
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));
  // Each folder holding links keeps one descriptor: 32 folders at most.
  for (int i = 0; i < 64; ++i) vfs.dir.write("dirs/d" + std::to_string(i) + "/f", "old");
  hold();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write("dirs/d" + std::to_string(i) + "/f", "new"));
  int64_t in_folders = 0;
  for (int i = 0; i < 64; ++i) in_folders += hidden("dirs/d" + std::to_string(i)).first;
  EXPECT_EQ(in_folders, 32);
  const int descriptors_held = open_descriptors();
  release();
  janitor_shutdown();
  EXPECT_LE(open_descriptors(), descriptors_held - 32);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(vfs.dir.read("dirs/d" + std::to_string(i) + "/f"), "new");
  EXPECT_EQ(vfs.dir.read("saves/slot.txt"), "v100");
  for (const char* sub : {"saves", "many", "big", "huge", "dirs/d0"})
    EXPECT_EQ(temporaries(sub), std::vector<std::string>{}) << sub;
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// On a disk with room for the game's files but not for the old contents
// kept aside as well, those go and the write is made at once: a 10 MB file
// rewritten while its syncs wait, on a 24 MB file system. A write that does
// not fit even then still fails, the file as it was, and at once: neither
// waits, although a sync holds a file open on another file system meanwhile.
TEST_F(VfsSyncTest, AFullDiskGivesUpTheOldContentsKeptAsideFirst) {
  ASSERT_TRUE(log_preinit());
  const std::string small = vfs.dir.path + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=24m") != 0)
    GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  auto content = [](int i) { return std::string(10 << 20, static_cast<char>('a' + i)); };
  ASSERT_TRUE(vfs_write_file(small.c_str(), "big.bin", content(0).data(), content(0).size()));
  DiskEvents events;
  events.block(vfs.dir.path + "/elsewhere.txt");
  ASSERT_TRUE(write("elsewhere.txt", "held open by its sync"));
  ASSERT_TRUE(events.wait_blocked());
  hold();
  for (int i = 1; i <= 6; ++i) {
    const std::string c = content(i);
    EXPECT_TRUE(vfs_write_file(small.c_str(), "big.bin", c.data(), c.size())) << "write " << i;
  }
  EXPECT_TRUE(vfs.dir.read("small/big.bin") == content(6));
  const std::string huge(30 << 20, 'h');
  EXPECT_FALSE(vfs_write_file(small.c_str(), "big.bin", huge.data(), huge.size()));
  EXPECT_TRUE(vfs.dir.read("small/big.bin") == content(6));
  EXPECT_EQ(events.count(VfsDiskEvent::full_disk_wait, small + "/big.bin"), 0);
  events.unblock();
  release();
  janitor_shutdown();
  EXPECT_EQ(temporaries("small"), std::vector<std::string>{});
  // What was given up counts no more: elsewhere the bounds are whole again
  // (four old contents of 16 MB).
  ASSERT_TRUE(janitor_init_for_cpus(8));
  for (int i = 0; i < 8; ++i) {
    vfs.dir.write("big/f" + std::to_string(i), "");
    ASSERT_EQ(truncate(vfs.dir.file("big/f" + std::to_string(i)).c_str(), 16 << 20), 0);
  }
  hold();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(write("big/f" + std::to_string(i), "small"));
  EXPECT_EQ(temporaries("big").size(), 4u);
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// The sweep at start runs on a worker, so the start goes on at once, and
// removes every abandoned temporary file however many there are; one stopped
// by a quit leaves the rest to the next run.
TEST_F(VfsSyncTest, TheStartSweepRunsOnAWorkerAndLeavesNothing) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  constexpr int k_folders = 5, k_each = 5000;
  for (int d = 0; d < k_folders; ++d) {
    vfs.dir.write("left" + std::to_string(d) + "/kept.txt", "the game's");
    for (int i = 0; i < k_each; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/left%d/.f%d.txt.%08x.tmp", root.c_str(), d, i, i);
      const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      close(fd);
    }
  }
  auto left = [&] {
    size_t n = 0;
    for (int d = 0; d < k_folders; ++d) n += temporaries("left" + std::to_string(d)).size();
    return n;
  };
  hold();
  ASSERT_TRUE(vfs_sweep_in_background(root.c_str(), true));
  EXPECT_EQ(left(), size_t{k_folders * k_each}) << "the sweep ran on the caller's thread";
  vfs_stop_background_sweeps();  // the quit comes first
  release();
  janitor_shutdown();
  EXPECT_EQ(left(), size_t{k_folders * k_each});
  // A quit while the sweep is inside a folder stops it there.
  static std::atomic<int> slices{0};
  slices = 0;
  vfs_set_disk_observer([](VfsDiskEvent what, const char*) {
    if (what == VfsDiskEvent::swept && slices++ == 0) vfs_stop_background_sweeps();
  });
  ASSERT_TRUE(janitor_init_for_cpus(8));
  ASSERT_TRUE(vfs_sweep_in_background(root.c_str(), true));
  janitor_shutdown();
  vfs_set_disk_observer(nullptr);
  EXPECT_LT(left(), size_t{k_folders * k_each});
  EXPECT_GE(left(), size_t{k_folders * k_each - 256});
  ASSERT_TRUE(janitor_init_for_cpus(8));
  ASSERT_TRUE(vfs_sweep_in_background(root.c_str(), true));
  janitor_shutdown();
  EXPECT_EQ(left(), 0u);
  for (int d = 0; d < k_folders; ++d) EXPECT_EQ(vfs.dir.read("left" + std::to_string(d) + "/kept.txt"), "the game's");
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// A small file system of `size` mounted below the test's directory for the
// life of the record; `ok` false (and the test skipped) where mounting is
// not allowed.
struct SmallDisk {
  std::string path;
  bool ok = false;
  SmallDisk(const std::string& root, const char* size) : path(root + "/small") {
    if (mkdir(path.c_str(), 0755) != 0) return;
    ok = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (ok) umount2(path.c_str(), MNT_DETACH);
  }
};

// An append or a new file that does not fit is never left half written: it
// returns false with the file as it was, or, where giving up what the engine
// kept aside makes room, true with the data in the file exactly once.
TEST_F(VfsSyncTest, AWriteThatFailsForSpaceLeavesTheFileAsItWas) {
  ASSERT_TRUE(log_preinit());
  SmallDisk disk(vfs.dir.path, "6m");
  if (!disk.ok) GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  const char* at = disk.path.c_str();
  std::string lines;
  for (int i = 0; lines.size() < (3 << 20); ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string two_mb(2 << 20, 'o');
  ASSERT_TRUE(vfs_write_file(at, "log.txt", "HEAD\n", 5));
  ASSERT_TRUE(vfs_write_file(at, "other.bin", two_mb.data(), two_mb.size()));
  janitor_shutdown();  // their syncs done
  ASSERT_TRUE(janitor_init_for_cpus(8));
  // The old content of other.bin stays aside while its sync waits: 2 MB
  // free, and 4 MB once it goes.
  hold();
  ASSERT_TRUE(vfs_write_file(at, "other.bin", two_mb.data(), two_mb.size()));
  ASSERT_EQ(temporaries("small").size(), 1u);
  EXPECT_TRUE(vfs_append_file(at, "log.txt", lines.data(), lines.size()));
  EXPECT_TRUE(vfs.dir.read("small/log.txt") == "HEAD\n" + lines) << vfs.dir.read("small/log.txt").size();
  // Nothing is left to give up now: these never fit.
  const std::string huge(8 << 20, 'h');
  EXPECT_FALSE(vfs_append_file(at, "log.txt", huge.data(), huge.size()));
  EXPECT_TRUE(vfs.dir.read("small/log.txt") == "HEAD\n" + lines) << vfs.dir.read("small/log.txt").size();
  EXPECT_FALSE(vfs_save_file(2, at, "new.bin", huge.data(), huge.size()));
  EXPECT_FALSE(vfs.dir.exists("small/new.bin"));
  EXPECT_TRUE(vfs_save_file(2, at, "new.bin", "n", 1));
  EXPECT_EQ(vfs.dir.read("small/new.bin"), "n");
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// A file system that reports an error when a file is closed, after every
// byte was written (network and user-space ones can), for the writes under
// test; `first` runs before it reports (a file system losing the bytes).
struct FailingClose {
  static inline std::function<void()> first;
  explicit FailingClose(std::function<void()> before) {
    first = std::move(before);
    vfs_set_file_calls(nullptr, close_call);
  }
  ~FailingClose() {
    vfs_set_file_calls(nullptr, nullptr);
    first = nullptr;
  }
  static int close_call(int fd) {
    close(fd);
    if (first) first();
    errno = ENOSPC;
    return -1;
  }
};

// An append or a new file whose close reports an error once every byte was
// written is never made again (its bytes would be there twice), though
// giving up an old content kept aside would let it be: true when the file
// holds the bytes, and false with them taken back when it does not.
TEST_F(VfsSyncTest, AnAppendWhoseCloseFailsIsNeverMadeAgain) {
  const std::string root = vfs.dir.path;
  const std::string head = "HEAD\n", data(5000, 'd'), none = "<none>";
  struct Row {
    const char* what;
    int mode;
    const char* name;
    bool exists;
    bool lost;  // the file system lost the bytes
    bool result;
    std::string after;
  };
  const Row rows[] = {
      {"an append, the bytes there", 1, "log.txt", true, false, true, head + data},
      {"a new file, the bytes there", 2, "new/shot.png", false, false, true, data},
      {"an append, the bytes lost", 1, "log.txt", true, true, false, head},
      {"an append to a new name, the bytes lost", 1, "new/log.txt", false, true, false, none},
      {"a new file, the bytes lost", 2, "new/shot.png", false, true, false, none},
  };
  hold();
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = root + "/" + row.name;
    if (row.exists) vfs.dir.write(row.name, head);
    // An old content kept aside: a full disk would give it up and try again.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(write("aside.bin", "v" + std::to_string(round++)));
    ASSERT_FALSE(temporaries("").empty());
    log_drain();
    bool result;
    {
      FailingClose closing([&] {
        if (!row.lost) return;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string zeros(data.size(), '\0');
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), row.exists ? 5 : 0), static_cast<ssize_t>(zeros.size()));
        close(fd);
      });
      result = vfs_save_file(row.mode, root.c_str(), row.name, data.data(), data.size());
    }
    const auto lines = log_drain();
    EXPECT_EQ(result, row.result);
    const std::string now = read(row.name);
    EXPECT_TRUE(now == row.after) << now.size() << " bytes, expected " << row.after.size();
    const std::string closing =
        "Closing '" + path + "' reported an error (No space left on device) after every byte was written";
    if (row.result) {
      EXPECT_TRUE(log_has_message(lines, closing + "; the file holds them"));
    } else {
      EXPECT_TRUE(log_has_message(lines, closing + ", and the file does not hold them: they were taken back"));
      EXPECT_TRUE(
          log_has_message(lines, "Couldn't write '" + path + "': No space left on device (reported when closing it)"));
    }
    if (row.after == none) {
      EXPECT_FALSE(vfs.dir.exists("new"));
    }
    std::filesystem::remove_all(root + "/log.txt");
    std::filesystem::remove_all(root + "/new");
  }
}

// An append that could not take back what it wrote before the disk filled
// up is not made again, though giving up the old content kept aside makes
// room for it now: false, and the file holds the part only, never the part
// and the whole. The part stays where the file system refuses to cut the
// file (append-only) or another program appended after it.
TEST_F(VfsSyncTest, AnAppendThatCouldNotBeTakenBackIsNotMadeAgain) {
  const std::string root = vfs.dir.path;
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += "line " + std::to_string(i) + "\n";
  const std::string head = "HEAD\n", other = "OTHER\n";
  // Another program appends after its first 600 bytes.
  ASSERT_TRUE(write("aside.bin", "0"));
  janitor_shutdown();  // its sync done
  ASSERT_TRUE(janitor_init_for_cpus(8));
  hold();
  ASSERT_TRUE(write("aside.bin", "1"));
  ASSERT_EQ(temporaries("").size(), 1u);
  vfs.dir.write("log.txt", head);
  log_drain();
  bool result;
  {
    FillingDisk disk({600}, 1, 1, [&] { other_appends(root + "/log.txt", other); });
    result = vfs_append_file(root.c_str(), "log.txt", data.data(), data.size());
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(vfs.dir.read("log.txt") == head + data.substr(0, 600) + other) << vfs.dir.read("log.txt").size();
  EXPECT_TRUE(
      has_message_starting(log_drain(), "Couldn't take back what the failed write put in '" + root + "/log.txt'"));
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));

  // The file system refuses to cut the file: an append-only file on a
  // small disk that fills up.
  SmallDisk disk(root, "8m");
  if (!disk.ok) GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  const char* at = disk.path.c_str();
  const std::string two_mb(2 << 20, 'o');
  ASSERT_TRUE(vfs_write_file(at, "other.bin", two_mb.data(), two_mb.size()));
  janitor_shutdown();  // its sync done
  ASSERT_TRUE(janitor_init_for_cpus(8));
  hold();
  ASSERT_TRUE(vfs_write_file(at, "other.bin", two_mb.data(), two_mb.size()));
  ASSERT_EQ(temporaries("small").size(), 1u);  // the old 2 MB kept aside
  vfs.dir.write("small/locked.txt", head);
  const int locked = open((disk.path + "/locked.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(locked, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_APPEND_FL;
  if (ioctl(locked, FS_IOC_SETFLAGS, &flags) != 0) {
    close(locked);
    GTEST_SKIP() << "can't make a file append-only here: " << std::strerror(errno);
  }
  struct Unlock {
    int fd, flags;
    ~Unlock() {
      int unlocked = flags & ~FS_APPEND_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &unlocked);
      close(fd);
    }
  } unlock{locked, flags};
  // Half a megabyte free: the append fills it and fails.
  struct statvfs room;
  ASSERT_EQ(statvfs(at, &room), 0);
  const uint64_t free_bytes = uint64_t{room.f_bavail} * room.f_frsize;
  ASSERT_GT(free_bytes, uint64_t{1} << 20);
  const int filler = open((disk.path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  const std::string chunk(free_bytes - (512 << 10), 'f');
  ASSERT_EQ(::write(filler, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  close(filler);
  log_drain();
  EXPECT_FALSE(vfs_append_file(at, "locked.txt", data.data(), data.size()));
  const std::string now = vfs.dir.read("small/locked.txt");
  EXPECT_GT(now.size(), head.size());
  EXPECT_LT(now.size(), head.size() + data.size()) << "the part and the whole";
  EXPECT_TRUE(now == head + data.substr(0, now.size() - std::min(now.size(), head.size()))) << now.size();
  EXPECT_TRUE(log_has_message(log_drain(), "Couldn't take back what the failed write put in '" + disk.path +
                                               "/locked.txt': Operation not permitted"));
  release();
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// True while the thread `tid` of this process sleeps in a futex: on a lock
// or a condition, as /proc shows it.
bool sleeping_in_futex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  return static_cast<bool>(f >> call) && call == std::to_string(SYS_futex);
}

// A sync that holds a file's descriptor keeps the content a later write
// replaced on the disk until it ends. A write that finds the disk full,
// once the links aside are given up, waits for that sync when its content
// would make the room, and tries once more: here a 6 MB file and its
// temporary on 14 MB, the third save fitting only once the sync has let go.
// The wait is bounded: a sync that never ends costs the write two seconds,
// and a thread that marks its ticks waits so once a tick (after a wait in
// vain, the tick's other writes fail at once).
TEST_F(VfsSyncTest, AFullDiskWaitsForTheSyncsThatHoldReplacedContents) {
  ASSERT_TRUE(log_preinit());
  SmallDisk disk(vfs.dir.path, "14m");
  if (!disk.ok) GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  const char* at = disk.path.c_str();
  const std::string key = disk.path + "/save.bin";
  auto content = [](int i) { return std::string(6 << 20, static_cast<char>('a' + i)); };
  auto save = [&](int i) { return vfs_write_file(at, "save.bin", content(i).data(), content(i).size()); };
  auto saved = [&](int i) { return vfs.dir.read("small/save.bin") == content(i); };
  ASSERT_TRUE(vfs_write_file(at, "save.bin", "0", 1));
  janitor_shutdown();  // its sync done
  ASSERT_TRUE(janitor_init_for_cpus(8));
  DiskEvents events;
  // The sync of content i holds it open, and content i + 1 replaces it: 12
  // of the 14 MB are taken.
  auto replace_while_synced = [&](int i) {
    events.block(key);
    ASSERT_TRUE(save(i));
    ASSERT_TRUE(events.wait_blocked());  // its sync holds content i open
    ASSERT_TRUE(save(i + 1));
  };
  replace_while_synced(1);
  // The held sync goes on only once this thread sleeps in the write's wait.
  const pid_t writer = gettid();
  std::atomic<bool> written{false};
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!written && std::chrono::steady_clock::now() < deadline) {
      if (events.count(VfsDiskEvent::full_disk_wait, key) > 0 && sleeping_in_futex(writer)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    events.unblock();
  });
  EXPECT_TRUE(save(3)) << "the write did not wait for the sync that held the content it replaced";
  written = true;
  releaser.join();
  EXPECT_TRUE(saved(3));
  EXPECT_EQ(events.count(VfsDiskEvent::full_disk_wait, key), 1);
  janitor_shutdown();
  ASSERT_TRUE(janitor_init_for_cpus(8));

  // A sync that does not end, and a game thread: the first write waits in
  // vain and fails, the tick's next fails at once; the next tick's waits
  // again, and the sync ending meanwhile makes the room.
  replace_while_synced(4);
  std::atomic<int> done{0};
  bool first = true, second = true, next_tick = false;
  int waits_in_tick = 0;
  std::thread game([&] {
    vfs_disk_tick();
    first = save(6);
    second = save(7);
    waits_in_tick = events.count(VfsDiskEvent::full_disk_wait, key) - 1;
    done = 2;
    vfs_disk_tick();
    DiskEvents::release_on_full_disk = true;
    next_tick = save(8);
    done = 3;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool bounded = done >= 2;
  if (!bounded) events.unblock();  // lets the unbounded wait end
  game.join();
  events.unblock();
  ASSERT_TRUE(bounded) << "a write waited over a minute for a sync that did not end";
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(waits_in_tick, 1) << "writes of one tick waited again after a wait in vain";
  EXPECT_TRUE(next_tick);
  EXPECT_TRUE(saved(8));
  EXPECT_EQ(events.count(VfsDiskEvent::full_disk_wait, key), 3);
  janitor_shutdown();
  EXPECT_EQ(temporaries("small"), std::vector<std::string>{});
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// Opens again a file this process holds open under `path` although no name
// links it any more (as another program could, through /proc); -1 when none.
int open_deleted(const std::string& path) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int fd = -1;
  while (const dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path + " (deleted)") continue;
    fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    break;
  }
  closedir(d);
  return fd;
}

// A wait in vain: the sync a write waited for lets go of the content it
// held, but the room does not come free (another program holds that
// content too, as it could take the room). The write fails, and the tick's
// next write fails at once although another sync holds a content that would
// make its room; the next tick's write waits for that one.
TEST_F(VfsSyncTest, AfterAWaitInVainTheTicksOtherWritesFailAtOnce) {
  ASSERT_TRUE(log_preinit());
  SmallDisk disk(vfs.dir.path, "14m");
  if (!disk.ok) GTEST_SKIP() << "can't mount a small file system here: " << std::strerror(errno);
  const char* at = disk.path.c_str();
  const std::string three_mb(3 << 20, '3'), x(3 << 20, 'x');
  // The syncs of a name go to one worker, chosen by a hash of the name (the
  // last worker is the log's): b is a name whose syncs go to another than a's.
  auto worker = [&](const std::string& name) {
    return std::hash<std::string>{}(disk.path + "/" + name) % static_cast<size_t>(janitor_thread_count() - 1);
  };
  std::string b = "b0.bin";
  for (int i = 1; worker(b) == worker("a.bin"); ++i) b = "b" + std::to_string(i) + ".bin";
  DiskEvents events;
  // Each sync holds its new file's content open, and that content is
  // replaced (linked aside or not: its room stays taken while it is open).
  for (const std::string& name : {std::string("a.bin"), b}) {
    events.block(disk.path + "/" + name);
    ASSERT_TRUE(vfs_write_file(at, name, three_mb.data(), three_mb.size()));
    ASSERT_TRUE(events.wait_blocked(disk.path + "/" + name));
    ASSERT_TRUE(vfs_write_file(at, name, three_mb.data(), three_mb.size()));
  }
  // All but half a megabyte taken: x.bin does not fit, either held content
  // would make its room.
  struct statvfs room;
  ASSERT_EQ(statvfs(at, &room), 0);
  const int64_t free_now = static_cast<int64_t>(room.f_bfree) * static_cast<int64_t>(room.f_frsize);
  ASSERT_GT(free_now, int64_t{512} << 10);
  vfs.dir.write("small/ballast", std::string(static_cast<size_t>(free_now - (512 << 10)), 'b'));
  std::atomic<int> step{0};
  std::atomic<pid_t> game_tid{0};
  bool first = true, second = true, next_tick = false;
  int waits_in_tick = 0;
  std::thread game([&] {
    game_tid = gettid();
    vfs_disk_tick();
    first = vfs_write_file(at, "x.bin", x.data(), x.size());
    second = vfs_write_file(at, "x.bin", x.data(), x.size());
    waits_in_tick = events.count(VfsDiskEvent::full_disk_wait, disk.path + "/x.bin");
    step = 1;
    vfs_disk_tick();
    DiskEvents::release_on_full_disk = true;
    next_tick = vfs_write_file(at, "x.bin", x.data(), x.size());
    step = 2;
  });
  // The first wait: a.bin's sync lets go once the game thread sleeps in it,
  // and what it held stays held here.
  int kept = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (step == 0 && std::chrono::steady_clock::now() < deadline) {
    if (kept < 0 && events.count(VfsDiskEvent::full_disk_wait, disk.path + "/x.bin") > 0 && sleeping_in_futex(game_tid)) {
      kept = open_deleted(disk.path + "/a.bin");
      events.unblock(disk.path + "/a.bin");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (step < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  events.unblock();
  game.join();
  EXPECT_GE(kept, 0) << "no wait, or no content held";
  if (kept >= 0) close(kept);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(waits_in_tick, 1) << "a write waited again in a tick after a wait in vain";
  EXPECT_TRUE(next_tick);
  EXPECT_TRUE(vfs.dir.read("small/x.bin") == x);
  EXPECT_EQ(events.count(VfsDiskEvent::full_disk_wait, disk.path + "/x.bin"), 2);
  janitor_shutdown();
  EXPECT_EQ(temporaries("small"), std::vector<std::string>{});
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// The game's thread frees no old content while there is room under the
// bounds: the janitor's lane does, a thread of its own, promptly even while
// every sync waits (here every worker is held), and the old content a sync
// kept goes to it too once the sync has run; the syncs, which read a folder
// for leftovers, leave them to it. A folder renamed meanwhile by another
// program keeps none of them either.
TEST_F(VfsSyncTest, TheOldContentsAreFreedOnTheirOwnLane) {
  static std::mutex m;
  static std::vector<SDL_threadID> freed_on;
  {
    std::lock_guard lock(m);
    freed_on.clear();
  }
  vfs_set_disk_observer([](VfsDiskEvent what, const char*) {
    std::lock_guard lock(m);
    if (what == VfsDiskEvent::freed) freed_on.push_back(SDL_ThreadID());
  });
  auto name = [](const char* folder, int i) { return std::string(folder) + "/f" + std::to_string(i); };
  for (int i = 0; i < 10; ++i)
    for (const char* folder : {"live", "stays"}) vfs.dir.write(name(folder, i), "old");
  hold();
  for (int round = 0; round < 10; ++round)
    for (int i = 0; i < 10; ++i)
      for (const char* folder : {"live", "stays"}) ASSERT_TRUE(write(name(folder, i), "r" + std::to_string(round)));
  // Each queued sync keeps the newest content its name replaced; the 180
  // older ones are freed although no sync has run.
  ASSERT_TRUE(frees_done());
  EXPECT_EQ(temporaries("live").size() + temporaries("stays").size(), 20u) << "the frees waited behind the syncs";
  {
    std::lock_guard lock(m);
    ASSERT_EQ(freed_on.size(), 180u);
    for (const SDL_threadID t : freed_on) {
      EXPECT_EQ(t, freed_on[0]) << "frees ran on more than the lane's thread";
      EXPECT_NE(t, SDL_ThreadID());
    }
  }
  ASSERT_EQ(rename((vfs.dir.path + "/live").c_str(), (vfs.dir.path + "/moved").c_str()), 0);
  release();
  janitor_shutdown();
  vfs_set_disk_observer(nullptr);
  EXPECT_EQ(temporaries("moved"), std::vector<std::string>{});
  EXPECT_EQ(temporaries("stays"), std::vector<std::string>{});
  {
    std::lock_guard lock(m);
    ASSERT_EQ(freed_on.size(), 200u);
    for (const SDL_threadID t : freed_on) EXPECT_NE(t, SDL_ThreadID());
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(vfs.dir.read(name("moved", i)), "r9");
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// Each folder holding links aside keeps one descriptor for as long as any
// of its links is there, however the links of other folders come and go
// meanwhile (a folder opened after it, a folder deleted): every link goes
// in the end, and each descriptor is closed once its folder holds none.
TEST_F(VfsSyncTest, AFoldersDescriptorLastsAsLongAsItsLinks) {
  const std::string root = vfs.dir.path;
  for (const char* f : {"a/1", "b/1", "c/1"}) vfs.dir.write(f, "old");
  const int descriptors = open_descriptors();
  hold();
  ASSERT_TRUE(write("a/1", "new"));    // a holds one link
  ASSERT_TRUE(write("a/1", "newer"));  // two, and the first goes to the lane
  ASSERT_TRUE(frees_done());
  ASSERT_EQ(temporaries("a").size(), 1u);
  // Folders opened after it, and one deleted with its link.
  ASSERT_TRUE(write("b/1", "new"));
  ASSERT_TRUE(write("c/1", "new"));
  EXPECT_TRUE(vfs_delete_below(root.c_str(), "c/1"));
  EXPECT_TRUE(vfs_delete_below(root.c_str(), "c")) << std::strerror(errno);
  ASSERT_TRUE(write("c/1", "again"));
  ASSERT_TRUE(write("c/1", "and again"));
  EXPECT_EQ(open_descriptors(), descriptors + 3) << "one descriptor for each of a, b and c";
  release();
  janitor_shutdown();
  for (const char* sub : {"a", "b", "c"}) EXPECT_EQ(temporaries(sub), std::vector<std::string>{}) << sub;
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(vfs.dir.read("a/1"), "newer");
  EXPECT_EQ(vfs.dir.read("c/1"), "and again");
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// The sweep at start goes in slices between the first worker's other jobs:
// the syncs queued while it runs do not wait for its end.
TEST_F(VfsSyncTest, NoSyncWaitsForTheStartSweep) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  constexpr int k_left = 25000;
  ASSERT_EQ(mkdir((root + "/left").c_str(), 0755), 0);
  for (int i = 0; i < k_left; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/left/.f%d.txt.%08x.tmp", root.c_str(), i, i);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  // What each worker did, in order: a slice of the sweep, or a sync.
  static std::mutex m;
  static std::vector<std::pair<VfsDiskEvent, SDL_threadID>> done;
  done.clear();
  vfs_set_disk_observer([](VfsDiskEvent what, const char*) {
    if (what != VfsDiskEvent::file_synced && what != VfsDiskEvent::swept) return;
    std::lock_guard lock(m);
    done.emplace_back(what, SDL_ThreadID());
  });
  hold();
  ASSERT_TRUE(vfs_sweep_in_background(root.c_str(), true));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(write("saves/s" + std::to_string(i) + ".txt", "x"));
  release();
  janitor_shutdown();
  vfs_set_disk_observer(nullptr);
  EXPECT_EQ(temporaries("left").size(), 0u);
  std::lock_guard lock(m);
  // On the sweep's own worker every sync queued while it ran came after its
  // first slice and before its second.
  SDL_threadID sweeper = 0;
  int slices = 0, syncs = 0, on_sweeper = 0;
  for (const auto& [what, thread] : done) {
    if (what == VfsDiskEvent::swept) {
      sweeper = thread;
      ++slices;
      continue;
    }
    ++syncs;
    if (thread != sweeper) continue;
    ++on_sweeper;
    EXPECT_EQ(slices, 1) << "a sync waited for the sweep";
  }
  EXPECT_EQ(syncs, 30);
  EXPECT_GT(slices, 10);
  EXPECT_GE(on_sweeper, 1);
  ASSERT_TRUE(janitor_init_for_cpus(8));  // for TearDown
}

// At the quit, many syncs still queued (a game writing new names every
// tick on a slow disk) are done by putting each file system on the disk
// once, then each folder, instead of one sync per name; a few are still
// synced one by one, and a write after the quit began gets its own sync.
TEST_F(VfsSyncTest, TheQuitPutsEachFileSystemOnTheDiskOnceForManySyncs) {
  ASSERT_TRUE(log_preinit());
  const std::string root = vfs.dir.path;
  SmallDisk disk(root, "8m");  // a second file system, where mounting is allowed
  struct Row {
    int names;
    bool at_once;
  };
  for (const Row row : {Row{10, false}, Row{1000, true}}) {
    const std::string many = "many" + std::to_string(row.names);
    DiskEvents events;
    hold();
    for (int i = 0; i < row.names; ++i) ASSERT_TRUE(write(many + "/n" + std::to_string(i), "x" + std::to_string(i)));
    ASSERT_TRUE(write("other/o.txt", "o"));
    if (disk.ok) { ASSERT_TRUE(vfs_write_file(disk.path.c_str(), "s/on_small.txt", "s", 1)); }
    vfs_disk_quit();
    ASSERT_TRUE(write("late.txt", "after the quit began"));
    release();
    janitor_shutdown();
    int file_syncs = 0, systems = 0;
    for (const DiskEvents::Event& e : events.events()) {
      file_syncs += e.what == VfsDiskEvent::file_synced && e.path.rfind(root + "/" + many + "/", 0) == 0;
      systems += e.what == VfsDiskEvent::file_system_synced;
    }
    EXPECT_EQ(file_syncs, row.at_once ? 0 : row.names) << row.names << " names";
    EXPECT_EQ(systems, row.at_once ? (disk.ok ? 2 : 1) : 0) << row.names << " names";
    EXPECT_GE(events.count(VfsDiskEvent::directory_synced, root + "/" + many), 1) << row.names << " names";
    EXPECT_GE(events.count(VfsDiskEvent::directory_synced, root + "/other"), 1) << row.names << " names";
    if (disk.ok) { EXPECT_GE(events.count(VfsDiskEvent::directory_synced, disk.path + "/s"), 1) << row.names << " names"; }
    EXPECT_EQ(events.count(VfsDiskEvent::file_synced, root + "/late.txt"), 1) << row.names << " names";
    for (int i = 0; i < row.names; i += 97) EXPECT_EQ(vfs.dir.read(many + "/n" + std::to_string(i)), "x" + std::to_string(i));
    EXPECT_EQ(temporaries(many), std::vector<std::string>{});
    ASSERT_TRUE(janitor_init_for_cpus(8));  // for the next row and TearDown
  }
}

}  // namespace
