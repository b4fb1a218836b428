// The interpreter's Hashes and Floats as the engine links them (Debian's
// mruby with the engine's patches, scripts/mruby/), with the engine's Ruby
// extensions loaded: a Hash never holds one key twice and agrees with a plain
// model over long random series of operations, and compact! keeps its
// default; Float text of any length is read and printed correctly rounded,
// and a bad one is named in the error as the String holds it.
#include <mruby.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ruby_ext_boot.h"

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

std::string c_format(const char* spec, double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, d);
  return std::string("\"") + buf + "\"";
}

// A seeded series of random operations over 64 keys of four kinds (Integers,
// Symbols, Strings, Floats, with 1 and 1.0 apart), checked after every step
// against a model kept as an Array of [key, value] pairs. The result is the
// number of steps where the Hash and the model disagreed, and the first one.
constexpr const char* k_hash_series = R"RUBY(
def model_index(model, k)
  i = 0
  while i < model.size
    return i if model[i][0].eql?(k)
    i += 1
  end
  nil
end

def model_set(model, k, v)
  i = model_index(model, k)
  i ? model[i][1] = v : model << [k, v]
end

def hash_series(seed, steps)
  r = Random.new(seed)
  keys = (0...16).to_a + (0...16).map { |i| :"key_#{i}" } + (0...16).map { |i| "s#{i}" } + (0...16).map { |i| i + 0.5 }
  keys[63] = 1.0
  h = {}
  model = []
  bad = 0
  first = nil
  steps.times do |step|
    k = keys[r.rand(keys.size)]
    op = r.rand(100)
    if op < 50
      v = r.rand(10) == 0 ? nil : step
      h[k] = v
      model_set(model, k, v)
    elsif op < 88
      i = model_index(model, k)
      got = h.delete(k)
      want = i ? model.delete_at(i)[1] : nil
      bad += 1 if got != want
    elsif op < 91
      got = h.shift
      want = model.shift
      bad += 1 if got != want
    elsif op < 93
      h.rehash
    elsif op < 95
      h.compact!
      model.reject! { |p| p[1].nil? }
    elsif op < 96
      h.select! { |_, v| v.nil? || v % 3 != 0 }
      model.select! { |p| p[1].nil? || p[1] % 3 != 0 }
    elsif op < 97
      h.reject! { |_, v| !v.nil? && v % 5 == 0 }
      model.reject! { |p| !p[1].nil? && p[1] % 5 == 0 }
    else
      other = {}
      r.rand(12).times { o = keys[r.rand(keys.size)]; other[o] = -step }
      h.merge!(other)
      other.each { |o, v| model_set(model, o, v) }
    end
    ok = h.size == model.size && h.to_a == model && keys.all? { |key| h.key?(key) == !model_index(model, key).nil? }
    ok &&= model.all? { |p| h[p[0]] == p[1] }
    unless ok
      bad += 1
      first ||= step
    end
  end
  [bad, first]
end
)RUBY";

}  // namespace

TEST(InterpreterValues, AHashNeverHoldsAKeyTwice) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const RubyCase rows[] = {
      // A deleted slot early in a key's chain, then the key reassigned and deleted.
      {"h = {}; (0...20).each { |k| h[k] = :old }; h.delete(0); h[10] = :new; "
       "a = [h.size, h.keys.count(10), h[10]]; h.delete(10); a + [h[10], h.size]",
       "[19, 1, :new, nil, 18]"},
      {"h = {}; (0...20).each { |k| h[:\"sound_#{k}\"] = :old }; h.delete(:sound_0); h[:sound_7] = :new; "
       "h.delete(:sound_7); [h[:sound_7], h.size, h.keys.count(:sound_7)]",
       "[nil, 18, 0]"},
      {"h = {}; (0...40).each { |k| h[\"s#{k}\"] = k; h[k + 0.5] = k }; 0.step(39, 3) { |k| h.delete(\"s#{k}\") }; "
       "(0...40).each { |k| h[\"s#{k}\"] = -k; h[k + 0.5] = -k }; [h.size, h.values.count { |v| v > 0 }]",
       "[80, 0]"},
  };
  for (const RubyCase& c : rows) EXPECT_EQ(rb->eval(c.code), c.expected) << c.code;
}

TEST(InterpreterValues, RandomHashOperationsAgreeWithAModel) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rb->eval(k_hash_series), ":hash_series");
  for (int seed : {1, 2, 3}) EXPECT_EQ(rb->eval("hash_series(" + std::to_string(seed) + ", 8000)"), "[0, nil]") << seed;
}

TEST(InterpreterValues, CompactBangKeepsTheDefaultOfItsHash) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const RubyCase rows[] = {
      {"h = Hash.new(5); h[1] = nil; h[2] = 3; r = h.compact!; [r.equal?(h), h, h[9]]", "[true, {2=>3}, 5]"},
      // A counter that once held a nil still counts.
      {"c = Hash.new(0); c[:gone] = nil; c.compact!; %w[a b a].each { |w| c[w] += 1 }; c", "{\"a\"=>2, \"b\"=>1}"},
      {"h = Hash.new { |hash, k| hash[k] = k * 2 }; h[:a] = nil; h[:b] = false; h.compact!; [h[4], h, h.default_proc.class]",
       "[8, {:b=>false, 4=>8}, Proc]"},
      // Nothing to remove: nil, and the Hash as it was.
      {"h = Hash.new(7); h[1] = 2; [h.compact!, h[0], h]", "[nil, 7, {1=>2}]"},
      {"h = { a: nil, b: 1, c: nil, d: 2, e: nil }; h.compact!; [h.keys, h.key?(:a), h[:c]]", "[[:b, :d], false, nil]"},
      // The copy compact makes is a plain Hash without the default; the receiver keeps its own.
      {"h = Hash.new(5); h[1] = nil; h[2] = 2; c = h.compact; [c, c[9], c.default, h[9], h.size]", "[{2=>2}, nil, nil, 5, 2]"},
  };
  for (const RubyCase& c : rows) EXPECT_EQ(rb->eval(c.code), c.expected) << c.code;
}

TEST(InterpreterValues, FloatTextIsReadCorrectlyRounded) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const char* texts[] = {
      "404.18619126081463", "0.1", "0.30000000000000004", "2.2250738585072011e-308", "2.2250738585072014e-308",
      "4.9406564584124654e-324", "1.7976931348623157e308", "123456789012345678901234567890.5", "9007199254740993.0",
      "3.0000000000000004441", "0.000001234567890123456789", "1.00000000000000011102230246251565404236316680908203125",
      "8.98846567431158e307", "5.0e-324", "1.5e-320", "7.2057594037927933e16",
  };
  for (const char* t : texts) {
    const std::string expected = c_format("%.17g", boxed(std::strtod(t, nullptr)));
    const std::string text = t;
    // The parser, Float(), String#to_f, and a negated literal.
    EXPECT_EQ(rb->eval("format('%.17g', " + text + ")"), expected) << t;
    EXPECT_EQ(rb->eval("format('%.17g', Float('" + text + "'))"), expected) << t;
    EXPECT_EQ(rb->eval("format('%.17g', '" + text + " apples'.to_f)"), expected) << t;
    EXPECT_EQ(rb->eval("format('%.17g', -" + text + ")"), c_format("%.17g", -boxed(std::strtod(t, nullptr)))) << t;
  }
  // Underscores between digits, and forms that are not decimal Floats.
  EXPECT_EQ(rb->eval("format('%.17g', 404.186_191_260_814_63)"), c_format("%.17g", boxed(404.18619126081463)));
  const RubyCase rows[] = {
      {"'0x1p3'.to_f", "0.0"},
      {"'inf'.to_f", "0.0"},
      {"'nan'.to_f", "0.0"},
      {"'1e400'.to_f", "Infinity"},
      {"'-1e-400'.to_f", "-0.0"},
      {"Float('1.')", "ArgumentError: invalid string for float(\"1.\")"},
      {"Float('12e5x')", "ArgumentError: invalid string for float(\"12e5x\")"},
      {"'12e5x'.to_f", "1200000.0"},
  };
  for (const RubyCase& c : rows) EXPECT_EQ(rb->eval(c.code), c.expected) << c.code;
}

// Long texts are read whole by String#to_f and Float(): every digit, the
// exponent after them, and nothing past the end of a String cut from a
// longer one.
TEST(InterpreterValues, FloatTextOfAnyLengthIsReadWhole) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const auto rep = [](size_t n, char c) { return std::string(n, c); };
  const struct {
    const char* code;  // a Ruby expression giving the text
    std::string text;  // the same text for strtod, without underscores
  } rows[] = {
      {"'1' * 85", rep(85, '1')},
      {"'0.' + '1' * 100 + 'e5'", "0." + rep(100, '1') + "e5"},
      {"'-' + '2' * 90 + '.' + '3' * 90 + 'e-80'", "-" + rep(90, '2') + "." + rep(90, '3') + "e-80"},
      {"'0.' + '0' * 300 + '1e301'", "0." + rep(300, '0') + "1e301"},
      {"'7' * 300 + '.5'", rep(300, '7') + ".5"},
      {"'1_' * 60 + '1'", rep(61, '1')},
      {"'9' * 100000 + 'e-99990'", rep(100000, '9') + "e-99990"},
      {"('1' * 85 + '9' * 30)[0, 85]", rep(85, '1')},
      {"('0.' + '5' * 90 + 'e2' + '9' * 40).split('e')[0]", "0." + rep(90, '5')},
  };
  for (const auto& row : rows) {
    const std::string expected = c_format("%.17g", boxed(std::strtod(row.text.c_str(), nullptr)));
    const std::string code = row.code;
    EXPECT_EQ(rb->eval("format('%.17g', (" + code + ").to_f)"), expected) << row.code;
    EXPECT_EQ(rb->eval("format('%.17g', Float(" + code + "))"), expected) << row.code;
  }
}

// The message of a bad text names that String only, also when it shares the
// bytes of a longer one (a line of a file, a field of a record).
TEST(InterpreterValues, AFloatErrorNamesOnlyItsOwnText) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const std::string message = "ArgumentError: invalid string for float(";
  std::string pairs;
  for (int i = 0; i < 60; ++i) pairs += "1_";
  const struct {
    const char* code;
    std::string expected;
  } rows[] = {
      {"Float(('bad_value_on_line_one_' * 2 + ';' + 'the rest of the file ' * 4)[0, 44])",
       message + "\"bad_value_on_line_one_bad_value_on_line_one_\")"},
      {"first = nil; ('not a number on the first line' + \"\\n\" + '1.5' * 30).each_line { |l| first ||= l }; Float(first)",
       message + "\"not a number on the first line\\n\")"},
      // Underscores are checked while the text is copied.
      {"Float(('1_000_000_x_a_long_enough_field' + ',' + '2' * 40).split(',')[0])",
       message + "\"1_000_000_x_a_long_enough_field\")"},
      {"Float(('1' * 85 + 'x' + '2' * 40)[0, 86])", message + "\"" + std::string(85, '1') + "x\")"},
      {"Float(('1_' * 60 + 'x' + '2' * 40)[0, 121])", message + "\"" + pairs + "x\")"},
      {"('12.5' + '9' * 40 + 'e3')[0, 4].to_f", "12.5"},
  };
  for (const auto& row : rows) EXPECT_EQ(rb->eval(row.code), row.expected) << row.code;
}

TEST(InterpreterValues, FloatsArePrintedCorrectlyRounded) {
  std::string error;
  auto rb = ruby_ext_boot(&error);
  ASSERT_EQ(error, "");
  const struct {
    const char* code;
    std::string expected;
  } rows[] = {
      {"format('%.17g', 1.0 / 3)", c_format("%.17g", boxed(1.0 / 3))},
      {"format('%.17g', 2.0 / 3)", c_format("%.17g", boxed(2.0 / 3))},
      {"format('%.17g', 1.0e23)", c_format("%.17g", boxed(1.0e23))},
      {"format('%.20e', 0.1)", c_format("%.20e", boxed(0.1))},
      {"format('%.30f', 0.1)", c_format("%.30f", boxed(0.1))},
      {"format('%.3f|%.0f|%.0f|%.0f', 2.0625, 0.5, 1.5, 2.5)", "\"2.062|0|2|2\""},
      {"format('%g|%G|%e|%E', 1.0e100, 1.0e-100, 123456.0, 0.000125)", "\"1e+100|1E-100|1.234560e+05|1.250000E-04\""},
      {"format('%+.2e|% .1f|%#.0f|%010.3f|%-8.2f|', 1234.5, 2.25, 3.0, 2.5, 0.125)",
       "\"+1.23e+03| 2.2|3.|000002.500|0.12    |\""},
      // Zero padding after a sign keeps every character, and pads a 9 like any digit.
      {"format('%010.3f|%03.1f|%+09.2f|% 07.2f|%-07.2f|%06.1f', -2.5, -2.5, 2.5, 1.5, -1.5, 9.5)",
       "\"-00002.500|-2.5|+00002.50| 001.50|-1.50  |0009.5\""},
      {"format('%.0f', 1.0e300).size", "301"},
      // With both the + and the space flag the + wins, as for Integers.
      {"format('% +f|%+ f|% +e|% +g|% +d|%+ d|% +010.2f|% +f|%+ 8.3e', 1.0, 1.0, 1.0, 1.0, 5, 5, 1.0, -1.0, 2.5)",
       "\"+1.000000|+1.000000|+1.000000e+00|+1|+5|+5|+000001.00|-1.000000|+2.500e+00\""},
      {"[1.0e100.inspect, 1.0e-100.to_s, 123456789.125.to_s, 1.0e15.to_s, 1.0e16.to_s, (0.1 * 3).to_s, -0.0.to_s]",
       "[\"1.0e+100\", \"1.0e-100\", \"123456789.125\", \"1.0e+15\", \"1.0e+16\", \"0.3\", \"-0.0\"]"},
      {"format('%f|%e|%g|%5.1f', 1.0 / 0, -1.0 / 0, 0.0 / 0, 1.0 / 0)", "\"Inf|-Inf|NaN|  Inf\""},
  };
  for (const auto& row : rows) EXPECT_EQ(rb->eval(row.code), row.expected) << row.code;
}
