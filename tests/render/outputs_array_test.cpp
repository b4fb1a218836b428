// QBK::OutputsArray#add_dwim and #resolved?: what `<<` appends, flattens,
// keeps whole as an Array-form primitive, ignores or refuses.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/draw_host.h"

namespace {

// Fixtures for the rows below. WithX answers x, Pending answers primitive_marker, Nothing answers
// neither, Pair is Enumerable, and BadEnum's to_a returns a non-Array. added() returns the
// collection's length, with x for each Hash entry and the class for anything else. The trailing
// :ok lets SetUp confirm the whole script ran.
const char* kHelpers = R"RUBY(
class WithX; def x; 1; end; end
class Pending; def primitive_marker; :pending; end; end
class Nothing; end
class Pair
  include Enumerable
  def initialize(*items); @items = items; end
  def each(&b); @items.each(&b); self; end
end
class BadEnum
  include Enumerable
  def each; end
  def to_a; 5; end
end
$h1 = { x: 1, y: 1, w: 1, h: 1, path: 'a' }
$h2 = { x: 2, y: 2, w: 2, h: 2, path: 'b' }
$h3 = { x: 3, text: 'c' }
def fresh; QBK::SpritesOutputsArray.new; end
def added(*values); c = fresh; values.each { |v| c << v }; [c.length, c.map { |e| e.is_a?(Hash) ? e[:x] : e.class }]; end
:ok
)RUBY";

class OutputsArray : public ::testing::Test {
 protected:
  // Each test gets its own DrawHost, so the helper classes and globals are defined afresh every
  // time.
  void SetUp() override {
    ASSERT_TRUE(host.booted());
    ASSERT_EQ(host.eval(kHelpers), ":ok");
  }
  DrawHost host;
};

TEST_F(OutputsArray, WhatAddingAppends) {
  // Each row is Ruby code with the inspect text it should print. Items such as nil, numbers,
  // strings, symbols, booleans and empty Arrays add nothing. Nested Arrays and Enumerables are
  // flattened into separate entries, and objects answering x or primitive_marker are kept whole.
  const std::pair<const char*, const char*> rows[] = {
      {"added($h1)", "[1, [1]]"},
      {"added(nil, 5, 'str', :sym, true, false, [], 2.5)", "[0, []]"},
      {"added([$h1, $h2])", "[2, [1, 2]]"},
      {"added([[$h1, $h2], $h3])", "[3, [1, 2, 3]]"},
      {"added(Pair.new($h1, $h2))", "[2, [1, 2]]"},
      {"c = fresh; c.add_dwim(Pair.new($h1, $h2)); c.length", "2"},
      {"added(Pair.new)", "[0, []]"},
      {"added(QBK::OpenEntity.new(x: 1))", "[1, [QBK::OpenEntity]]"},
      {"added(Struct.new(:x).new(4))", "[1, [#<Class:0x>]]"},
      {"added(WithX.new)", "[1, [WithX]]"},
      {"added(Pending.new)", "[1, [Pending]]"},
      // An Array-form primitive is kept whole and tagged with its kind.
      {"c = fresh; c << [1, 2, 3, 4, 'p.png']; [c.length, c[0].primitive_marker]", "[1, :sprite]"},
      {"c = QBK::SolidsOutputsArray.new; c << [[1, 2, 3, 4], [5, 6, 7, 8, 9]]; c.map(&:primitive_marker)",
       "[:solid, :solid]"},
      // Adding a collection to itself appends its items once.
      {"c = fresh; c << $h1 << $h2; c << c; c.map { |e| e[:x] }", "[1, 2, 1, 2]"},
      {"c = fresh; c << [$h1, [$h2, WithX.new]]; c.length", "3"},
      {"fresh.resolved?($h1)", "true"},
      {"fresh.resolved?(Pending.new)", "false"},
      {"fresh.resolved?(WithX.new)", "false"},
      {"fresh.resolved?(Struct.new(:a).new(1))", "true"},
  };
  for (const auto& [code, expected] : rows) {
    std::string got = host.eval(code);
    // Anonymous classes print with an address.
    if (got.find("#<Class:0x") != std::string::npos) got = got.substr(0, got.find("#<Class:0x") + 10) + ">]]";
    EXPECT_EQ(got, expected) << code;
  }
}

TEST_F(OutputsArray, WhatIsRefused) {
  // Each row rescues the expected error and prints part of its message or its class. A row that
  // prints :kept shows a self-containing Array of only ignorable items being accepted rather than
  // refused.
  const std::pair<const char*, const char*> rows[] = {
      {"begin; fresh << Nothing.new; rescue TypeError => e; e.message.lines.first; end",
       "\"~Nothing~ does not look like a rendering primitive.\\n\""},
      // The items before the refused one stay.
      {"c = fresh; begin; c << [$h1, [Nothing.new]]; rescue TypeError; end; c.length", "1"},
      {"begin; fresh.add_dwim(1, 2); rescue ArgumentError => e; e.message; end",
       "\"wrong number of arguments (given 2, expected 1)\""},
      {"begin; fresh.resolved?; rescue ArgumentError => e; e.class; end", "ArgumentError"},
      // A self-containing Array ends in a clear error, not a crashed stack.
      {"a = [Nothing.new]; a << a; begin; fresh << a; rescue TypeError => e; e.message[0, 22]; end",
       "\"~Nothing~ does not loo\""},
      {"a = []; a << a << a; begin; fresh << [a, 1.0]; :kept; rescue TypeError => e; e.message[0, 20]; end", ":kept"},
      {"a = [[]]; a[0] << a; a[0] << WithX; begin; fresh << a; rescue TypeError => e; e.message[0, 32]; end",
       "\"the Arrays added to an output co\""},
      {"begin; fresh.add_dwim(BadEnum.new); rescue TypeError => e; e.message; end", "\"~BadEnum~#to_a did not return an Array\""},
      {"begin; QBK::GenericOutputsArray.new.resolved?(Nothing.new); rescue => e; e.message[0, 9]; end",
       "\"* ERROR:\\n\""},
  };
  // The failure output names the row's code, so a broken row can be found directly.
  for (const auto& [code, expected] : rows) EXPECT_EQ(host.eval(code), expected) << code;
}

}  // namespace
