// QBK::Codegen: eval_hash gives back literals and refuses anything that could
// run code; dump prints a bytecode listing without running the source.
#include <gtest/gtest.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/core/log.h"
#include "engine/devtools/devtools_codegen.h"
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

// The plain forms are read straight from the text; anything else (here a
// leading comment) goes through the parser's tree. Both give the same value.
TEST_F(Codegen, DirectReadingAndTheParserAgree) {
  const std::pair<const char*, const char*> rows[] = {
      {"{a: 1, \"b\" => [2.5, -3], \"c d\": :e, :f => nil, g: true, h: false, nil: {}}",
       "{:a=>1, \"b\"=>[2.5, -3], :\"c d\"=>:e, :f=>nil, :g=>true, :h=>false, :nil=>{}}"},
      {"[9223372036854775807, -9223372036854775808, 4611686018427387904, 1_000, 0, -0]",
       "[9223372036854775807, -9223372036854775808, 4611686018427387904, 1000, 0, 0]"},
      {"[1.5e3, -2.5E-3, 1e400, -1e400, 0.0, 12345.678]",
       "[1500.0, -0.0025, Infinity, -Infinity, 0.0, 12345.678]"},
      {"[\"a\\\"b\\\\c\\#{d}\\n\\t\\e\\x41\\x7\", 'x\\'y\\\\z\\n', \"\xc3\xa9\"]",
       "[\"a\\\"b\\\\c\\\#{d}\\n\\t\\eA\\a\", \"x'y\\\\z\\\\n\", \"\\xc3\\xa9\"]"},
      {"[:a, :\"b c\", :'d', :_e1]", "[:a, :\"b c\", :d, :_e1]"},
      {"{\n  a: [\n    1,\n    2\n  ],\n  b: 3,\n}\n", "{:a=>[1, 2], :b=>3}"},
      {"{[1] => {2 => 3}, 1.5 => 'x', a: 1, a: 2}", "{[1]=>{2=>3}, 1.5=>\"x\", :a=>2}"},
      {"  [ ]  ", "[]"},
      {"\"\"", "\"\""},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(eval_hash(text), expected) << text;
    EXPECT_EQ(eval_hash(std::string("# a comment\n") + text), expected) << text;
  }
  // Integers that do not fit raise as running the literal would.
  for (const char* text : {"99999999999999999999", "-9223372036854775809", "[0x8000000000000000]",
                           "- -9223372036854775808", "{a: [1, 18446744073709551616]}"}) {
    EXPECT_EQ(eval_hash(text), "RangeError: integer overflow") << text;
    EXPECT_EQ(eval_hash(std::string("# a comment\n") + text), "RangeError: integer overflow") << text;
  }
}

// More strings than a compiled literal's table holds and more symbols than its
// symbol table holds, read directly and through the parser's tree (a leading
// comment sends it there; short rows keep the parser's list building fast).
// Each row has an interpreter of its own, whose symbol table starts small.
TEST(CodegenCounts, AnyNumberOfStringsAndSymbolsLoads) {
  const std::pair<const char*, const char*> rows[] = {
      {"t = '[' + (0...70_000).map { |i| \"'s#{i}'\" }.join(',') + ']'", "[70000, \"s0\", \"s65536\", \"s69999\"]"},
      {"t = '# rows\n[' + (0...280).map { |r| '[' + (0...250).map { |i| \"'s#{r * 250 + i}'\" }.join(',') + ']' }.join(',') + ']'",
       "[70000, \"s0\", \"s65536\", \"s69999\"]"},
      {"t = '[' + (0...33_000).map { |i| \":y#{i}\" }.join(',') + ']'", "[33000, :y0, :y32768, :y32999]"},
      {"t = '# rows\n[' + (0...132).map { |r| '[' + (0...250).map { |i| \":y#{r * 250 + i}\" }.join(',') + ']' }.join(',') + ']'",
       "[33000, :y0, :y32768, :y32999]"},
  };
  for (const auto& [build, expected] : rows) {
    RubyHarness rb;
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "base", mrb, nullptr); }), "");
    EXPECT_EQ(rb.eval(std::string(build) + "; v = QBK::Codegen.eval_hash(t).flatten; [v.size, v[0], v[v[0].is_a?(Symbol) ? 32_768 : 65_536], v[-1]]"),
              expected)
        << build;
  }
}

// A save file names the same few keys thousands of times, and a game that
// has interned many symbols over hours must read it as fast as a fresh one:
// the interpreter's own symbol lookup scans its whole table for a name
// interned long before, so the reader may look each name up only once.
// The reader keeps the names it interned in one reading: a key interned long
// before (after thousands of other Symbols) and a new one, in both key forms,
// read back as the very Symbols the interpreter holds. (How long this takes
// is measured in bench/save_state_bench.cpp.)
TEST(CodegenCounts, RepeatedKeysAfterManySymbolsReadAsTheirOwnSymbols) {
  mrb_state* mrb = mrb_open();
  ASSERT_NE(mrb, nullptr);
  const mrb_sym old_key = mrb_intern_cstr(mrb, "old_save_key_0123456789");
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "filler_symbol_%d", i);
    mrb_intern_cstr(mrb, name);
  }
  std::string text = "[";
  for (int i = 0; i < 300; ++i) {
    text += std::string(i ? "," : "") + "{old_save_key_0123456789: " + std::to_string(i) +
            ", :'new_save_key_0123456789' => 2, filler_symbol_" + std::to_string(i) + ": 3}";
  }
  text += "]";
  const int ai = mrb_gc_arena_save(mrb);
  mrb_value v = mrb_nil_value();
  ASSERT_TRUE(devtools_read_literal(mrb, text.data(), text.size(), &v));
  ASSERT_TRUE(mrb_array_p(v) && RARRAY_LEN(v) == 300);
  const mrb_sym new_key = mrb_intern_cstr(mrb, "new_save_key_0123456789");
  for (int i = 0; i < 300; ++i) {
    mrb_value h = mrb_ary_ref(mrb, v, i);
    ASSERT_TRUE(mrb_hash_p(h));
    char filler[32];
    std::snprintf(filler, sizeof filler, "filler_symbol_%d", i);
    EXPECT_EQ(mrb_fixnum(mrb_hash_get(mrb, h, mrb_symbol_value(old_key))), i);
    EXPECT_EQ(mrb_fixnum(mrb_hash_get(mrb, h, mrb_symbol_value(new_key))), 2);
    EXPECT_EQ(mrb_fixnum(mrb_hash_get(mrb, h, mrb_symbol_value(mrb_intern_cstr(mrb, filler)))), 3);
  }
  mrb_gc_arena_restore(mrb, ai);
  mrb_close(mrb);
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
      // Keys are checked as closely as values.
      {"{File.write('" + d + "/key', 'x') => 1}", disallowed("NODE_CALL", 26)},
      {"{1 => 2, system('touch " + d + "/fkey') => 3}", disallowed("NODE_FCALL", 28)},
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
  // The depth limit says what it is; 256 levels still load, 257 do not.
  const std::string too_deep = std::string(k_failed) + "The literal is nested too deeply.";
  const std::pair<const char*, std::string> limit[] = {
      {"'[' * 3000 + ']' * 3000", too_deep},
      {"'# via the parser\n' + '[' * 3000 + ']' * 3000", too_deep},
      {"'[' * 257 + ']' * 257", too_deep},
      {"'{a: ' * 300 + '1' + '}' * 300", too_deep},
      {"'- ' * 600 + '1'", too_deep},
      {"x = QBK::Codegen.eval_hash('[' * 256 + ']' * 256); n = 0; (x = x[0]; n += 1) while x; n", "256"},
      {"x = QBK::Codegen.eval_hash('# p\n' + '[' * 256 + ']' * 256); n = 0; (x = x[0]; n += 1) while x; n", "256"},
  };
  for (const auto& [text, expected] : limit) {
    const std::string code = std::string(text).rfind("x = ", 0) == 0 ? text
                                                                      : std::string("QBK::Codegen.eval_hash(") + text + ")";
    EXPECT_EQ(rb.eval(code), expected) << text;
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
