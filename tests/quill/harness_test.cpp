// The Ruby test helper itself: values come back inspected, exceptions as "Class: message".
#include <gtest/gtest.h>

#include "tests/support/ruby_harness.h"

TEST(RubyHarness, EvaluatesAndReportsExceptions) {
  RubyHarness rb;
  EXPECT_EQ(rb.eval("1 + 2"), "3");
  EXPECT_EQ(rb.eval("[1, :a, 'b']"), "[1, :a, \"b\"]");
  EXPECT_EQ(rb.eval("raise ArgumentError, 'nope'"), "ArgumentError: nope");
  EXPECT_EQ(rb.eval("def (").rfind("SyntaxError", 0), 0u);
  EXPECT_EQ(rb.eval("2 * 3"), "6");  // a failed snippet leaves the interpreter usable
}

TEST(RubyHarness, FrameworkImageRuns) {
  RubyHarness rb;
  EXPECT_EQ(rb.load_framework_image(), "");
  EXPECT_EQ(rb.eval("QBK.class"), "Module");
}

// An error inside the framework names its file by the path in the
// repository, not by where the image happened to be built.
TEST(RubyHarness, FrameworkFilesAreNamedByTheirPathInTheRepository) {
  RubyHarness rb;
  ASSERT_EQ(rb.load_framework_image(), "");
  const std::string first = rb.eval(
      "begin; QBK::Geometry.quadtree_rect_box(5); rescue NoMethodError => e; e.backtrace.first; end");
  EXPECT_EQ(first.rfind("\"quill/geometry.rb:", 0), 0u) << first;
  EXPECT_EQ(rb.eval("begin; QBK::Geometry.quadtree_rect_box(5); rescue NoMethodError => e; "
                    "e.backtrace.select { |l| l.start_with?('/') || l.include?('" QBK_SOURCE_DIR "') }; end"),
            "[]");
}
