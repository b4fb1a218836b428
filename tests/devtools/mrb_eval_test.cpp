// MRB#parse checks syntax without running anything; MRB#eval runs code at top level.
#include <gtest/gtest.h>

#include "engine/devtools/devtools_eval.h"
#include "tests/support/ruby_harness.h"

namespace {

struct Row {
  const char* snippet;
  const char* expected;
};

class MrbEval : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rb.run([](mrb_state* mrb) { devtools_define_mrb(mrb); }), ""); }
  RubyHarness rb;
};

TEST_F(MrbEval, ParseAndEvalTable) {
  const Row rows[] = {
      {"MRB.new.parse('x = 1 + 2')", "\"Syntax OK\""},
      {"MRB.new.parse('x = 1 + 2') == 'Syntax OK'", "true"},
      // one error: one line, exactly as long as the message, no fill after it
      {"r = MRB.new.parse(\"def f(\\n\"); [r.lines.size, r.end_with?(\"\\n\"), r.include?(\"\\0\")]",
       "[1, true, false]"},
      {"MRB.new.parse(\"def f(\\n\").start_with?('line 2:')", "true"},
      // parse never runs the code
      {"$ran = nil; MRB.new.parse('$ran = 1'); $ran", "nil"},
      // text after a NUL byte is not read
      {"MRB.new.parse(\"1 + 1\\0 def (\")", "\"Syntax OK\""},
      // eval runs at top level and returns nil, not the value
      {"[MRB.new.eval('$g = 42'), $g]", "[nil, 42]"},
      {"MRB.new.eval('def top_defined; :yes; end'); top_defined", ":yes"},
      {"begin; MRB.new.eval('raise ArgumentError, \"boom\"'); rescue => e; e.class.to_s + ':' + e.message; end",
       "\"ArgumentError:boom\""},
      {"begin; MRB.new.eval('def ('); rescue SyntaxError => e; :syntax; end", ":syntax"},
      {"MRB.new.parse(42)", "TypeError: Integer cannot be converted to String"},
  };
  for (const Row& r : rows) EXPECT_EQ(rb.eval(r.snippet), r.expected) << r.snippet;
}

TEST_F(MrbEval, ManyErrorsAreCappedAtTenLinesAndTheTextCap) {
  std::string code = "src = ''; 50.times { |i| src << \"x = )\\n\" }; r = MRB.new.parse(src); "
                     "[r.lines.size <= 10, r.size <= 2999, r.lines.all? { |l| l.start_with?('line ') }]";
  EXPECT_EQ(rb.eval(code), "[true, true, true]");
  // Long messages: each line is cut to 254 characters, the whole to 2999.
  std::string long_code = "src = ''; 20.times { |i| src << \"#{'a' * 300} = )\\n\" }; r = MRB.new.parse(src); "
                          "[r.size <= 2999, r.lines.all? { |l| l.size <= 254 }]";
  EXPECT_EQ(rb.eval(long_code), "[true, true]");
}

}  // namespace
