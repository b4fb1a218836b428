// QBK::Codegen: eval_hash gives back literals and refuses anything that could
// run code; dump prints a bytecode listing without running the source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/core/log.h"
#include "engine/services/ffi_register.h"
#include "tests/support/log_capture.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* k_invalid = "RuntimeError: * EXCEPTION: Invalid hash.\n";
constexpr const char* k_failed = "RuntimeError: * EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\n";

std::string disallowed(const char* name, int number) {
  return std::string(k_failed) + "Encountered disallowed node of type: " + name + " (" + std::to_string(number) + ")";
}

// Everything written to standard output (the file descriptor) while `fn` runs.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  TempDir dir;
  const std::string path = dir.file("stdout.txt");
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "wb");
  dup2(fileno(f), STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(f);
  return dir.read("stdout.txt");
}

bool has_line(const std::string& text, const std::string& line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0) return true;
    start = end + 1;
  }
  return false;
}

class Codegen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "base", mrb, nullptr); }), "");
  }
  // QBK::Codegen.eval_hash of `text`, handed over in a single-quoted literal.
  std::string eval_hash(const std::string& text) {
    std::string quoted;
    for (char c : text) {
      if (c == '\\' || c == '\'') quoted += '\\';
      quoted += c;
    }
    return rb.eval("QBK::Codegen.eval_hash('" + quoted + "')");
  }
  RubyHarness rb;
};

TEST_F(Codegen, LiteralsComeBackIntact) {
  const std::pair<const char*, const char*> rows[] = {
      {"{a: 1, 'b' => 2.5, c: -3, d: 'text', e: :sym, f: nil, g: true, h: false, i: [1, [2]], j: {k: {}}}",
       "{:a=>1, \"b\"=>2.5, :c=>-3, :d=>\"text\", :e=>:sym, :f=>nil, :g=>true, :h=>false, :i=>[1, [2]], "
       ":j=>{:k=>{}}}"},
      {"-1", "-1"},
      {"-1.5", "-1.5"},
      {"[-1, {x: -2.5}]", "[-1, {:x=>-2.5}]"},
      {"- -1", "1"},
      {"", "nil"},
      {"42", "42"},
      {"[1, \"two\", :three, []]", "[1, \"two\", :three, []]"},
      {"{\"quoted\": 1, 9 => -0x10}", "{:quoted=>1, 9=>-16}"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(eval_hash(text), expected) << text;
}

TEST_F(Codegen, AnythingButLiteralsIsRefusedAndNeverRun) {
  TempDir dir;
  const std::string d = dir.path;
  const std::pair<std::string, std::string> rows[] = {
      {"1 + 2", disallowed("NODE_CALL", 26)},
      {"$g", disallowed("NODE_GVAR", 39)},
      {"Object", disallowed("NODE_CONST", 41)},
      {"\"#{1}\"", disallowed("NODE_DSTR", 53)},
      {"1..2", disallowed("NODE_DOT2", 76)},
      {"{a: 1..2}", disallowed("NODE_DOT2", 76)},
      {"[1, File.write('" + d + "/call', 'x')]", disallowed("NODE_CALL", 26)},
      {"{a: system('touch " + d + "/fcall')}", disallowed("NODE_FCALL", 28)},
      {"`touch " + d + "/xstr`", disallowed("NODE_XSTR", 54)},
      {"x = File.open('" + d + "/asgn', 'w')", disallowed("NODE_ASGN", 21)},
      {"[*File.open('" + d + "/splat', 'w')]", disallowed("NODE_SPLAT", 63)},
      {"2r", disallowed("NODE_CALL", 26)},
      // A negation admits only a numeric literal or another such negation.
      {"-(File.open('" + d + "/negate', 'w') { |f| f.write('x') }; 1)", disallowed("NODE_NEGATE", 49)},
      {"-IO.popen('touch " + d + "/popen').read.size", disallowed("NODE_NEGATE", 49)},
      {"[1, {a: -File.write('" + d + "/nested', 'x')}]", disallowed("NODE_NEGATE", 49)},
      {"- -$g", disallowed("NODE_NEGATE", 49)},
      {"-$g", disallowed("NODE_NEGATE", 49)},
      {"-Object", disallowed("NODE_NEGATE", 49)},
      {"-(1)", disallowed("NODE_NEGATE", 49)},
      {"-[1]", disallowed("NODE_NEGATE", 49)},
      {"-:a", disallowed("NODE_NEGATE", 49)},
      {"-'s'", disallowed("NODE_NEGATE", 49)},
      {"-2**2", disallowed("NODE_NEGATE", 49)},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(eval_hash(text), expected) << text;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(Codegen, BadTextAndDeepNestingRaiseRuntimeErrors) {
  EXPECT_EQ(eval_hash("{a: 1").rfind(std::string(k_invalid) + "line 1:", 0), 0u) << eval_hash("{a: 1");
  // Nested past what code generation, the walk or the parser take.
  const std::pair<const char*, const char*> deep[] = {
      {"'[' * 300 + ']' * 300", k_failed},
      {"'{a: ' * 300 + '1' + '}' * 300", k_failed},
      {"'- ' * 600 + '1'", k_failed},
      {"'[' * 3000 + ']' * 3000", k_failed},
      {"'[' * 20000 + ']' * 20000", k_invalid},
  };
  for (const auto& [text, prefix] : deep) {
    const std::string got = rb.eval(std::string("QBK::Codegen.eval_hash(") + text + ")");
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << text << " => " << got.substr(0, 200);
  }
  const std::pair<const char*, const char*> args[] = {
      {"QBK::Codegen.eval_hash", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"QBK::Codegen.eval_hash('1', '2')", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      {"QBK::Codegen.eval_hash(1)", "TypeError: Integer cannot be converted to String"},
  };
  for (const auto& [code, expected] : args) EXPECT_EQ(rb.eval(code), expected) << code;
}

TEST_F(Codegen, DumpListsOpcodesWithoutRunningTheSource) {
  ASSERT_TRUE(log_preinit());
  log_drain();
  std::string result;
  const std::string out = capture_stdout([&] {
    result = rb.eval("QBK::Codegen.dump(\"puts 'ran by dump'; $dumped = 1 + 2\")");
  });
  EXPECT_EQ(result, "nil");
  // The listing names the opcodes (the literal shows only as a comment).
  EXPECT_NE(out.find(" SSEND\t"), std::string::npos) << out;
  EXPECT_NE(out.find(" SETGV\t"), std::string::npos) << out;
  EXPECT_NE(out.find(" STOP"), std::string::npos) << out;
  EXPECT_FALSE(has_line(out, "ran by dump")) << out;
  EXPECT_EQ(rb.eval("$dumped"), "nil");

  std::string old_name;
  const std::string old_out = capture_stdout([&] {
    old_name = rb.eval("c = FFI::Compiler.new; c.dump_codegen('puts 1'); c.dump_codegen('2')");
  });
  EXPECT_EQ(old_name, "nil");
  EXPECT_NE(old_out.find(" SSEND\t"), std::string::npos) << old_out;
  EXPECT_FALSE(has_line(old_out, "1")) << old_out;
  const std::vector<CapturedLine> lines = log_drain();
  ASSERT_EQ(lines.size(), 2u);
  for (const CapturedLine& line : lines) {
    EXPECT_EQ(line.level, LOG_WARN);
    EXPECT_EQ(line.channel, "Engine");
    EXPECT_EQ(line.message, "* WARNING: ~FFI::Compiler#dump_codegen~ is deprecated. Use ~QBK::Codegen.dump~ instead.");
  }
  // A syntax error is the parser's to report: dump raises nothing.
  EXPECT_EQ(rb.eval("QBK::Codegen.dump('def (')"), "nil");
  EXPECT_EQ(rb.eval("QBK::Codegen.dump(\"x\\0y\")"), "ArgumentError: string contains null byte");
}

}  // namespace
