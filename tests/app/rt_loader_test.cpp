// The script loader native: each queued path is read through the virtual file
// system and compiled (or run as bytecode); the run ends with reload_complete.
#include <gtest/gtest.h>

#include <physfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/app/rt_host.h"
#include "engine/core/rt_symbols.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"

namespace {

// A stand-in runtime: the reload list, reload_complete, and the native.
const char* kLoaderClass = R"RUBY(
class TestLoader
  attr_reader :list, :completed
  def initialize(paths); @list = paths; @completed = 0; end
  def get_ruby_reload_list; @list; end
  def reload_complete; @completed += 1; end
end
nil
)RUBY";

class RtLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // PhysicsFS has to be initialised before the temp directory can be mounted; mounting it at the
    // root makes queued paths such as "app/a.rb" resolve inside the directory.
    ASSERT_NE(PHYSFS_init(nullptr), 0);
    ASSERT_NE(PHYSFS_mount(dir.path.c_str(), nullptr, 1), 0);
    // The class source ends in nil, so a successful eval prints "nil".
    ASSERT_EQ(rb.eval(kLoaderClass), "nil");
    ASSERT_EQ(rb.run([](mrb_state* mrb) {
      // Symbols are interned in the same interpreter that later runs load!, before the native is
      // bound.
      rt_intern_symbols(mrb);
      // The native takes no arguments and works on its receiver, so TestLoader supplies the reload
      // list through get_ruby_reload_list and counts calls to reload_complete.
      mrb_define_method(mrb, mrb_class_get(mrb, "TestLoader"), "load!", rt_reload_requested_ruby_files_synchronously,
                        MRB_ARGS_NONE());
    }),
              "");
  }
  // Deinitialising drops the mount, so the next SetUp can initialise PhysicsFS and mount a fresh
  // directory.
  void TearDown() override { PHYSFS_deinit(); }

  TempDir dir;
  RubyHarness rb;
};

// The missing file is skipped without an error, a Symbol path and a path without an extension both
// run as source, the list is emptied in place, and reload_complete runs once.
TEST_F(RtLoader, LoadsSourceSkipsMissingFilesAndCompletesOnce) {
  dir.write("app/a.rb", "$loaded = ($loaded || []) << :a\n");
  dir.write("app/noext", "$loaded = ($loaded || []) << :noext\n");
  EXPECT_EQ(rb.eval("l = TestLoader.new(['app/missing.rb', 'app/a.rb', :'app/noext']); "
                    "[l.load!, $loaded, l.list, l.completed]"),
            "[nil, [:a, :noext], [], 1]");
}

// With nothing queued, reload_complete is never called and completed stays 0.
TEST_F(RtLoader, EmptyListReadsNothingAndDoesNotComplete) {
  EXPECT_EQ(rb.eval("l = TestLoader.new([]); [l.load!, l.completed]"), "[nil, 0]");
}

TEST_F(RtLoader, SyntaxErrorRaisesWithParserLinesAndKeepsTheRestQueued) {
  dir.write("app/bad.rb", "def broken(\n");
  dir.write("app/b.rb", "$b = 1\n");
  dir.write("app/c.rb", "$c = 1\n");
  EXPECT_EQ(rb.eval("l = TestLoader.new(%w[app/bad.rb app/b.rb app/c.rb]); "
                    "err = begin; l.load!; rescue => e; e; end; msg = err.message; "
                    "[err.class, msg.lines.size, msg.start_with?('line 2:'), err.instance_variable_get(:@path), l.list, "
                    "l.completed, $b]"),
            "[RuntimeError, 1, true, \"app/bad.rb\", [\"app/b.rb\", \"app/c.rb\"], 0, nil]");
}

// A raise at run time does not stop later files; the error only reaches the caller after
// reload_complete.
TEST_F(RtLoader, FileThatRaisesDoesNotStopTheRestAndIsReportedAfterCompletion) {
  dir.write("app/raises.rb", "$r = 1\nraise 'from the file'\n");
  dir.write("app/after.rb", "$after = 1\n");
  EXPECT_EQ(rb.eval("l = TestLoader.new(%w[app/raises.rb app/after.rb]); "
                    "msg = begin; l.load!; :no_raise; rescue => e; e.message; end; "
                    "[msg, $r, $after, l.completed, l.list]"),
            "[\"from the file\", 1, 1, 1, []]");
  // A further eval succeeding shows the interpreter holds no leftover exception.
  EXPECT_EQ(rb.eval("1 + 1"), "2");  // nothing left pending
}

TEST_F(RtLoader, BytecodeRunsWhateverTheCaseOfItsExtension) {
  // Compile a small script with the same compiler the build uses.
  dir.write("src.rb", "$from_bytecode = :yes\n");
  // The ".RBC" extension is upper case on purpose, to show that the extension check ignores case.
  std::string cmd = std::string(QBK_MRBC) + " -o " + dir.file("app/x.RBC") + " " + dir.file("src.rb");
  // mrbc writes its output into app/, so the folder must exist before the compiler runs.
  std::filesystem::create_directories(dir.file("app"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  dir.write("app/garbage.rbc", "not bytecode");
  EXPECT_EQ(rb.eval("l = TestLoader.new(%w[app/x.RBC]); l.load!; [$from_bytecode, l.completed]"), "[:yes, 1]");
  std::string garbage = rb.eval("l = TestLoader.new(%w[app/garbage.rbc app/x.RBC]); "
                                "begin; l.load!; [:skipped, l.completed]; rescue ScriptError => e; [:raised, l.list]; end");
  // Bytes that are no image are skipped (the reader leaves no exception behind).
  EXPECT_EQ(garbage, "[:skipped, 1]");
}

}  // namespace
