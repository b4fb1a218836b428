// Directory listings over the virtual file system: every mount merged, links
// and the engine's temporary files left out, an entry that vanishes while
// the directory is read never costs the listing, an archive is listed by
// itself; and a folder whose listing is empty deletes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <physfs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/core/vfs_list.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"
#include "tests/support/zip_writer.h"

namespace {

using Names = std::vector<std::string>;

// nullopt-like marker for a failed listing.
const Names k_failed{"<failed>"};

Names listed(const char* directory) {
  char** list = vfs_list(directory);
  if (!list) return k_failed;
  Names out;
  for (char** n = list; *n; ++n) out.emplace_back(*n);
  vfs_free_list(list);
  return out;
}

std::string stored_zip(const ZipFiles& files) { return zip_stored(files); }
std::string stored_zip(const std::string& name, const std::string& data) { return stored_zip({{name, data}}); }

// A packaged game's executable: a program with the archive appended.
std::string packaged(const std::vector<std::pair<std::string, std::string>>& files) {
  return "\x7f" "ELF" + std::string(4092, '\x01') + stored_zip(files);
}

struct VfsList : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(vfs.ok) << vfs.error; }
  void TearDown() override { vfs_list_set_entry_hook(nullptr); }
  TempVfs vfs;
};

// What the listing shows: the names of every mount holding the directory,
// each once and sorted, mount points on the way, archives too; never a link,
// a temporary file or anything of a directory reached through a link.
TEST_F(VfsList, MergesEveryMountAndLeavesOutLinksAndTemporaries) {
  TempDir game;
  TempDir extra;
  vfs.dir.write("d/b.txt", "");
  vfs.dir.write("d/both.txt", "");
  vfs.dir.write("d/.b.txt.0123abcd.tmp", "");
  vfs.dir.write("d/sub/x.txt", "");
  game.write("d/a.txt", "");
  game.write("d/both.txt", "");
  game.write("real/r.txt", "");
  extra.write("m.txt", "");
  ASSERT_EQ(symlink("b.txt", vfs.dir.file("d/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(game.file("real").c_str(), vfs.dir.file("linked").c_str()), 0);
  vfs.dir.write("pack.zip", stored_zip("d/zipped.txt", "z"));
  ASSERT_NE(PHYSFS_mount(game.path.c_str(), nullptr, 1), 0);
  ASSERT_NE(PHYSFS_mount(extra.path.c_str(), "mods/extra", 1), 0);
  const std::pair<const char*, Names> rows[] = {
      {"d", {"a.txt", "b.txt", "both.txt", "sub"}},
      {"/d//", {"a.txt", "b.txt", "both.txt", "sub"}},
      {"d/sub", {"x.txt"}},
      {"mods", {"extra"}},
      {"mods/extra", {"m.txt"}},
      {"linked", {}},
      {"missing", {}},
      {"d/b.txt", {}},
      {"d/../d", {}},
      {"d:", {}},
      // "." names the folder it stands in, as in every file call; ".." never
      // leads anywhere, so nothing outside a mount is reached through its
      // mount point.
      {"d/.", {"a.txt", "b.txt", "both.txt", "sub"}},
      {"/d/.//", {"a.txt", "b.txt", "both.txt", "sub"}},
      {"d/sub/.", {"x.txt"}},
      {"mods/.", {"extra"}},
      {"mods/extra/.", {"m.txt"}},
      {"mods/extra/..", {}},
      {"mods/extra/../..", {}},
      {"mods/extra/./..", {}},
      {"d/..", {}},
      {"d/./sub", {"x.txt"}},
      {"./d//./sub/", {"x.txt"}},
      {"d/./.", {"a.txt", "b.txt", "both.txt", "sub"}},
      {"./mods/./extra", {"m.txt"}},
      {"linked/.", {}},
      {"./linked", {}},
  };
  for (const auto& [directory, expected] : rows) EXPECT_EQ(listed(directory), expected) << directory;
  const Names root = listed("");
  for (const char* top : {".", "/.", "./", "/"}) EXPECT_EQ(listed(top), root) << top;
  for (const char* name : {"d", "mods", "real", "pack.zip"})
    EXPECT_NE(std::find(root.begin(), root.end(), name), root.end()) << name;
  EXPECT_EQ(std::find(root.begin(), root.end(), "linked"), root.end());
  // An archive's names join the others.
  ASSERT_NE(PHYSFS_mount(vfs.dir.file("pack.zip").c_str(), nullptr, 1), 0);
  EXPECT_EQ(listed("d"), (Names{"a.txt", "b.txt", "both.txt", "sub", "zipped.txt"}));
  EXPECT_EQ(listed("d/."), (Names{"a.txt", "b.txt", "both.txt", "sub", "zipped.txt"}));
  EXPECT_EQ(listed("mods"), Names{"extra"});
  EXPECT_EQ(listed(""), root);  // the archive adds nothing of its own there
}

// An entry removed between reading the directory and looking at the entry is
// left out; the rest of the listing is whole.
TEST_F(VfsList, AnEntryThatVanishesMeanwhileIsLeftOut) {
  for (const char* name : {"a.txt", "gone1.txt", "m.txt", "gone2.txt", "z.txt"}) vfs.dir.write(std::string("d/") + name, "x");
  static std::string root;
  root = vfs.dir.path;
  vfs_list_set_entry_hook([](const char*, const char* name) {
    if (std::strncmp(name, "gone", 4) == 0) std::remove((root + "/d/" + name).c_str());
  });
  EXPECT_EQ(listed("d"), (Names{"a.txt", "m.txt", "z.txt"}));
}

// A folder whose files are rewritten all the time, with the temporary files
// and the links aside of whole-file writes appearing and vanishing in it:
// every listing shows every file and nothing else.
TEST_F(VfsList, AFolderRewrittenAllTheTimeIsAlwaysListedWhole) {
  ASSERT_TRUE(log_preinit());
  ASSERT_TRUE(janitor_init_for_cpus(8));
  constexpr int k_files = 20;
  Names expected;
  for (int i = 0; i < k_files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    expected.emplace_back(name);
    vfs.dir.write(std::string("d/") + name, "first");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    const std::string data(512, 'w');
    while (!stop.load()) {
      for (const std::string& name : expected) {
        if (!vfs_write_file(vfs.dir.path.c_str(), "d/" + name, data.data(), data.size())) ADD_FAILURE() << name;
      }
      writes.fetch_add(1);
    }
  });
  // Listings while the writer runs, until it has rewritten the folder a
  // number of times and that many listings were taken (within a deadline).
  constexpr int k_rounds = 20;
  constexpr int k_listings = 1000;
  int listings = 0, wrong = 0;
  Names first_wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((writes.load() < k_rounds || listings < k_listings) && std::chrono::steady_clock::now() < deadline) {
    const Names got = listed("d");
    ++listings;
    if (got != expected && wrong++ == 0) first_wrong = got;
  }
  stop = true;
  writer.join();
  janitor_shutdown();
  EXPECT_GE(writes.load(), k_rounds) << "the writer did not get on before the deadline";
  EXPECT_EQ(wrong, 0) << "of " << listings << " listings; the first: " << ::testing::PrintToString(first_wrong);
}

// The files of a packaged game (the archive appended to the executable):
// data/levels/l1.txt to l5.txt and app/main.rb.
std::vector<std::pair<std::string, std::string>> levels_package(Names* levels) {
  std::vector<std::pair<std::string, std::string>> package;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "l" + std::to_string(i) + ".txt";
    package.emplace_back("data/levels/" + name, "level " + std::to_string(i));
    levels->push_back(name);
  }
  package.emplace_back("app/main.rb", "def tick args; end");
  return package;
}

// A packaged game lists a folder that its package holds and that another
// program fills with files and empties again all the time: every listing
// holds the package's names, and of the native ones only those.
TEST_F(VfsList, AnArchivesNamesAreListedWhateverItsNativeNeighboursDo) {
  Names levels, native;
  TempDir install;
  install.write("game", packaged(levels_package(&levels)));
  // Behind the native folders, as at start-up.
  ASSERT_NE(PHYSFS_mount(install.file("game").c_str(), nullptr, 1), 0);
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    native.emplace_back(name);
  }
  vfs.dir.write("data/levels/" + native[0], "");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    // Each step makes one file and deletes the one made 100 steps before.
    const std::string folder = vfs.dir.file("data/levels/");
    const size_t count = native.size();
    for (size_t step = 0; !stop.load(); ++step) {
      if (step >= count / 2 && unlink((folder + native[(step - count / 2) % count]).c_str()) != 0)
        ADD_FAILURE() << std::strerror(errno);
      const int fd = open((folder + native[step % count]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) ADD_FAILURE() << std::strerror(errno);
      close(fd);
      if (step % count == count - 1) rounds.fetch_add(1);
    }
  });
  // Listings until the writer has gone round its files a number of times
  // and that many listings were taken (within a deadline).
  constexpr int k_rounds = 20;
  constexpr int k_listings = 500;
  int listings = 0, wrong = 0;
  Names first_wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((rounds.load() < k_rounds || listings < k_listings) && std::chrono::steady_clock::now() < deadline) {
    const Names got = listed("data/levels");
    ++listings;
    Names others;
    std::set_difference(got.begin(), got.end(), levels.begin(), levels.end(), std::back_inserter(others));
    const bool right = std::includes(got.begin(), got.end(), levels.begin(), levels.end()) &&
                       std::includes(native.begin(), native.end(), others.begin(), others.end());
    if (!right && wrong++ == 0) first_wrong = got;
  }
  stop = true;
  writer.join();
  EXPECT_GE(rounds.load(), k_rounds) << "the writer did not get on before the deadline";
  EXPECT_EQ(wrong, 0) << "of " << listings << " listings; the first: " << ::testing::PrintToString(first_wrong);
}

// The same without waiting for chance: a native folder holding an entry
// that PhysicsFS cannot look at (its whole path is longer than the system
// takes; the folder's own path is not) costs the archive none of its names,
// and is listed itself.
TEST_F(VfsList, AnArchivesNamesNeverDependOnANativeFolder) {
  ASSERT_TRUE(log_preinit());
  log_drain();
  Names levels;
  TempDir install;
  install.write("game", packaged(levels_package(&levels)));
  TempDir deep_root;
  std::string deep = deep_root.path;
  while (deep.size() < PATH_MAX - 500) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  deep += "/" + std::string(PATH_MAX - 250 - deep.size(), 'e');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((deep + "/data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((deep + "/data/levels").c_str(), 0755), 0);
  const int folder = open((deep + "/data/levels").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string long_name(240, 'n');
  const int fd = openat(folder, long_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_NE(PHYSFS_mount(install.file("game").c_str(), nullptr, 0), 0);
  ASSERT_NE(PHYSFS_mount(deep.c_str(), nullptr, 0), 0);  // in front of the package, as at start-up
  Names expected = levels;
  expected.push_back(long_name);
  EXPECT_EQ(listed("data/levels"), expected);
  EXPECT_EQ(listed("data"), Names{"levels"});
  for (const CapturedLine& line : log_drain()) EXPECT_LT(line.level, LOG_WARN) << line.message;
  EXPECT_EQ(unlinkat(folder, long_name.c_str(), 0), 0);  // too long a path for the directory's removal
  close(folder);
}

// An archive is listed through a second mount of its own file, made when
// the archive is mounted through vfs_list_mount (so its file may go after
// that) or else at its first listing (a file gone by then is left out, and
// the log says so), and gone with the archive's mount. After the file system
// is started again, each archive is the one then mounted under its name.
TEST_F(VfsList, AnArchiveIsListedByItselfForAsLongAsItIsMounted) {
  ASSERT_TRUE(log_preinit());
  log_drain();
  TempDir install;
  install.write("game", packaged({{"a/one.txt", "1"}, {"a/deep/x.txt", "x"}}));
  install.write("dlc.zip", stored_zip({{"a/dlc.txt", "d"}, {"b/more.txt", "m"}}));
  install.write("late.zip", stored_zip("a/late.txt", "l"));
  ASSERT_TRUE(vfs_list_mount(install.file("game").c_str(), nullptr, false));
  ASSERT_TRUE(vfs_list_mount(install.file("dlc.zip").c_str(), "mods/dlc", true));
  ASSERT_NE(PHYSFS_mount(install.file("late.zip").c_str(), nullptr, 1), 0);
  vfs.dir.write("a/native.txt", "n");
  for (const char* file : {"dlc.zip", "late.zip"}) ASSERT_EQ(std::remove(install.file(file).c_str()), 0);
  const std::pair<const char*, Names> rows[] = {
      {"", {"a", "mods"}},
      {"a", {"deep", "native.txt", "one.txt"}},
      {"a/deep", {"x.txt"}},
      {"a/one.txt", {}},
      {"mods", {"dlc"}},
      {"mods/dlc", {"a", "b"}},
      {"mods/dlc/a", {"dlc.txt"}},
      {"mods/dlc/b/.", {"more.txt"}},
      {"mods/dlc/..", {}},
  };
  for (const auto& [directory, expected] : rows) EXPECT_EQ(listed(directory), expected) << directory;
  const std::string late = "Listing 'a' leaves out the files of '" + install.file("late.zip") + "': it cannot be read again (";
  size_t said = 0;
  for (const CapturedLine& line : log_drain()) said += line.message.rfind(late, 0) == 0;
  EXPECT_GE(said, 1u);
  auto search_path_size = [] {
    size_t entries = 0;
    char** search = PHYSFS_getSearchPath();
    for (char** e = search; *e; ++e) ++entries;
    PHYSFS_freeList(search);
    return entries;
  };
  EXPECT_EQ(search_path_size(), 6u);  // the game's folder, three archives, the two twins
  PHYSFS_unmount(install.file("game").c_str());
  EXPECT_EQ(listed("a"), Names{"native.txt"});
  EXPECT_EQ(search_path_size(), 4u);  // the game's twin went with it

  PHYSFS_deinit();
  ASSERT_NE(PHYSFS_init(nullptr), 0);
  ASSERT_NE(PHYSFS_mount(vfs.dir.path.c_str(), nullptr, 0), 0);
  install.write("dlc.zip", stored_zip("a/again.txt", "2"));
  ASSERT_NE(PHYSFS_mount(install.file("dlc.zip").c_str(), "mods/dlc", 1), 0);
  EXPECT_EQ(listed("mods/dlc/a"), Names{"again.txt"});
}

// The second mount of an archive (its listings' twin) is the engine's own:
// no reader finds anything below its mount point, however it is spelled,
// and no listing shows it; the archive's files are where they always were.
TEST_F(VfsList, AnArchivesTwinIsNoPlaceOfTheGames) {
  TempDir install;
  install.write("game", packaged({{"app/main.rb", "puts 1"}}));
  ASSERT_TRUE(vfs_list_mount(install.file("game").c_str(), nullptr, false));
  std::string twin;
  char** search = PHYSFS_getSearchPath();
  for (char** e = search; *e; ++e) {
    const char* point = PHYSFS_getMountPoint(*e);
    if (point && std::strncmp(point, ".archive.", 9) == 0) twin = point;
  }
  PHYSFS_freeList(search);
  ASSERT_FALSE(twin.empty());
  if (twin.back() == '/') twin.pop_back();
  size_t length = 0;
  char* text = vfs_read_file("app/main.rb", &length);
  EXPECT_STREQ(text, "puts 1");
  SDL_free(text);
  for (const std::string& path : {twin + "/app/main.rb", "./" + twin + "/app//main.rb", "/" + twin + "/./app/main.rb"}) {
    const char* p = path.c_str();
    EXPECT_EQ(vfs_read_file(p, &length), nullptr) << path;
    size_t count = 0;
    EXPECT_EQ(vfs_read_lines(p, &count), nullptr) << path;
    EXPECT_FALSE(vfs_exists(p)) << path;
    EXPECT_EQ(vfs_file_size(p), -1) << path;
    SDL_RWops* rw = vfs_rwops_open(p);
    EXPECT_EQ(rw, nullptr) << path;
    if (rw) SDL_RWclose(rw);
  }
  for (const std::string& folder : {twin, twin + "/app", "./" + twin + "/app/."}) {
    EXPECT_FALSE(vfs_exists(folder.c_str())) << folder;
    EXPECT_EQ(listed(folder.c_str()), Names{}) << folder;
  }
  const Names root = listed("");
  EXPECT_EQ(root, Names{"app"});
}

// A folder whose listing is empty deletes, whatever it holds that listings
// leave out: the engine's hidden files no write holds, and symbolic links
// (the links go, never what they point to). A folder holding anything a
// listing shows stays, links and all, and so does one with a hidden file a
// write holds.
TEST_F(VfsList, AFolderWhoseListingIsEmptyDeletes) {
  TempDir outside;
  outside.write("target.txt", "kept");
  outside.write("target_dir/in.txt", "kept");
  const std::string file = outside.file("target.txt"), folder = outside.file("target_dir");
  const struct Row {
    const char* what;
    std::vector<const char*> files;
    std::vector<std::pair<const char*, std::string>> links;
    bool held;  // its hidden file is held by a write under way
    Names listing;
  } rows[] = {
      {"a link to a file", {}, {{"l", file}}, false, {}},
      {"a link to a folder", {}, {{"l", folder}}, false, {}},
      {"a dangling link", {}, {{"l", outside.file("missing")}}, false, {}},
      {"links and an abandoned hidden file", {".x.txt.0123abcd.tmp"}, {{"l1", file}, {"l2", "l1"}}, false, {}},
      {"nothing", {}, {}, false, {}},
      {"a link and a hidden file a write holds", {".x.txt.0123abcd.tmp"}, {{"l", file}}, true, {}},
      {"a link beside a dot file", {".keep"}, {{"l", file}}, false, {".keep"}},
      {"a link beside a file", {"f.txt"}, {{"l", folder}}, false, {"f.txt"}},
      {"a link beside a folder", {"sub/f.txt"}, {{"l", file}}, false, {"sub"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string name = "r" + std::to_string(n++);
    ASSERT_EQ(mkdir(vfs.dir.file(name).c_str(), 0755), 0);
    for (const char* f : row.files) vfs.dir.write(name + "/" + f, "x");
    for (const auto& [link, to] : row.links) ASSERT_EQ(symlink(to.c_str(), vfs.dir.file(name + "/" + link).c_str()), 0);
    int held = -1;
    if (row.held) {
      held = open(vfs.dir.file(name + "/" + row.files[0]).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    EXPECT_EQ(listed(name.c_str()), row.listing) << row.what;
    const bool deleted = vfs_delete_below(vfs.dir.path.c_str(), name);
    const int err = errno;
    if (held >= 0) close(held);
    const bool deletes = row.listing.empty() && !row.held;
    EXPECT_EQ(deleted, deletes) << row.what << ": " << std::strerror(err);
    struct stat st;
    EXPECT_EQ(lstat(vfs.dir.file(name).c_str(), &st) == 0, !deletes) << row.what;
    if (!deletes) {
      EXPECT_EQ(err, ENOTEMPTY) << row.what;
      for (const auto& [link, to] : row.links)
        EXPECT_EQ(lstat(vfs.dir.file(name + "/" + link).c_str(), &st), 0) << row.what << ": " << link;
    }
    EXPECT_EQ(outside.read("target.txt"), "kept") << row.what;
    EXPECT_EQ(outside.read("target_dir/in.txt"), "kept") << row.what;
  }
  // A link is no folder: deleting it by its name is refused.
  ASSERT_EQ(symlink(folder.c_str(), vfs.dir.file("alone").c_str()), 0);
  EXPECT_FALSE(vfs_delete_below(vfs.dir.path.c_str(), "alone"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(outside.read("target_dir/in.txt"), "kept");
}

}  // namespace
