// Archives read through a buffer: every read gives the file's bytes whatever
// the position and length, duplicates go their own way on the same file, an
// archive's index comes in with few system calls (also for its listings'
// second mount), and a mount that fails or repeats keeps no descriptor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <physfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/archive_io.h"
#include "engine/core/vfs_list.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"
#include "tests/support/zip_writer.h"

namespace {

// Read calls the process has made (the kernel's count, all threads).
long long read_calls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = -1;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Reads `len` bytes at the reader's position; "<failed>" for -1.
std::string read_some(PHYSFS_Io* io, size_t len) {
  std::string out(len, '\0');
  const PHYSFS_sint64 n = io->read(io, out.data(), len);
  if (n < 0) return "<failed>";
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string read_virtual(const char* name) {
  PHYSFS_File* f = PHYSFS_openRead(name);
  if (!f) return "<missing>";
  std::string out(static_cast<size_t>(PHYSFS_fileLength(f)), '\0');
  const PHYSFS_sint64 n = PHYSFS_readBytes(f, out.data(), out.size());
  PHYSFS_close(f);
  return n == static_cast<PHYSFS_sint64>(out.size()) ? out : "<short>";
}

size_t search_path_size() {
  size_t entries = 0;
  char** search = PHYSFS_getSearchPath();
  for (char** e = search; *e; ++e) ++entries;
  PHYSFS_freeList(search);
  return entries;
}

TEST(ArchiveIo, EveryReadGivesTheFilesBytes) {
  TempVfs vfs;  // PhysicsFS keeps the error codes
  ASSERT_TRUE(vfs.ok) << vfs.error;
  TempDir dir;
  const std::string data = bytes(100000, 1);
  dir.write("f.bin", data);
  PHYSFS_Io* io = archive_io_open(dir.file("f.bin").c_str());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->length(io), 100000);
  struct Row {
    uint64_t at;
    size_t len;
  };
  // Within the buffer, across its end, exactly its size, larger, at the end.
  const Row rows[] = {{0, 1},     {1, 7},          {8, 16376},      {16383, 2},    {16384, 16384},
                      {5, 16384}, {50000, 40000},  {99990, 100},    {100000, 5},   {0, 100000},
                      {16380, 3}, {16383, 1},      {32767, 16385},  {99999, 1},    {12, 0}};
  for (const Row& row : rows) {
    ASSERT_NE(io->seek(io, row.at), 0) << row.at;
    const size_t expected = row.at >= data.size() ? 0 : std::min(row.len, data.size() - row.at);
    EXPECT_EQ(read_some(io, row.len), data.substr(row.at, expected)) << row.at << " " << row.len;
    EXPECT_EQ(io->tell(io), static_cast<PHYSFS_sint64>(row.at + expected)) << row.at << " " << row.len;
  }
  // Seeking past the end fails and leaves the position.
  ASSERT_NE(io->seek(io, 10), 0);
  EXPECT_EQ(io->seek(io, 100001), 0);
  EXPECT_EQ(PHYSFS_getLastErrorCode(), PHYSFS_ERR_PAST_EOF);
  EXPECT_EQ(io->tell(io), 10);
  // Random seeks and reads, small and large, against the bytes.
  std::mt19937 gen(7);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t at = i % 3 == 0 ? io->tell(io) : gen() % 100001;
    const size_t len = i % 5 == 0 ? gen() % 40000 : gen() % 300;
    ASSERT_NE(io->seek(io, at), 0);
    const size_t expected = std::min<size_t>(len, data.size() - at);
    ASSERT_EQ(read_some(io, len), data.substr(at, expected)) << "step " << i << " at " << at << " len " << len;
  }
  // A duplicate starts where its original is and then goes its own way,
  // also once the original is gone.
  ASSERT_NE(io->seek(io, 20000), 0);
  PHYSFS_Io* twin = io->duplicate(io);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->tell(twin), 20000);
  EXPECT_EQ(read_some(io, 10), data.substr(20000, 10));
  EXPECT_EQ(read_some(twin, 20), data.substr(20000, 20));
  EXPECT_EQ(read_some(io, 10), data.substr(20010, 10));
  io->destroy(io);
  ASSERT_NE(twin->seek(twin, 99000), 0);
  EXPECT_EQ(read_some(twin, 5000), data.substr(99000));
  EXPECT_EQ(twin->write(twin, "x", 1), -1);
  twin->destroy(twin);
  EXPECT_EQ(archive_io_open(dir.file("missing.bin").c_str()), nullptr);
  EXPECT_EQ(PHYSFS_getLastErrorCode(), PHYSFS_ERR_NOT_FOUND);
}

// A packaged game's executable: a program with the archive appended.
std::string packaged(const ZipFiles& files) { return "\x7f" "ELF" + std::string(4092, '\x01') + zip_stored(files); }

// The index of an archive of 3,000 files takes a few dozen read calls, for
// its mount and its listings' second mount together (read field by field,
// it took some twenty per file and mount); its files read as they are.
TEST(ArchiveIo, AnArchivesIndexComesInWithFewReadCalls) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  TempDir install;
  ZipFiles files;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    names.emplace_back(name);
    files.emplace_back(std::string("d/") + name, "file " + std::to_string(i));
  }
  files.emplace_back("big.bin", bytes(70000, 3));
  install.write("game", packaged(files));
  ASSERT_NE(read_calls(), -1);
  const long long before = read_calls();
  ASSERT_TRUE(vfs_list_mount(install.file("game").c_str(), nullptr, true));
  const long long calls = read_calls() - before;
  EXPECT_LT(calls, 200) << "read calls to mount an archive of 3,000 files";
  EXPECT_EQ(search_path_size(), 3u);  // the folder, the archive and its twin
  char** list = vfs_list("d");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> listed;
  for (char** n = list; *n; ++n) listed.emplace_back(*n);
  vfs_free_list(list);
  EXPECT_EQ(listed, names);
  EXPECT_EQ(read_virtual("d/f0000.txt"), "file 0");
  EXPECT_EQ(read_virtual("d/f2999.txt"), "file 2999");
  EXPECT_EQ(read_virtual("big.bin"), bytes(70000, 3));
}

// Mounts as PHYSFS_mount makes them: a folder natively, an archive read
// through the buffer (its files stay readable once its file is deleted: the
// reader keeps the file it opened), a second mount of one name ignored; a
// file that is no archive and a missing one fail with PhysicsFS's codes. No
// descriptor outlives its mount.
TEST(ArchiveIo, MountsKeepNoDescriptorBeyondTheirMount) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  TempDir install;
  install.write("pack.zip", zip_stored({{"p/a.txt", "alpha"}, {"p/b.txt", "beta"}}));
  install.write("folder/f.txt", "in a folder");
  install.write("plain.txt", "not an archive");
  const int descriptors = open_descriptors();
  ASSERT_GT(descriptors, 0);

  EXPECT_FALSE(archive_io_mount(install.file("plain.txt").c_str(), "x", 1));
  EXPECT_EQ(PHYSFS_getLastErrorCode(), PHYSFS_ERR_UNSUPPORTED);
  EXPECT_FALSE(archive_io_mount(install.file("missing.zip").c_str(), "x", 1));
  EXPECT_EQ(PHYSFS_getLastErrorCode(), PHYSFS_ERR_NOT_FOUND);
  EXPECT_EQ(open_descriptors(), descriptors);

  ASSERT_TRUE(archive_io_mount(install.file("folder").c_str(), "f", 1));
  EXPECT_EQ(read_virtual("f/f.txt"), "in a folder");
  ASSERT_TRUE(archive_io_mount(install.file("pack.zip").c_str(), nullptr, 1));
  const int mounted = open_descriptors();
  EXPECT_TRUE(archive_io_mount(install.file("pack.zip").c_str(), "elsewhere", 0));
  EXPECT_EQ(open_descriptors(), mounted);
  EXPECT_EQ(search_path_size(), 3u);
  EXPECT_STREQ(PHYSFS_getMountPoint(install.file("pack.zip").c_str()), "/");
  ASSERT_EQ(std::remove(install.file("pack.zip").c_str()), 0);
  EXPECT_EQ(read_virtual("p/a.txt"), "alpha");
  EXPECT_EQ(read_virtual("p/b.txt"), "beta");
  ASSERT_NE(PHYSFS_unmount(install.file("pack.zip").c_str()), 0);
  ASSERT_NE(PHYSFS_unmount(install.file("folder").c_str()), 0);
  EXPECT_EQ(read_virtual("p/a.txt"), "<missing>");
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
