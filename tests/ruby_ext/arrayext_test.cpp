// Fn class methods, class-level Array methods and Enumerable.find_all/select,
// including blocks that grow, shrink or clear the Array and run the collector.
#include <gtest/gtest.h>

#include "tests/support/ruby_ext_boot.h"

namespace {

// Evaluates each snippet and compares the harness's printed result, which is the inspected value
// or, for a raised error, its class and message as the expected strings show; a mismatch prints
// the snippet that produced it.
void run_table(RubyHarness& rb, const std::vector<RubyCase>& cases) {
  for (const RubyCase& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

// Ruby class that records the argument list of each add call, so tests can see what the *_send
// methods passed; the trailing nil makes the definition evaluate to "nil" for the ASSERT.
constexpr const char* kRecorder = R"(
  class Rec
    attr_reader :seen
    def initialize; @seen = []; end
    def add(*a); @seen << a; end
  end
  nil
)";

}  // namespace

TEST(Fn, SendsAndCallsPerElement) {
  auto rb = ruby_ext_boot();
  ASSERT_EQ(rb->eval(kRecorder), "nil");
  // each_send calls the named method once per element and each_with_index_send also passes the
  // index, with a Symbol or a String name; a nil list returns nil. Fn.each with no block fails on
  // call only once there is an element, so an empty Array returns nil. A non-Array raises a
  // TypeError that embeds the argument's to_s form, so :a shows as a.
  run_table(*rb, {
      {"r = Rec.new; [Fn.each_send([1, 2], r, :add), r.seen]", "[nil, [[1], [2]]]"},
      {"r = Rec.new; [Fn.each_with_index_send([:a, :b], r, 'add'), r.seen]", "[nil, [[:a, 0], [:b, 1]]]"},
      {"Fn.each_send(nil, 1, :x)", "nil"},
      {"Fn.each_with_index_send(nil, 1, :x)", "nil"},
      {"Fn.each_send([1], Rec.new, 5)", "TypeError: 5 is not a symbol nor a string"},
      {"Fn.map([1, 2, 3]) { |x| x + 1 }", "[2, 3, 4]"},
      {"Fn.map([1, 2, 3]) { |x| x * 2 }", "[2, 4, 6]"},
      {"s = []; [Fn.each([1, 2]) { |x| s << x }, s]", "[nil, [1, 2]]"},
      {"s = []; [Fn.each_with_index([:a, :b]) { |x, i| s << [x, i] }, s]", "[nil, [[:a, 0], [:b, 1]]]"},
      {"Fn.each([])", "nil"},
      {"Fn.each([1])", "NoMethodError: undefined method 'call'"},
      {"Fn.each_send([1], Object.new, :nope)", "NoMethodError: undefined method 'nope'"},
      {"Fn.map(5) { }", "TypeError: ~Fn::map~ expects an array, but received 5."},
      {"Fn.each({a: 1}) { }", "TypeError: ~Fn::each~ expects an array, but received {:a=>1}."},
      {"Fn.each_send(:a, 1, :x)", "TypeError: ~Fn::each_send~ expects an array, but received a."},
  });
}

TEST(Fn, ArrayChangedDuringThePass) {
  auto rb = ruby_ext_boot();
  ASSERT_EQ(rb->eval(kRecorder), "nil");
  // The length is fixed before the pass, so appended elements are skipped, but the current length
  // is checked before each step. Trace of map with pop over [1, 2, 3, 4]: x 1 leaves three
  // elements, x 2 leaves two, and index 2 is then past the end, giving [1, 2]. In the last row the
  // Array is cleared only after the call returns, so all three pairs were recorded.
  run_table(*rb, {
      // appended elements are not visited
      {"a = [1, 2]; s = []; Fn.each(a) { |x| a << x; s << x }; s", "[1, 2]"},
      {"a = [1, 2]; Fn.map(a) { |x| a << 9; x }", "[1, 2]"},
      // a cleared or shortened Array ends the pass at its current end
      {"a = [1, 2, 3]; s = []; Fn.each(a) { |x| a.clear; GC.start; s << x }; s", "[1]"},
      {"a = [1, 2, 3, 4]; Fn.map(a) { |x| a.pop; x }", "[1, 2]"},
      {"a = [1, 2, 3]; r = Rec.new; Fn.each_with_index_send(a, r, :add); a.clear; r.seen", "[[1, 0], [2, 1], [3, 2]]"},
  });
}

TEST(ArrayClassMethods, Table) {
  auto rb = ruby_ext_boot();
  // map returns a new Array and leaves the argument alone, while map! changes it in place and
  // returns it. Unlike core Array#reject!, which gives nil when nothing is removed, Array.reject!
  // returns the receiver in that case too. compact drops only nil and keeps false; flat_map
  // flattens one level; a break value becomes the result of Array.each.
  run_table(*rb, {
      {"a = [1, 2, 3]; [Array.map(a) { |x| x * 2 }, a]", "[[2, 4, 6], [1, 2, 3]]"},
      {"a = [1, 2, 3]; [Array.map!(a) { |x| x * 2 }.equal?(a), a]", "[true, [2, 4, 6]]"},
      {"Array.map_with_index([5, 6]) { |x, i| x + i }", "[5, 7]"},
      {"s = []; [Array.each([1, 2]) { |x| s << x }, s]", "[nil, [1, 2]]"},
      {"s = []; [Array.each_with_index([1, 2]) { |x, i| s << i }, s]", "[nil, [0, 1]]"},
      {"Array.reject([1, 2, 3, 4]) { |x| x % 2 == 0 }", "[1, 3]"},
      {"a = [1, 2, 3, 4]; [Array.reject!(a) { |x| x % 2 == 0 }.equal?(a), a]", "[true, [1, 3]]"},
      {"a = [1, 3]; Array.reject!(a) { false }.equal?(a)", "true"},
      {"Array.find_all([1, 2, 3]) { |x| x > 1 }", "[2, 3]"},
      {"Array.select([1, 2, 3]) { |x| x > 1 }", "[2, 3]"},
      {"a = [1, 2, 3]; Array.select!(a) { |x| x != 2 }; a", "[1, 3]"},
      {"Array.compact([nil, false, 1])", "[false, 1]"},
      {"a = [nil, 1, nil, 2]; [Array.compact!(a).equal?(a), a]", "[true, [1, 2]]"},
      {"Array.filter_map([1, 2, 3]) { |x| x == 2 ? nil : x * 10 }", "[10, 30]"},
      {"Array.flat_map([1, 2]) { |x| [x, x] }", "[1, 1, 2, 2]"},
      {"Array.flat_map([1, 2]) { |x| [[x]] }", "[[1], [2]]"},
      {"Array.each([1, 2]) { |x| break x * 10 }", "10"},
      {"Array.map([])  { |x| x }", "[]"},
  });
}

TEST(ArrayClassMethods, Errors) {
  auto rb = ruby_ext_boot();
  // The block is checked before the argument type, so Array.each(5) reports the missing block.
  // find_all reports its errors under select's name, and nil is embedded as empty text. When map!
  // raises part way, the elements already replaced stay changed, giving [10, 2, 3]; a frozen Array
  // raises FrozenError.
  run_table(*rb, {
      {"Array.map([1])", "ArgumentError: no block given"},
      {"Array.each(5)", "ArgumentError: no block given"},
      {"Array.find_all(5) { }", "TypeError: ~Array::select~ expects an array, but received 5."},
      {"Array.each_with_index(nil) { }", "TypeError: ~Array::each_with_index~ expects an array, but received ."},
      {"Array.compact!('str')", "TypeError: ~Array::compact!~ expects an array, but received str."},
      {"Array.map({a: 1}) { }", "TypeError: ~Array::map~ expects an array, but received {:a=>1}."},
      {"Array.flat_map([1, 2]) { |x| 5 }",
       "TypeError: ~Array::flat_map~ expects a block that returns an array, but received 5."},
      // game text with format directives is embedded as it stands
      {"Array.map('%s %d %n') { }", "TypeError: ~Array::map~ expects an array, but received %s %d %n."},
      {"a = [1, 2, 3]; begin; Array.map!(a) { |x| raise 'boom' if x == 2; x * 10 }; rescue; end; a",
       "[10, 2, 3]"},
      {"[1].freeze.then { |a| Array.map!(a) { 2 } }", "FrozenError: can't modify frozen Array"},
  });
}

TEST(ArrayClassMethods, ArrayChangedDuringThePass) {
  auto rb = ruby_ext_boot();
  // Trace of map! with pop over [1, 2, 3, 4]: x 1 stores 2 and leaves [1, 2, 3]; x 2 stores 4 and
  // leaves [2, 4]; index 2 is then past the end. Trace of select with shift over 1 to 6: index 0
  // keeps 1, index 1 now reads 3, index 2 reads 5, and index 3 is past the three elements left,
  // giving [1, 3, 5].
  run_table(*rb, {
      // appended elements are not visited; the in-place map cuts back to n
      {"a = [1, 2]; s = []; Array.each(a) { |x| a << x; s << x }; s", "[1, 2]"},
      {"a = [1, 2]; Array.map!(a) { |x| a << 0; x * 2 }", "[2, 4]"},
      // cleared or shortened: the pass stops at the current end
      {"a = [1, 2, 3]; s = []; Array.each(a) { |x| a.clear; GC.start; s << x }; s", "[1]"},
      {"a = [1, 2, 3, 4]; Array.map!(a) { |x| a.pop; x * 2 }", "[2, 4]"},
      {"a = [1, 2, 3]; Array.map!(a) { |x| a.clear; x }", "[]"},
      {"a = [1, 2, 3, 4]; Array.select!(a) { |x| a.pop; true }", "[1, 2]"},
      {"a = [1, 2, 3]; Array.reject!(a) { |x| a.clear; false }", "[]"},
      {"a = (1..6).to_a; Array.compact!(a); Array.select(a) { |x| a.shift; GC.start; true }", "[1, 3, 5]"},
      // elements dropped by the block and collected are still kept alive for the result
      {"a = Array.new(5) { |i| 'v' * (i + 20) }; r = Array.select(a) { |x| a.clear; GC.start; true }; "
       "r.map(&:size)",
       "[20]"},
      {"a = Array.new(3) { |i| [i] * 30 }; r = Array.filter_map(a) { |x| a.clear; GC.start; x }; r.map(&:size)",
       "[30]"},
      {"a = [1, 2]; Array.flat_map(a) { |x| a << 3; [x] }", "[1, 2]"},
  });
}

TEST(EnumerableClassMethods, FindAllAndSelect) {
  auto rb = ruby_ext_boot();
  // Enumerable.find_all without a block returns an Enumerator. Trace of the growing case over [1,
  // 2]: x 1 appends 3, x 2 appends 4 and x 3 appends 5; 4 and 5 append nothing, so five elements
  // are kept. Clearing still stops the pass after the first element.
  run_table(*rb, {
      {"Enumerable.find_all([1, 2, 3]) { |x| x % 2 == 1 }", "[1, 3]"},
      {"Enumerable.select([1, 2, 3]) { |x| x > 2 }", "[3]"},
      {"Enumerable.find_all([1, 2]).class", "Enumerator"},
      {"Enumerable.find_all([1, 2]).to_a", "[1, 2]"},
      // the length is read afresh on every step: appended elements are visited
      {"a = [1, 2]; Enumerable.find_all(a) { |x| a << x + 2 if x < 4; true }", "[1, 2, 3, 4, 5]"},
      {"a = [1, 2, 3]; Enumerable.find_all(a) { |x| a.clear; GC.start; true }", "[1]"},
      {"Enumerable.find_all(5) { }", "TypeError: ~Enumerable::find_all~ expects an array, but received 5."},
  });
}
