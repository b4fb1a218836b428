// FFI::File: reads, stats and listings through the virtual file system,
// writes under the game and base directories, deletes in the write directory
// and extra mounts, driven from Ruby with the natives registered.
#include <gtest/gtest.h>
#include <physfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/services/ffi_register.h"
#include "engine/services/file_ops.h"
#include "tests/support/janitor_hold.h"
#include "tests/support/log_capture.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"

#include <lodepng.h>

namespace {

using Rows = std::initializer_list<std::pair<std::string, std::string>>;

// The write directory (mounted) stands for the game package and the write
// directory at once; the game directory is mounted behind it as at start-up.
class FfiFile : public ::testing::Test {
 protected:
  // The write directory from TempVfs must already be mounted; the game directory is appended
  // behind it, so lookups try the write directory first.
  void SetUp() override {
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_NE(PHYSFS_mount(game.path.c_str(), nullptr, 1), 0);
    // The paths are copied into locals that the lambda captures by reference. ffi_register_natives
    // gets the game and base directories that write and write_root target.
    std::string g = game.path, b = base.path;
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([&](mrb_state* mrb) { ffi_register_natives(g.c_str(), b.c_str(), mrb, nullptr); }), "");
    // Every test reaches the natives through this one global instance.
    ASSERT_EQ(rb.eval("$f = FFI::File.new; nil"), "nil");
  }
  // Each Ruby snippet is evaluated in turn and its inspected result or error text is compared. The
  // snippet goes into the failure message, so a failing row names itself.
  void check(Rows rows) {
    for (const auto& [code, expected] : rows) EXPECT_EQ(rb.eval(code), expected) << code;
  }
  std::string quoted(const std::string& s) { return "'" + s + "'"; }

  TempVfs vfs;
  TempDir game;
  TempDir base;
  RubyHarness rb;
};

TEST_F(FfiFile, DefinesItsNativesButNotTheImageLoader) {
  // instance_methods(false) lists only the methods defined on FFI::File itself, so adding or
  // dropping any native breaks this exact sorted list.
  EXPECT_EQ(rb.eval("FFI::File.instance_methods(false).sort"),
            "[:append, :append_root, :delete, :get_base_dir, :get_game_dir, :list, :load_image, :mount, :mtime, "
            ":path_exists, :read, :stat, :write, :write_root]");
}

TEST_F(FfiFile, ReadsAndQueriesThroughTheVirtualFileSystem) {
  // The blob holds a NUL and a 0xff byte and lives in the write directory, while from_game.txt
  // exists only in the game directory. Both must come back byte for byte through the merged search
  // path.
  vfs.dir.write("data/blob.bin", std::string("a\0b\xff", 4));
  game.write("from_game.txt", "game side");
  check({
      {"$f.read('data/blob.bin')", "\"a\\x00b\\xff\""},
      {"$f.read('from_game.txt')", "\"game side\""},
      {"$f.read('missing.txt')", "nil"},
      {"$f.mtime('missing.txt')", "-1"},
      {"$f.mtime('data/blob.bin') > 1_000_000_000", "true"},
      {"$f.mtime('data/blob.bin') == $f.stat('data/blob.bin')[:mod_time]", "true"},
      {"$f.path_exists('data/blob.bin')", "true"},
      {"$f.path_exists('data')", "true"},
      {"$f.path_exists('missing.txt')", "false"},
      {"$f.read(nil)", "TypeError: nil cannot be converted to String"},
      {"$f.read(\"data\\0x\")", "ArgumentError: string contains null byte"},
  });
}

TEST_F(FfiFile, StatGivesTheEntrysFactsInOrder) {
  vfs.dir.write("dir/five.txt", "12345");
  // stat keeps its seven keys in a fixed order and hands back the very String passed as :path. A
  // non-String, or a name with an embedded NUL, gives nil instead of raising as read does.
  check({
      {"s = 'dir/five.txt'; h = $f.stat(s); [h.keys, h[:path].equal?(s)]",
       "[[:path, :file_size, :mod_time, :create_time, :access_time, :readonly, :file_type], true]"},
      {"h = $f.stat('dir/five.txt'); [h[:file_size], h[:file_type], h[:readonly], h[:mod_time] > 0]",
       "[5, :regular, false, true]"},
      {"$f.stat('dir')[:file_type]", ":directory"},
      {"$f.stat('missing')", "nil"},
      // Not a String, or a text that would name another path: no entry.
      {"$f.stat(42)", "nil"},
      {"$f.stat(\"dir/five.txt\\0junk\")", "nil"},
  });
}

TEST_F(FfiFile, WritesLandUnderTheGameAndBaseDirectories) {
  // write and append land in the game directory and make any missing parent folders. write
  // truncates, so 'short' fully replaces 'long text', while append adds, giving "onetwo". The
  // _root forms do the same under the base directory, down to the two-level deep/er path.
  check({
      {"$f.write('saves/slot1/state.bin', \"x\\0y\\0\")", "true"},
      {"$f.append('logs/new.txt', 'one')", "true"},
      {"$f.append('logs/new.txt', 'two')", "true"},
      {"$f.write('over.txt', 'long text'); $f.write('over.txt', 'short')", "true"},
      {"$f.write_root('root.txt', 'r1')", "true"},
      {"$f.append_root('root.txt', 'r2')", "true"},
      {"$f.append_root('deep/er/a.txt', '')", "true"},
  });
  // The NULs in the written text survive: all four bytes come back, not a string cut at the first
  // NUL.
  EXPECT_EQ(game.read("saves/slot1/state.bin"), std::string("x\0y\0", 4));
  EXPECT_EQ(game.read("logs/new.txt"), "onetwo");
  EXPECT_EQ(game.read("over.txt"), "short");
  EXPECT_EQ(base.read("root.txt"), "r1r2");
  EXPECT_TRUE(base.exists("deep/er/a.txt"));
  // write_root touches only the base directory.
  EXPECT_FALSE(game.exists("root.txt"));
}

TEST_F(FfiFile, WritesRefuseNamesThatLeaveTheirDirectory) {
  // abs is an absolute path into a separate temp dir, so write_root must refuse it rather than
  // treat it as a file name.
  TempDir outside;
  const std::string abs = outside.file("abs.txt");
  check({
      {"$f.write('../escaped.txt', 'x')", "false"},
      {"$f.append('a/../../escaped.txt', 'x')", "false"},
      {"$f.write_root(" + quoted(abs) + ", 'x')", "false"},
      {"$f.write(\"a\\0b\", 'x')", "ArgumentError: string contains null byte"},
      {"$f.write('a.txt')", "ArgumentError: wrong number of arguments (given 1, expected 2)"},
      {"$f.write('a.txt', 5)", "TypeError: Integer cannot be converted to String"},
  });
  // The refusal came before anything reached the disk.
  EXPECT_FALSE(outside.exists("abs.txt"));
}

// A name that ends in a folder is no file: the write is refused and makes
// no folder for it.
TEST_F(FfiFile, AWriteOfANameEndingInAFolderMakesNothing) {
  // A trailing slash or a final "." component makes the name a folder, so all four writers return
  // false. stat('c') being nil shows that no parent folder was made on the way.
  check({
      {"$f.write('c/a1.png/', 'x')", "false"},
      {"$f.append('c/a1.png/', 'x')", "false"},
      {"$f.write_root('c/a1.png/', 'x')", "false"},
      {"$f.append_root('c/b/.', 'x')", "false"},
      {"$f.stat('c')", "nil"},
  });
  EXPECT_FALSE(game.exists("c"));
  EXPECT_FALSE(base.exists("c"));
}

// Every file below `root` with its contents; links are listed, not followed.
std::map<std::string, std::string> snapshot(const TempDir& root) {
  // Keys are paths relative to root. std::filesystem's recursive iterator does not descend into
  // directory links by default, so a link appears once, as its target text. A retargeted link or a
  // file written through one therefore shows up as a different map.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path)) {
    const std::string rel = std::filesystem::relative(e.path(), root.path).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = root.read(rel);
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

TEST_F(FfiFile, WritesNeverFollowASymbolicLinkOutOfTheirDirectory) {
  TempDir outside;
  outside.write("victim.txt", "original");
  outside.write("dir/keep.txt", "kept");
  // The same five links are planted in both the game and base directories: one to a folder, one to
  // a file, a dangling one, a folder link below a real folder, and a dangling one below it that
  // would name a folder.
  for (const TempDir* d : {&game, &base}) {
    d->write("sub/plain.txt", "");
    ASSERT_EQ(symlink(outside.file("dir").c_str(), d->file("to_dir").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("victim.txt").c_str(), d->file("to_file").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("nothing.txt").c_str(), d->file("dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("dir").c_str(), d->file("sub/deep").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("nowhere").c_str(), d->file("sub/dangling_dir").c_str()), 0);
  }
  const std::map<std::string, std::string> before = snapshot(outside);
  // The log is started and drained here, so the count below sees only lines from these writes.
  ASSERT_TRUE(log_preinit());
  log_drain();
  // The names reach the links directly, through a "./" prefix or a doubled slash, and through
  // folder links to a folder that exists or to one not yet made.
  const char* names[] = {
      "to_dir/new.txt", "to_dir/keep.txt", "to_dir/made/inside.txt", "to_file", "dangling",
      "sub/deep/new.txt", "./to_file", "sub//deep/x.txt", "sub/dangling_dir/x.txt",
  };
  for (const char* writer : {"write", "append", "write_root", "append_root"}) {
    for (const char* name : names) {
      const std::string code = std::string("$f.") + writer + "(" + quoted(name) + ", 'planted')";
      EXPECT_EQ(rb.eval(code), "false") << code;
    }
  }
  // Each write was refused with the refusal line, not merely failed.
  size_t refusals = 0;
  for (const CapturedLine& line : log_drain()) {
    // rfind with position 0 is a prefix test: only lines that start with the refusal text count.
    if (line.message.rfind("Refusing to write '", 0) == 0) ++refusals;
  }
  // Four writers times nine names gives 36. A smaller count means some write failed for another
  // reason, such as a missing folder, rather than being refused.
  EXPECT_EQ(refusals, 4 * std::size(names));
  // snapshot compares every file, folder and link under outside, so this shows nothing there was
  // created, changed or retargeted.
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(outside.read("victim.txt"), "original");
  // The links themselves are left as they were.
  EXPECT_TRUE(std::filesystem::is_symlink(game.file("to_file")));
  EXPECT_TRUE(std::filesystem::is_symlink(base.file("dangling")));
}

TEST_F(FfiFile, DotDotIsRefusedOnlyAsAWholeComponent) {
  // Only a whole ".." component is refused. 'a/..' and 'a/../b.txt' are refused even though they
  // would stay inside, while names that merely contain two dots, such as 'v1..2.txt' or
  // '..hidden', are ordinary files.
  check({
      {"$f.write('..', 'x')", "false"},
      {"$f.write('a/..', 'x')", "false"},
      {"$f.write('a/../b.txt', 'x')", "false"},
      {"$f.write_root('../b.txt', 'x')", "false"},
      {"$f.write('v1..2.txt', 'dots')", "true"},
      {"$f.write('..hidden', 'dots')", "true"},
      {"$f.append_root('notes../a...txt', 'dots')", "true"},
  });
  EXPECT_EQ(game.read("v1..2.txt"), "dots");
  EXPECT_EQ(game.read("..hidden"), "dots");
  EXPECT_EQ(base.read("notes../a...txt"), "dots");
  // The refused 'a/../b.txt' left neither b.txt nor a folder a behind.
  EXPECT_FALSE(game.exists("b.txt"));
  EXPECT_FALSE(game.exists("a"));
}

// A 2x1 PNG: opaque red, then blue at half alpha.
std::string png_2x1() {
  unsigned char* png = nullptr;
  size_t size = 0;
  const unsigned char pixels[8] = {255, 0, 0, 255, 0, 0, 255, 128};
  // lodepng_encode32 takes four bytes per pixel, R, G, B, A, and allocates the PNG with malloc,
  // hence the free below. A failed encode gives an empty string.
  if (lodepng_encode32(&png, &size, pixels, 2, 1) != 0) return "";
  std::string bytes(reinterpret_cast<char*>(png), size);
  free(png);
  return bytes;
}

// Every call takes the spellings every other call takes: what a write of
// one spelling made, every reader finds under each, and a delete of any
// spelling removes. ".." is refused by all, each in its own way of saying
// there is nothing (nil, false, -1, []) or of refusing (false, RuntimeError).
TEST_F(FfiFile, EveryCallTakesTheSameSpellings) {
  // These are six spellings of one path: a "./" prefix, doubled slashes, "." components and a
  // leading slash. Only the last is absolute.
  const char* spellings[] = {"saves/x.txt", "./saves/x.txt", "saves//x.txt", "saves/./x.txt", ".//saves/./x.txt",
                             "/saves/x.txt"};
  const char* folders[] = {"saves", "./saves", "saves/.", "saves//", "./saves/./", "/saves"};
  game.write("pics/a.png", png_2x1());
  for (const char* written : spellings) {
    const bool relative = written[0] != '/';  // writes refuse an absolute name
    const std::string w = quoted(written);
    for (const char* writer : {"write", "append"}) {
      // The delete first removes the previous pass's file, and rescue nil swallows its NOT_FOUND
      // raise on the first pass. Without it, append would add to the old file and the size-4 check
      // would fail.
      const std::string code = std::string("$f.delete('saves/x.txt') rescue nil; $f.") + writer + "(" + w + ", 'data')";
      ASSERT_EQ(rb.eval(code), relative ? "true" : "false") << code;
      // Writes refuse the absolute spelling, so nothing is checked after it, though the readers
      // below still take that spelling.
      if (!relative) continue;
      for (const char* read : spellings) {
        const std::string r = quoted(read);
        check({
            {"$f.read(" + r + ")", "\"data\""},
            {"$f.path_exists(" + r + ")", "true"},
            {"$f.mtime(" + r + ") > 0", "true"},
            {"$f.stat(" + r + ")[:file_size]", "4"},
        });
      }
      for (const char* folder : folders) {
        // Whichever folder spelling is used, list gives just the file's name and stat calls the
        // folder a directory.
        check({{"$f.list(" + quoted(folder) + ")", "[\"x.txt\"]"}, {"$f.stat(" + quoted(folder) + ")[:file_type]", ":directory"}});
      }
    }
  }
  for (const char* gone : spellings) {
    // Each spelling deletes the file that 'saves/x.txt' wrote, and a successful delete returns
    // nil.
    check({{"$f.write('saves/x.txt', 'data'); $f.delete(" + quoted(gone) + ")", "nil"},
           {"$f.read('saves/x.txt')", "nil"}});
  }
  for (const char* image : {"pics/a.png", "./pics/a.png", "pics//./a.png", "/pics/a.png"})
    check({{"$f.load_image(" + quoted(image) + ")", "[[4278190335, 2164195328], 2, 1]"}});
  // ".." as a name, wherever it stands, and even where it would lead back.
  game.write("saves/x.txt", "data");
  // Each name contains ".." as a component. The first and last would resolve back to the existing
  // saves/x.txt, yet every call still refuses them.
  for (const char* up : {"saves/../saves/x.txt", "../x.txt", "saves/x.txt/..", "./../saves/x.txt"}) {
    const std::string u = quoted(up);
    check({
        {"$f.read(" + u + ")", "nil"},
        {"$f.path_exists(" + u + ")", "false"},
        {"$f.mtime(" + u + ")", "-1"},
        {"$f.stat(" + u + ")", "nil"},
        {"$f.list(" + u + ")", "[]"},
        {"$f.load_image(" + u + ")", "nil"},
        {"$f.write(" + u + ", 'x')", "false"},
        {"$f.append(" + u + ", 'x')", "false"},
        {"$f.write_root(" + u + ", 'x')", "false"},
        {"$f.append_root(" + u + ", 'x')", "false"},
        {"$f.delete(" + u + ")", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_BAD_FILENAME"},
    });
  }
  // list also refuses ".." where it would resolve to saves' parent, giving [] rather than that
  // folder's names.
  check({{"$f.list('saves/..')", "[]"}, {"$f.list('saves/x.txt/../..')", "[]"}});
  // None of the refused writes reached the real file.
  EXPECT_EQ(game.read("saves/x.txt"), "data");
}

// A symbolic link is nothing a game reads: stat gives nil for it (never a
// :symlink file type), as every reader does.
TEST_F(FfiFile, ASymbolicLinkIsNoEntryOfTheGames) {
  game.write("real.txt", "real");
  game.write("dir/in.txt", "in");
  // The links are relative and point inside the game directory, so what is refused is the link
  // itself, not where it leads.
  ASSERT_EQ(symlink("real.txt", game.file("link.txt").c_str()), 0);
  ASSERT_EQ(symlink("dir", game.file("linkdir").c_str()), 0);
  // A link is refused whether it is the whole name or a folder partway along it, as in
  // linkdir/in.txt.
  for (const char* link : {"link.txt", "linkdir", "linkdir/in.txt"}) {
    const std::string l = quoted(link);
    check({{"$f.stat(" + l + ")", "nil"}, {"$f.read(" + l + ")", "nil"}, {"$f.path_exists(" + l + ")", "false"}});
  }
  // The file behind link.txt is still an ordinary entry. Listing through the folder link gives []
  // rather than dir's contents.
  check({{"$f.stat('real.txt')[:file_type]", ":regular"}, {"$f.list('linkdir')", "[]"}});
}

TEST_F(FfiFile, DirectoriesComeBackAsNewStringsAndIgnoreArguments) {
  // Arguments are ignored rather than checked, and each call builds a fresh String, so equal?
  // between two calls is false.
  check({
      {"$f.get_game_dir == " + quoted(game.path), "true"},
      {"$f.get_base_dir(1, 2) == " + quoted(base.path), "true"},
      {"$f.get_base_dir.equal?($f.get_base_dir)", "false"},
  });
}

TEST_F(FfiFile, ListMergesEveryMountHoldingTheDirectory) {
  vfs.dir.write("levels/a.txt", "");
  vfs.dir.write("levels/both.txt", "");
  game.write("levels/both.txt", "");
  game.write("levels/b.txt", "");
  // both.txt is in both the write directory and the game directory but is listed once. A missing
  // folder or a plain file lists as [].
  check({
      {"$f.list('levels').sort", "[\"a.txt\", \"b.txt\", \"both.txt\"]"},
      {"$f.list('missing')", "[]"},
      {"$f.list('levels/a.txt')", "[]"},
  });
}

TEST_F(FfiFile, DeleteWorksInTheWriteDirectoryAndNamesTheErrorCode) {
  vfs.dir.write("old.txt", "x");
  vfs.dir.write("full/keep.txt", "x");
  vfs.dir.write("empty/.placeholder", "");
  // A failed delete raises a RuntimeError carrying the file system's error name. A folder can be
  // deleted only once it is empty, and a ".." name fails as BAD_FILENAME.
  check({
      {"$f.delete('old.txt')", "nil"},
      {"$f.delete('old.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
      {"$f.delete('empty/.placeholder'); $f.delete('empty')", "nil"},
      {"$f.delete('full')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_DIR_NOT_EMPTY"},
      {"$f.delete('../escape.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_BAD_FILENAME"},
  });
  EXPECT_FALSE(vfs.dir.exists("old.txt"));
  EXPECT_FALSE(vfs.dir.exists("empty"));
  EXPECT_TRUE(vfs.dir.exists("full/keep.txt"));

  // With the write directory cleared, the next delete fails with NO_WRITE_DIR and leaves the file
  // in place.
  ASSERT_NE(PHYSFS_setWriteDir(nullptr), 0);
  EXPECT_EQ(rb.eval("$f.delete('full/keep.txt')"),
            "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NO_WRITE_DIR");
  EXPECT_TRUE(vfs.dir.exists("full/keep.txt"));
}

// A game deletes what it wrote: the writes go to the game directory, and so
// does the delete, by the same rules (no way out of it, no link followed).
TEST_F(FfiFile, DeleteFindsWhatTheWritesPutInTheGameDirectory) {
  TempDir outside;
  outside.write("victim.txt", "kept");
  game.write("app/main.rb", "");
  ASSERT_EQ(symlink(outside.file("victim.txt").c_str(), game.file("link.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), game.file("linkdir").c_str()), 0);
  // The write puts saves/x.txt in the game directory and the delete finds it there; 'saves/', with
  // its trailing slash, then removes the emptied folder. A link is refused with SYMLINK_FORBIDDEN,
  // whether named directly or passed through as a folder.
  check({
      {"$f.write('saves/x.txt', 'data'); $f.delete('saves/x.txt')", "nil"},
      {"$f.list('saves')", "[]"},
      {"$f.read('saves/x.txt')", "nil"},
      {"$f.delete('saves/x.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
      {"$f.delete('saves/')", "nil"},
      {"$f.write('full/a.txt', 'a'); $f.delete('full')",
       "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_DIR_NOT_EMPTY"},
      {"$f.delete('link.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_SYMLINK_FORBIDDEN"},
      {"$f.delete('linkdir/victim.txt')",
       "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_SYMLINK_FORBIDDEN"},
      {"$f.delete('app/../../escape.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_BAD_FILENAME"},
  });
  EXPECT_FALSE(game.exists("saves"));
  EXPECT_TRUE(game.exists("full/a.txt"));
  EXPECT_EQ(outside.read("victim.txt"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(game.file("link.txt")));
}

// While the janitor's workers are all busy, whole-file writes wait there for
// their disk sync: every native that looks at the path sees the new file.
TEST_F(FfiFile, NativesSeeWritesWhoseDiskSyncIsPending) {
  // Eight workers are started and JanitorHold occupies all of them, so each whole-file write stays
  // queued for its disk sync until release.
  ASSERT_TRUE(janitor_init_for_cpus(8));
  JanitorHold workers;
  ASSERT_TRUE(workers.hold());
  game.write("saves/slot.txt", "old");
  // Each row writes and looks at once. stat sees 12 bytes, the length of 'twelve bytes', not the 3
  // of 'old'. A pending file counts for list and path_exists, deleting a pending file removes it,
  // and a pending file still keeps its folder from being deleted.
  check({
      {"$f.write('saves/slot.txt', 'twelve bytes'); $f.stat('saves/slot.txt')[:file_size]", "12"},
      {"$f.write('saves/a.txt', 'a'); $f.list('saves').sort", "[\"a.txt\", \"slot.txt\"]"},
      {"$f.write('saves/c.txt', 'c'); $f.mtime('saves/c.txt') > 0", "true"},
      {"$f.write('saves/d.txt', 'd'); $f.path_exists('saves/d.txt')", "true"},
      {"$f.write('saves/e.txt', 'e'); $f.delete('saves/e.txt'); $f.path_exists('saves/e.txt')", "false"},
      {"$f.write('saves/f.txt', 'f'); $f.delete('saves'); 1", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_DIR_NOT_EMPTY"},
  });
  // Release comes before shutdown, so the held workers can run the queued syncs.
  workers.release();
  janitor_shutdown();
  // Once the syncs have run, the deleted e.txt has not come back, and f.txt survived the refused
  // folder delete.
  EXPECT_EQ(game.read("saves/slot.txt"), "twelve bytes");
  EXPECT_FALSE(game.exists("saves/e.txt"));
  EXPECT_TRUE(game.exists("saves/f.txt"));
}

// The temporary files of whole-file writes are the engine's own: games never
// see them, in the game directory or the write directory; a name that only
// resembles one is an ordinary file.
TEST_F(FfiFile, TemporaryFilesOfWritesAreHiddenFromGames) {
  const std::string temp = "saves/.slot.txt.0badf00d.tmp";
  game.write("saves/slot.txt", "whole");
  game.write(temp, "partial");
  vfs.dir.write("saves/.old.txt.12345678.tmp", "partial");
  // The same name with upper-case hex digits does not match that form and stays an ordinary,
  // visible file.
  game.write("saves/.slot.txt.0BADF00D.tmp", "mine");
  // A folder so named (as an archive's second mount is) hides what it holds.
  game.write("saves/.d.12345678.tmp/inner.png", png_2x1());
  const std::string q = quoted(temp);
  // The hidden folder is tried through its file, through an odd spelling of that file, and by
  // itself.
  for (const char* inner : {"saves/.d.12345678.tmp/inner.png", "./saves/.d.12345678.tmp//inner.png",
                            "saves/.d.12345678.tmp"}) {
    const std::string i = quoted(inner);
    // Every reader answers as for a missing path and delete reports NOT_FOUND, so a game can
    // neither see nor remove these.
    check({
        {"$f.read(" + i + ")", "nil"},
        {"$f.stat(" + i + ")", "nil"},
        {"$f.mtime(" + i + ")", "-1"},
        {"$f.path_exists(" + i + ")", "false"},
        {"$f.list(" + i + ")", "[]"},
        {"$f.load_image(" + i + ")", "nil"},
        {"$f.delete(" + i + ")", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
    });
  }
  // The listing drops both the lower-case temporary file and the hidden folder but keeps the
  // upper-case look-alike. The write directory's temporary file is just as unreachable.
  check({
      {"$f.list('saves').sort", "[\".slot.txt.0BADF00D.tmp\", \"slot.txt\"]"},
      {"$f.read(" + q + ")", "nil"},
      {"$f.stat(" + q + ")", "nil"},
      {"$f.mtime(" + q + ")", "-1"},
      {"$f.path_exists(" + q + ")", "false"},
      {"$f.delete(" + q + ")", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
      {"$f.delete('saves/.old.txt.12345678.tmp')",
       "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
      {"$f.read('saves/.slot.txt.0BADF00D.tmp')", "\"mine\""},
  });
  // The hidden files are still on disk, untouched by the refused deletes.
  EXPECT_EQ(game.read(temp), "partial");
  EXPECT_TRUE(vfs.dir.exists("saves/.old.txt.12345678.tmp"));
}

TEST(FileOps, ErrorNamesCoverTheFileSystemsCodes) {
  // 0 and codes outside the named range, here 30 and -1, give a null name rather than a string.
  const std::pair<int, const char*> rows[] = {
      {0, nullptr},
      {1, "PHYSFS_ERR_OTHER_ERROR"},
      {11, "PHYSFS_ERR_NOT_FOUND"},
      {13, "PHYSFS_ERR_NO_WRITE_DIR"},
      {25, "PHYSFS_ERR_DIR_NOT_EMPTY"},
      {29, "PHYSFS_ERR_APP_CALLBACK"},
      {30, nullptr},
      {-1, nullptr},
  };
  for (const auto& [code, name] : rows) {
    const char* got = fileops_error_name(code);
    if (!name) {
      EXPECT_EQ(got, nullptr) << code;
    } else {
      EXPECT_STREQ(got, name) << code;
    }
  }
}

TEST_F(FfiFile, MountAddsADirectoryAtTheMountPointOfItsOwnPath) {
  TempDir extra;
  extra.write("mod/info.txt", "modded");
  const std::string p = quoted(extra.path);
  // The directory is mounted at a mount point equal to its own path, so its files are read and
  // listed under that absolute path. A directory that does not exist and nil both return nil
  // without raising.
  check({
      {"$f.mount(" + p + ")", "nil"},
      {"$f.read(" + quoted(extra.path + "/mod/info.txt") + ")", "\"modded\""},
      {"$f.list(" + quoted(extra.path) + ")", "[\"mod\"]"},
      {"$f.mount(" + quoted(extra.path + "/not-there") + ")", "nil"},
      {"$f.mount(nil)", "nil"},
  });
}

}  // namespace
