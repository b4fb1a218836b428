// QBK::Codegen: eval_hash gives back literals and refuses anything that could
// run code; dump prints a bytecode listing without running the source.
#include <gtest/gtest.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// A block comment: the parser skips it, the direct reader does not take it,
// so a short text behind it is read through the parser's tree.
constexpr const char* k_via_tree = "=begin\n=end\n";

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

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

// What the direct reader makes of `text`, as inspect text; "not read" when it
// does not take the text (with where it stopped in *stop), "raised: ..." when
// reading raises.
std::string direct_inspect(mrb_state* mrb, const std::string& text, DevtoolsLiteralStop* stop = nullptr) {
  struct Run {
    const std::string* text;
    DevtoolsLiteralStop* stop;
    bool read;
  } run{&text, stop, false};
  const int ai = mrb_gc_arena_save(mrb);
  mrb_bool raised = FALSE;
  mrb_value v = mrb_protect_error(
      mrb,
      [](mrb_state* m, void* user) {
        auto* r = static_cast<Run*>(user);
        mrb_value value;
        r->read = devtools_read_literal(m, r->text->data(), r->text->size(), &value, r->stop);
        return r->read ? mrb_inspect(m, value) : mrb_nil_value();
      },
      &run, &raised);
  std::string out = raised      ? "raised: " + ruby_exception_text(mrb, v)
                    : !run.read ? "not read"
                                : std::string(RSTRING_PTR(v), static_cast<size_t>(RSTRING_LEN(v)));
  mrb_gc_arena_restore(mrb, ai);
  return out;
}

// Two long texts compared, failing with where they part rather than with
// both whole.
::testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << "they part at byte " << at << " of " << got.size() << " and "
                                       << expected.size() << ":\n  got      ..." << got.substr(from, 120)
                                       << "\n  expected ..." << expected.substr(from, 120);
}

// What the parser's checked tree gives for `text`, as inspect text; "not
// parsed" or "refused" when it does not give a value.
std::string tree_inspect(mrb_state* mrb, const std::string& text) {
  const int ai = mrb_gc_arena_save(mrb);
  mrbc_context* cxt = mrbc_context_new(mrb);
  cxt->capture_errors = TRUE;
  mrb_parser_state* p = mrb_parse_nstring(mrb, text.data(), text.size(), cxt);
  std::string out;
  if (!p || p->nerr > 0) {
    out = "not parsed";
  } else if (devtools_check_hash_ast(p->tree) != DEVTOOLS_AST_OK) {
    out = "refused";
  } else {
    mrb_bool raised = FALSE;
    mrb_value v = mrb_protect_error(
        mrb,
        [](mrb_state* m, void* tree) {
          return mrb_inspect(m, devtools_build_literal(m, static_cast<const mrb_ast_node*>(tree)));
        },
        p->tree, &raised);
    out = raised ? "raised: " + ruby_exception_text(mrb, v)
                 : std::string(RSTRING_PTR(v), static_cast<size_t>(RSTRING_LEN(v)));
  }
  if (p) mrb_parser_free(p);
  mrbc_context_free(mrb, cxt);
  mrb_gc_arena_restore(mrb, ai);
  return out;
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
  // QBK::Codegen.eval_hash of `text` byte for byte (a line end "\r\n" in Ruby
  // source would reach the String as "\n").
  std::string eval_hash_bytes(const std::string& text) {
    rb.run([&](mrb_state* mrb) {
      mrb_gv_set(mrb, mrb_intern_lit(mrb, "$qbk_text"), mrb_str_new(mrb, text.data(), text.size()));
    });
    return rb.eval("QBK::Codegen.eval_hash($qbk_text)");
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

// The forms of a save file are read straight from the text; anything else
// (here a leading block comment) goes through the parser's tree. Both give
// the same value.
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
    EXPECT_EQ(eval_hash(std::string(k_via_tree) + text), expected) << text;
  }
  // Integers that do not fit raise as running the literal would, also in a
  // text longer than the parser is given.
  const std::string pad = "[" + repeat("1, ", 6000);
  const std::string overflowing[] = {"99999999999999999999", "-9223372036854775809", "[0x8000000000000000]",
                                     "- -9223372036854775808", "{a: [1, 18446744073709551616]}",
                                     "[-0b1" + std::string(64, '0') + "]"};
  for (const std::string& text : overflowing) {
    EXPECT_EQ(eval_hash(text), "RangeError: integer overflow") << text;
    EXPECT_EQ(eval_hash("# a comment\n" + text), "RangeError: integer overflow") << text;
    EXPECT_EQ(eval_hash(k_via_tree + text), "RangeError: integer overflow") << text;
    if (text.rfind("- ", 0) != 0) EXPECT_EQ(eval_hash(pad + text + "]"), "RangeError: integer overflow") << text;
  }
  // A text that does not read is refused for that, not for the integer.
  EXPECT_EQ(eval_hash("[99999999999999999999, 1 + 1]"), disallowed("NODE_CALL", 26));
  EXPECT_EQ(eval_hash(pad + "99999999999999999999, 1 + 1]").rfind(k_failed, 0), 0u);
}

// Float text reads to the correctly rounded value, boxed as the interpreter
// boxes it, straight from the text and through the parser's tree alike.
TEST_F(Codegen, FloatsReadCorrectlyRoundedOnEveryPath) {
  const char* texts[] = {"404.18619126081463", "-404.18619126081463", "0.30000000000000004",
                         "2.2250738585072011e-308", "4.9406564584124654e-324", "1.7976931348623157e308",
                         "123456789012345678901234567890.5", "9007199254740993.0", "-1.000_000_000_000_000_111_02e-2"};
  for (const char* t : texts) {
    std::string digits;
    for (const char* c = t; *c; ++c)
      if (*c != '_') digits += *c;
    double d = std::strtod(digits.c_str(), nullptr);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    bits &= ~uint64_t{3};  // the two bits a boxed Float drops
    std::memcpy(&d, &bits, sizeof d);
    char want[64];
    std::snprintf(want, sizeof want, "\"%.17g\"", d);
    for (const std::string& prefix : {std::string(), std::string("# a comment\n"), std::string(k_via_tree)})
      EXPECT_EQ(rb.eval("format('%.17g', QBK::Codegen.eval_hash(\"" + prefix + "[" + t + "]\")[0])"), want)
          << prefix << t;
  }
}

// Everything a person editing a save file, or a tool converting its line
// ends, plausibly leaves in it is read straight from the text, in one pass,
// to the value the parser's tree gives.
TEST_F(Codegen, EditedSaveFormsReadDirectlyAsTheParserReadsThem) {
  const std::pair<std::string, std::string> rows[] = {
      // Line ends, blanks, comments, continued lines, trailing commas.
      {"{a: 1, b: [2, 3]}\r\n", "{:a=>1, :b=>[2, 3]}"},
      {"{\r\n\ta: 1,\r\n\tb: [\r\n\t\t2,\r\n\t\t3,\r\n\t],\r\n}\r\n", "{:a=>1, :b=>[2, 3]}"},
      {"# slot 1\n\n[1, # one\n  2 # two\n\n# the end\n] # saved at level 3\n", "[1, 2]"},
      {"# slot 1\r\n[1, # one\r\n 2,\r\n# last\r\n]", "[1, 2]"},
      {"\f[\v1,\t2\f]\v", "[1, 2]"},
      {"[1 \\\n, 2, \\\r\n 3] \\\n", "[1, 2, 3]"},
      {"{1 \\\n=> 2}", "{1=>2}"},
      {"{a:\n1, b:\r\n# why\r\n 2, \"c\":\t3, 4 =>\n 5, 'd':\n6,}", "{:a=>1, :b=>2, :c=>3, 4=>5, :d=>6}"},
      {"  # nothing saved\r\n\r\n", "nil"},
      // Every key form, and the inspect text of a Hash pasted in.
      {"{a: 1, 'b' => 2, \"c\": 3, 'd e': 4, :f => 5, :\"g h\" => 6, :'i' => 7, j?: 8, k!: 9, nil: 10, A: 11, "
       "12 => 13}",
       "{:a=>1, \"b\"=>2, :c=>3, :\"d e\"=>4, :f=>5, :\"g h\"=>6, :i=>7, :j?=>8, :k!=>9, :nil=>10, :A=>11, 12=>13}"},
      {"{:a=>1, \"b\"=>[:c, nil], :d? => {}, :e! => 2, \"f\"=>-1.5}", "{:a=>1, \"b\"=>[:c, nil], :d?=>{}, :e!=>2, \"f\"=>-1.5}"},
      {"{\"a\":-1, 'b':+2, c:-3}", "{:a=>-1, :b=>2, :c=>-3}"},
      // Strings in either quote, with their escapes and line ends.
      {"[\"\\u00e9\\u{41 1F600}\\u{ 42 }\\101\\0\\7\\400\\/\\-\\ \\s\\e\\a\\b\\f\\v\\r\\x4\"]",
       "[\"\\xc3\\xa9A\\xf0\\x9f\\x98\\x80BA\\x00\\a\\x00/-  \\e\\a\\b\\f\\v\\r\\x04\"]"},
      // An octal escape takes at most three digits.
      {"[\"\\1234\", \"\\0012\", \"\\18\"]", "[\"S4\", \"\\x012\", \"\\x018\"]"},
      {"['a\\'b\\\\c\\n', 'd\r\ne', 'f\\\r\ng']", "[\"a'b\\\\c\\\\n\", \"d\\ne\", \"f\\\\\\ng\"]"},
      {"[\"a\r\nb\", \"c\\\r\nd\", \"e\\\nf\", \"g\nh\"]", "[\"a\\nb\", \"cd\", \"ef\", \"g\\nh\"]"},
      // Numbers.
      {"[-1, +2, -1.5, +1.5, 1e3, -2.5E-3, 1.5e+2, 1_000, 0x1F, -0XfF, 0b101, -0B1_0, 0o17, 0O7, 017, 0_7, 0d19, "
       "0, -0, -0.0, 1e400, -1e400, 0e1]",
       "[-1, 2, -1.5, 1.5, 1000.0, -0.0025, 150.0, 1000, 31, -255, 5, -2, 15, 7, 15, 7, 19, 0, 0, -0.0, Infinity, "
       "-Infinity, 0.0]"},
      // Symbols, and nil, true and false inside each other.
      {"[:a, :\"a b\", :'c', :d?, :e!, :A, :_f1, :\"\\u00e9\"]", "[:a, :\"a b\", :c, :d?, :e!, :A, :_f1, :\"\\xc3\\xa9\"]"},
      {"{a: [nil, true, false, {b: {c: []}}], nil => [true]}", "{:a=>[nil, true, false, {:b=>{:c=>[]}}], nil=>[true]}"},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(direct_inspect(rb.mrb, text), expected) << text;
    EXPECT_EQ(tree_inspect(rb.mrb, text), expected) << text;
    EXPECT_EQ(eval_hash_bytes(text), expected) << text;
  }
  // A byte-order mark, as some editors write before UTF-8 text.
  EXPECT_EQ(eval_hash_bytes("\xEF\xBB\xBF{a: 1}\r\n"), "{:a=>1}");
  EXPECT_EQ(eval_hash_bytes("\xEF\xBB\xBF=begin\n=end\n{a: 1}"), "{:a=>1}");
  EXPECT_EQ(eval_hash_bytes("\xEF\xBB\xBF{a: exit}"), disallowed("NODE_FCALL", 28));
}

// Long saves after a CRLF conversion, with comments, or edited by hand load
// directly: whatever their length, they never wait on the parser.
TEST_F(Codegen, LongEditedSavesReadDirectly) {
  std::string integers = "[";
  for (int i = 0; i < 20000; ++i) integers += (i ? ", " : "") + std::to_string(i * 7919 % 100000 - 50000);
  integers += "]";
  std::string entities = "{__open_entity__: true, entities: [", edited = "{\r\n\t\"__open_entity__\": true,\r\n\tentities: [\r\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    entities += (i ? ", " : "") + std::string("{id: ") + n + ", x: " + n + ".5, name: \"unit " + n + "\", tags: [:a]}";
    if (i % 100 == 0) edited += "\t\t# unit " + n + " and on\r\n\r\n";
    edited += "\t\t{ :id => " + n + ", \"x\": " + n + ".5e0, 'name': 'unit " + n + "',\ttags: [:a,] },\r\n";
  }
  entities += "]}";
  edited += "\t],\r\n}\r\n";
  std::string keys = "{";
  for (int i = 0; i < 5000; ++i) keys += (i ? ", \"key " : "\"key ") + std::to_string(i) + "\" => " + std::to_string(i);
  keys += "}";
  ASSERT_GT(integers.size(), DEVTOOLS_LITERAL_PARSE_CAP);
  const std::string saved_integers = direct_inspect(rb.mrb, integers);
  const std::string saved_entities = direct_inspect(rb.mrb, entities);
  const std::string saved_keys = direct_inspect(rb.mrb, keys);
  ASSERT_EQ(saved_integers.substr(0, 24), "[-50000, -42081, -34162,");
  ASSERT_EQ(saved_entities.substr(0, 60), "{:__open_entity__=>true, :entities=>[{:id=>0, :x=>0.5, :name");
  ASSERT_EQ(saved_keys.substr(0, 22), "{\"key 0\"=>0, \"key 1\"=>");
  const std::pair<std::string, const std::string*> rows[] = {
      {integers + "\r\n", &saved_integers},
      {integers + " # saved at level 3\n", &saved_integers},
      {"# slot 1\r\n" + integers, &saved_integers},
      {entities + "\r\n", &saved_entities},
      {edited, &saved_entities},
      {keys + " # 5000 keys", &saved_keys},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_TRUE(same_text(direct_inspect(rb.mrb, text), *expected)) << text.substr(0, 80);
    EXPECT_TRUE(same_text(eval_hash_bytes(text), *expected)) << text.substr(0, 80);
  }
}

// Code is refused at any length; so is everything the direct reader does not
// take in a text longer than the parser is given, with the place and the
// reason. Shorter, the parser reads what is a literal and refuses the rest.
TEST_F(Codegen, CodeAndUnreadFormsAreRefusedWithThePlace) {
  constexpr const char* no_code = "a name other than nil, true or false (a save file holds no code)";
  constexpr const char* interpolation = "string interpolation (a save file holds no code)";
  constexpr const char* number = "a number the reader does not take";
  constexpr const char* unexpected = "unexpected text";
  constexpr const char* line_break = "a line break between a value and the ',' after it";
  struct Row {
    const char* element;  // inside an Array
    bool literal;         // the parser reads it as a literal
    int line;             // where the reader stops, from the element's first byte
    int column;
    const char* why;
  };
  const Row rows[] = {
      {"exit", false, 0, 1, no_code},
      {"File.write('x', 'y')", false, 0, 1, no_code},
      {"`touch x`", false, 0, 1, no_code},
      {"$stdout", false, 0, 1, no_code},
      {"@a", false, 0, 1, no_code},
      {"Object", false, 0, 1, no_code},
      {"Float::INFINITY", false, 0, 1, no_code},
      {"def x; end", false, 0, 1, no_code},
      {"__END__", false, 0, 1, no_code},
      {"\"a#{1}\"", false, 0, 3, interpolation},
      {":\"#{1}\"", false, 0, 3, interpolation},
      {"{\"#{1}\": 1}", false, 0, 3, interpolation},
      {"\"#@x\"", true, 0, 2, interpolation},  // the interpreter takes it as text
      {"1 + 2", false, 0, 3, unexpected},
      {"{a: 1}.size", false, 0, 7, unexpected},
      {":a.to_proc", false, 0, 3, unexpected},
      {"nil.to_s", false, 0, 4, unexpected},
      {"1.abs", false, 0, 1, number},
      {"1..2", false, 0, 1, number},
      {"-x", false, 0, 1, number},
      {"->{}", false, 0, 1, number},
      {"1\n, 2", false, 1, 1, line_break},
      {"{a: 1\r\n, b: 2}", false, 1, 1, line_break},
      {"{1\n=> 2}", false, 0, 3, "a line break between a key and its \"=>\""},
      {"'open", false, 0, 1, "a string that is not closed"},
      {"?a", true, 0, 1, unexpected},
      {"%w[a b]", false, 0, 1, unexpected},
      {"\"a\" \"b\"", true, 0, 5, unexpected},
      {"- 1", true, 0, 1, number},
      {"\"\\M-a\"", true, 0, 2, "an escape the reader does not take"},
      {"1 \r", true, 0, 3, "a carriage return that ends no line"},
  };
  std::string pad = "[\r\n";
  for (int i = 0; i < 5000; ++i) pad += "1,\r\n";
  for (const Row& row : rows) {
    const std::string element = row.element;
    // Short: the direct reader does not take it; the parser decides.
    EXPECT_EQ(direct_inspect(rb.mrb, "[" + element + "]"), "not read") << element;
    const std::string short_result = eval_hash_bytes("[" + element + "]");
    EXPECT_EQ(short_result.rfind(k_failed, 0) == 0 || short_result.rfind(k_invalid, 0) == 0, !row.literal)
        << element << " => " << short_result;
    // Long: refused where the reader stopped.
    const std::string long_text = pad + element + "]";
    DevtoolsLiteralStop stop{};
    EXPECT_EQ(direct_inspect(rb.mrb, long_text, &stop), "not read") << element;
    EXPECT_EQ(eval_hash_bytes(long_text),
              std::string(k_failed) + "line " + std::to_string(5002 + row.line) + ":" + std::to_string(row.column) +
                  ": " + row.why + ".\nA literal of more than " + std::to_string(DEVTOOLS_LITERAL_PARSE_CAP) +
                  " bytes is read only in the forms of a save file.")
        << element;
  }
}

// More strings than a compiled literal's table holds and more symbols than its
// symbol table holds, in one list and in rows behind a comment. Each row has
// an interpreter of its own, whose symbol table starts small.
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
      {"'[' * 20000 + ']' * 20000", k_failed},
      {"'=begin\n=end\n' + '[' * 20000 + ']' * 20000", k_failed},
  };
  for (const auto& [text, prefix] : deep) {
    const std::string got = rb.eval(std::string("QBK::Codegen.eval_hash(") + text + ")");
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << text << " => " << got.substr(0, 200);
  }
  // The depth limit says what it is; 256 levels still load, 257 do not.
  const std::string too_deep = std::string(k_failed) + "The literal is nested too deeply.";
  const std::pair<const char*, std::string> limit[] = {
      {"'[' * 3000 + ']' * 3000", too_deep},
      {"'=begin\n=end\n' + '[' * 3000 + ']' * 3000", too_deep},
      {"'[' * 257 + ']' * 257", too_deep},
      {"'{a: ' * 300 + '1' + '}' * 300", too_deep},
      {"'- ' * 600 + '1'", too_deep},
      {"x = QBK::Codegen.eval_hash('[' * 256 + ']' * 256); n = 0; (x = x[0]; n += 1) while x; n", "256"},
      {"x = QBK::Codegen.eval_hash('=begin\n=end\n' + '[' * 256 + ']' * 256); n = 0; (x = x[0]; n += 1) while x; n", "256"},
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
