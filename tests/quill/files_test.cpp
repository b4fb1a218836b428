// The runtime's file helpers over FFI::File: writes land under the game or
// base directory, reads, listings and stats come through the virtual file
// system, deletes happen in the write directory.
#include <gtest/gtest.h>
#include <physfs.h>

#include <string>
#include <utility>

#include "engine/services/ffi_register.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"

namespace {

TEST(QuillFiles, RuntimeHelpersReachTheFileNatives) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  TempDir game, base;
  ASSERT_NE(PHYSFS_mount(game.path.c_str(), nullptr, 1), 0);
  RubyHarness rb;
  ASSERT_EQ(rb.load_framework_image(), "");
  const std::string g = game.path, b = base.path;
  ASSERT_EQ(rb.run([&](mrb_state* mrb) { ffi_register_natives(g.c_str(), b.c_str(), mrb, nullptr); }), "");
  // A runtime object with only its file natives.
  ASSERT_EQ(rb.eval("class QBK::Runtime; def initialize; @ffi_file = FFI::File.new; end; end; "
                    "$rt = QBK::Runtime.new; nil"),
            "nil");
  vfs.dir.write("old.txt", "x");
  const std::pair<const char*, const char*> rows[] = {
      {"$rt.write_file('saves/a.txt', 12)", "true"},
      {"$rt.append_file('saves/a.txt', '+3')", "true"},
      {"$rt.read_file('saves/a.txt')", "\"12+3\""},
      {"$rt.list_files('saves')", "[\"a.txt\"]"},
      {"$rt.stat_file('saves/a.txt')[:file_size]", "4"},
      {"$rt.stat_file('missing')", "nil"},
      {"$rt.write_file_root('root.txt', :r)", "true"},
      {"$rt.append_file_root('root.txt', 1)", "true"},
      {"$rt.write_file('../out.txt', 'x')", "false"},
      {"$rt.delete_file('old.txt')", "nil"},
      {"$rt.delete_file('old.txt')", "RuntimeError: Error occurred in delete_file: PHYSFS_ERR_NOT_FOUND"},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(rb.eval(code), expected) << code;
  EXPECT_EQ(base.read("root.txt"), "r1");
  EXPECT_FALSE(vfs.dir.exists("old.txt"));
}

}  // namespace
