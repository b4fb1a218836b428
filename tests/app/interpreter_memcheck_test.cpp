// The C code of the engine's interpreter patches (scripts/mruby/*.patch) run
// under memory checkers: the interpreter the engine links is not
// instrumented, so the sanitizers of the test build do not see its reads and
// writes. This program links only the interpreter and runs twice
// (tests/CMakeLists.txt): built without the sanitizers under valgrind
// (app_interpreter_memcheck: heap writes past a buffer, reads of freed
// memory, leaks), and built with AddressSanitizer against an instrumented
// copy of the interpreter (app_interpreter_asan), which also sees a write
// past an array on the stack, which valgrind does not track. Every row goes
// through a path the patches changed: Float reading (short and long texts,
// underscores, substrings of longer Strings, texts as long as the stack
// buffers and one character longer, errors that free their buffer before
// they raise), Float printing and format's flags, Hash insertion over
// deleted slots and compact!, and the Symbol table growing.
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A Float as the interpreter holds it: the two lowest mantissa bits are
// dropped when the value is boxed.
double boxed(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bits &= ~uint64_t{3};
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string g17(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", boxed(d));
  return std::string("\"") + buf + "\"";
}

struct Eval {
  const char* code;
  mrbc_context* cxt;
};

mrb_value eval_body(mrb_state* mrb, void* data) {
  const auto* e = static_cast<const Eval*>(data);
  mrb_value v = mrb_load_string_cxt(mrb, e->code, e->cxt);
  if (mrb->exc) return mrb_nil_value();
  return v;
}

// The snippet's inspect, or "Class: message" when it raises; "(failed)"
// when it could not be run at all (a syntax error).
std::string eval(mrb_state* mrb, mrbc_context* cxt, const std::string& code) {
  const std::string wrapped =
      "begin\n(" + code + ").inspect\nrescue => e\n\"#{e.class}: #{e.message}\"\nend";
  Eval e{wrapped.c_str(), cxt};
  mrb_bool failed = FALSE;
  int arena = mrb_gc_arena_save(mrb);
  mrb_value v = mrb_protect_error(mrb, eval_body, &e, &failed);
  std::string out = "(failed)";
  if (!failed && mrb_string_p(v)) out.assign(RSTRING_PTR(v), static_cast<size_t>(RSTRING_LEN(v)));
  mrb->exc = nullptr;
  mrb_gc_arena_restore(mrb, arena);
  return out;
}

class InterpreterMemcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    mrb = mrb_open();
    ASSERT_NE(mrb, nullptr);
    cxt = mrbc_context_new(mrb);
  }
  void TearDown() override {
    mrbc_context_free(mrb, cxt);
    mrb_close(mrb);
  }
  std::string run(const std::string& code) { return eval(mrb, cxt, code); }
  mrb_state* mrb = nullptr;
  mrbc_context* cxt = nullptr;
};

TEST_F(InterpreterMemcheck, FloatTextShortAndLong) {
  const auto rep = [](size_t n, char c) { return std::string(n, c); };
  const struct {
    const char* code;
    std::string expected;
  } rows[] = {
      {"format('%.17g', '2.5'.to_f)", g17(2.5)},
      {"format('%.17g', Float('404.18619126081463'))", g17(404.18619126081463)},
      // Long enough for a buffer of its own: exactly at and past the stack buffer.
      {"format('%.17g', ('1' * 79).to_f)", g17(std::strtod(rep(79, '1').c_str(), nullptr))},
      {"format('%.17g', ('1' * 80).to_f)", g17(std::strtod(rep(80, '1').c_str(), nullptr))},
      {"format('%.17g', Float('1' * 81))", g17(std::strtod(rep(81, '1').c_str(), nullptr))},
      {"format('%.17g', Float('0.' + '3' * 200 + 'e2'))", g17(std::strtod(("0." + rep(200, '3') + "e2").c_str(), nullptr))},
      {"format('%.17g', ('2_' * 100 + '2').to_f)", g17(std::strtod(rep(101, '2').c_str(), nullptr))},
      {"format('%.17g', Float('2_' * 100 + '2'))", g17(std::strtod(rep(101, '2').c_str(), nullptr))},
      // A number inside a longer String: only its own run of characters is read.
      {"format('%.17g', ('4' * 100 + ',' + 'x' * 3000).to_f)", g17(std::strtod(rep(100, '4').c_str(), nullptr))},
      {"format('%.17g', ('5' * 90 + '9' * 40)[0, 90].to_f)", g17(std::strtod(rep(90, '5').c_str(), nullptr))},
      {"format('%.17g', Float(('5' * 90 + '9' * 40)[0, 90]))", g17(std::strtod(rep(90, '5').c_str(), nullptr))},
      {"format('%.17g', Float('6' * 100 + '   '))", g17(std::strtod(rep(100, '6').c_str(), nullptr))},
      {"t = (1..200).map { |i| \"#{i}.25\" }.join(\"\\n\"); p = 0; s = 0.0; "
       "while p < t.size; s += t[p..-1].to_f; p = (t.index(\"\\n\", p) || t.size) + 1; end; s",
       "20150.0"},
      // Errors free the buffer before they raise.
      {"Float('7' * 100 + 'x')", "ArgumentError: invalid string for float(\"" + rep(100, '7') + "x\")"},
      {"Float('7' * 100 + ' x')", "ArgumentError: invalid string for float(\"" + rep(100, '7') + " x\")"},
      {"Float('8_' * 50 + '_')", "ArgumentError: invalid string for float(\"" + [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "8_";
         return s + "_";
       }() + "\")"},
      {"Float('1' * 100 + \"\\0\")", "ArgumentError: string for Float contains null byte"},
      {"Float('')", "ArgumentError: invalid string for float(\"\")"},
      {"'   '.to_f", "0.0"},
      {"Float('0x1A')", "26.0"},
      {"'0x1A'.to_f", "0.0"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.code), row.expected) << row.code;
}

// Float texts at the edges of the two stack buffers the reading path copies
// a number into before it is read: 80 bytes in String#to_f and Float()
// (string.c), 128 in the reader under them and under Float literals
// (readflt.c). A number that fills a buffer but for its terminating NUL
// stays on the stack; one character more goes to a buffer of its own. Each
// length in each form the number can take, by every way in.
TEST_F(InterpreterMemcheck, FloatTextsAsLongAsTheStackBuffers) {
  // Texts of exactly n characters.
  const struct {
    const char* shape;
    std::string (*make)(size_t n);
    bool literal;  // also a Float literal as it stands
  } shapes[] = {
      {"digits", [](size_t n) { return std::string(n, '1'); }, false},
      {"signed", [](size_t n) { return "-" + std::string(n - 1, '2'); }, false},
      {"fraction", [](size_t n) { return "0." + std::string(n - 2, '3'); }, true},
      {"point", [](size_t n) { return std::string(n - 2, '4') + ".5"; }, true},
      {"exponent", [](size_t n) { return std::string(n - 3, '6') + "e-5"; }, true},
  };
  for (size_t n : {size_t{79}, size_t{80}, size_t{127}, size_t{128}}) {
    for (const auto& shape : shapes) {
      const std::string text = shape.make(n);
      ASSERT_EQ(text.size(), n) << shape.shape;
      const std::string expected = g17(std::strtod(text.c_str(), nullptr));
      std::vector<std::string> codes = {
          "format('%.17g', '" + text + "'.to_f)",
          "format('%.17g', Float('" + text + "'))",
          "format('%.17g', ('" + text + "' + 'x' * 200).to_f)",
      };
      if (shape.literal) codes.push_back("format('%.17g', " + text + ")");
      for (const std::string& code : codes) EXPECT_EQ(run(code), expected) << n << " " << shape.shape << ": " << code;
    }
  }
}

TEST_F(InterpreterMemcheck, FloatPrintingAndFormat) {
  const struct {
    const char* code;
    const char* expected;
  } rows[] = {
      {"[1.5.to_s, 1e100.to_s, (0.1 * 3).to_s, -0.0.to_s]", "[\"1.5\", \"1.0e+100\", \"0.3\", \"-0.0\"]"},
      {"'% +f' % 1.0", "\"+1.000000\""},
      {"'%03.1f' % -2.5", "\"-2.5\""},
      {"'%+010.2f|%-12.3e|%#.0f' % [3.14159, 2.5, 7.0]", "\"+000003.14|2.500e+00   |7.\""},
      {"('%.300f' % 1e300).size", "602"},
      {"('%400.3g' % 0.1).size", "400"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.code), row.expected) << row.code;
}

TEST_F(InterpreterMemcheck, HashesAndSymbols) {
  const struct {
    const char* code;
    const char* expected;
  } rows[] = {
      {"h = {}; (0...20).each { |k| h[k] = :old }; h.delete(0); h[10] = :new; [h.size, h[10]]", "[19, :new]"},
      {"h = {}; 500.times { |i| h[\"k#{i}\"] = i; h.delete(\"k#{i - 3}\") }; [h.size, h['k499']]", "[3, 499]"},
      {"h = Hash.new(5); h[1] = nil; h[2] = 2; h.compact!; [h, h[9]]", "[{2=>2}, 5]"},
      {"a = (0...3000).map { |i| \"memcheck_sym_#{i}\".to_sym }; [a.uniq.size, :memcheck_sym_2999 == a.last]",
       "[3000, true]"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.code), row.expected) << row.code;
}

}  // namespace
