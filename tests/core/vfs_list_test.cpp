// Directory listings over the virtual file system: every mount merged, links
// and the engine's temporary files left out, and an entry that vanishes while
// the directory is read never costs the listing.
#include <gtest/gtest.h>
#include <physfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/vfs.h"
#include "engine/core/vfs_list.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"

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

// A ZIP archive holding `data` stored (not compressed) under `name`.
std::string stored_zip(const std::string& name, const std::string& data) {
  std::string z;
  auto u16 = [&](uint32_t v) { z += static_cast<char>(v & 0xFF), z += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const auto size = static_cast<uint32_t>(data.size());
  const auto name_size = static_cast<uint32_t>(name.size());
  u32(0x04034b50), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size), u16(name_size), u16(0);
  z += name + data;
  const auto central = static_cast<uint32_t>(z.size());
  u32(0x02014b50), u16(20), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size);
  u16(name_size), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  z += name;
  const auto central_size = static_cast<uint32_t>(z.size()) - central;
  u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(central_size), u32(central), u16(0);
  return z;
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
  };
  for (const auto& [directory, expected] : rows) EXPECT_EQ(listed(directory), expected) << directory;
  const Names root = listed("");
  for (const char* name : {"d", "mods", "real", "pack.zip"})
    EXPECT_NE(std::find(root.begin(), root.end(), name), root.end()) << name;
  EXPECT_EQ(std::find(root.begin(), root.end(), "linked"), root.end());
  // An archive's names join the others.
  ASSERT_NE(PHYSFS_mount(vfs.dir.file("pack.zip").c_str(), nullptr, 1), 0);
  EXPECT_EQ(listed("d"), (Names{"a.txt", "b.txt", "both.txt", "sub", "zipped.txt"}));
  EXPECT_EQ(listed("mods"), Names{"extra"});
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
  // Listings while the writer runs: a bounded count, a generous deadline.
  int listings = 0, wrong = 0;
  Names first_wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listings < 1000 && std::chrono::steady_clock::now() < deadline) {
    const Names got = listed("d");
    ++listings;
    if (got != expected && wrong++ == 0) first_wrong = got;
  }
  stop = true;
  writer.join();
  janitor_shutdown();
  EXPECT_GT(writes.load(), 10);
  EXPECT_EQ(wrong, 0) << "of " << listings << " listings; the first: " << ::testing::PrintToString(first_wrong);
}

}  // namespace
