// Hash attribute accessors: fixed accessors, accessors defined on first use,
// the explicit entry points, method_missing's hand-overs and Hash.merge/select.
#include <gtest/gtest.h>

#include "engine/ruby_ext/hashattr.h"
#include "tests/support/ruby_ext_boot.h"

namespace {

// Evaluates each case's Ruby code in one shared interpreter, in table order, and compares the
// harness's string result. Rows see what earlier rows defined, so for example
// Hash.method_defined?(:score) turns from false to true after {}.score runs. The code is streamed
// into the failure message to name the row.
void run_table(RubyHarness& rb, const std::vector<RubyCase>& cases) {
  for (const RubyCase& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

// Records every hand-over to the original method_missing.
constexpr const char* kRecorder = R"(
  $mm = []
  class Hash
    def __original_method_missing__(name, *args, &blk)
      $mm << [name, args, blk ? blk.call : nil]
      :original
    end
  end
)";

}  // namespace

// Pins hashattr_classify's decision, which depends on the name, the argument count and whether a
// block was passed. A plain name with 0 arguments and no block defines a getter, and a name ending
// in '=' with exactly 1 argument defines a setter. A block, any other count, or a trailing '?' or
// '!' goes to the original method_missing. The empty name classifies as a getter.
TEST(HashattrNames, ClassifiesCallsAndKeys) {
  using A = HashattrAction;
  // One expected classification: the method name, its argument count, whether a block came with
  // it, and the action expected.
  struct Row {
    const char* name;
    size_t argc;
    bool block;
    A action;
  } rows[] = {
      {"score", 0, false, A::kDefineGetter}, {"score=", 1, false, A::kDefineSetter},
      {"score", 0, true, A::kOriginal},      {"score=", 2, false, A::kOriginal},
      {"alive?", 0, false, A::kOriginal},    {"kill!", 1, false, A::kOriginal},
      {"foo", 1, false, A::kOriginal},       {"foo=", 0, false, A::kOriginal},
      {"", 0, false, A::kDefineGetter},
  };
  for (const Row& r : rows) EXPECT_EQ(hashattr_classify(r.name, r.argc, r.block), r.action) << r.name;
  // The getter key drops one trailing underscore, so "class_" reads :class and "a__" reads :a_. A
  // name without one passes through unchanged.
  EXPECT_EQ(hashattr_getter_key("class_"), "class");
  EXPECT_EQ(hashattr_getter_key("a__"), "a_");
  EXPECT_EQ(hashattr_getter_key("score"), "score");
  // The setter key drops the last character whatever it is: "score=" gives "score", and "speed"
  // gives "spee".
  EXPECT_EQ(hashattr_setter_key("score="), "score");
  EXPECT_EQ(hashattr_setter_key("speed"), "spee");
}

// Reads go through the Hash's default value or default proc, so Hash.new(7).x is 7. Only symbol
// keys are read, so {'x' => 1}.x is nil. Some names map to other keys: x1 reads :x, y1= writes :y,
// and tick reads and writes :s. Wrong argument counts raise ArgumentError whether they come from a
// direct call or from send with a splat. A frozen Hash raises FrozenError.
TEST(Hashattr, FixedAccessors) {
  auto rb = ruby_ext_boot();
  run_table(*rb, {
      {"{x: 1}.x", "1"},
      {"h = {}; [h.x = 5, h]", "[5, {:x=>5}]"},
      {"{}.x", "nil"},
      {"Hash.new(7).x", "7"},
      {"Hash.new { |h, k| k.to_s * 2 }.path", "\"pathpath\""},
      {"{'x' => 1}.x", "nil"},
      {"{x: 3}.x1", "3"},
      {"h = {}; h.y1 = 3; h", "{:y=>3}"},
      {"{s: 4}.tick", "4"},
      {"h = {}; h.tick = 9; h", "{:s=>9}"},
      {"h = {}; h.hypotenuse = 2; [h.hypotenuse, h.area, h.id]", "[2, nil, nil]"},
      {"h = {angle: 1}; h.angle += 1; h.hp ||= 10; h", "{:angle=>2, :hp=>10}"},
      {"v = Vec2.new; v.x = 1; v.z = 2; [v.x, v.z]", "[1, 2]"},
      {"{}.x(1)", "ArgumentError: wrong number of arguments (given 1, expected 0)"},
      {"{}.send(:x=)", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"{}.send(:x=, 1, 2)", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      {"{}.send(:x=, *[1, 2])", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      {"{}.freeze.x = 1", "FrozenError: can't modify frozen Hash"},
  });
}

// Calls that are not yet defined are defined on Hash the first time they are used, and
// Sub.new.gold shows a subclass instance defines them on Hash itself. __set_hash_property__
// derives its key the same way a setter does, so the name :speed stores under :spee. Wrong
// argument counts and a key that is neither a symbol nor a string raise.
TEST(Hashattr, AccessorsDefinedOnFirstUse) {
  auto rb = ruby_ext_boot();
  run_table(*rb, {
      {"Hash.method_defined?(:score)", "false"},
      {"{}.score", "nil"},
      {"Hash.method_defined?(:score)", "true"},
      {"{score: 2}.score", "2"},
      {"{player: 1}.player_", "1"},
      {"Hash.method_defined?(:player_)", "true"},
      {"{class: :c}.class_", ":c"},
      {"{a_: 5}.a__", "5"},
      {"h = {}; [h.speed = 4, h]", "[4, {:speed=>4}]"},
      {"Hash.method_defined?(:speed=)", "true"},
      {"h = {}; [h.__set_hash_property__(:power=, 6), h]", "[6, {:power=>6}]"},
      {"h = {}; [h.__set_hash_property__(:speed, 6), h]", "[6, {:spee=>6}]"},
      {"{spee: 1}.speed(2)", "2"},
      {"{level: 3}.__get_hash_property__(:level)", "3"},
      {"{}.__get_hash_property__", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"{}.__set_hash_property__(:a)", "ArgumentError: wrong number of arguments (given 1, expected 2)"},
      {"{}.__get_hash_property__(5)", "TypeError: 5 is not a symbol nor a string"},
      // a defined getter ignores its arguments; a setter closure takes exactly one
      {"{}.mana; {mana: 1}.mana(1, 2)", "1"},
      {"{}.send(:speed=, 1, 2)", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      // a subclass instance defines the accessor on Hash itself
      {"class Sub < Hash; end; Sub.new.gold; Hash.method_defined?(:gold)", "true"},
  });
}

// The explicit entry points still read and write keys that share a name with a Hash method, but
// the method itself keeps working. Setting under :size stores under :siz, and h.size still counts
// the single entry, giving 1.
TEST(Hashattr, ExistingHashMethodsAreNeverReplaced) {
  auto rb = ruby_ext_boot();
  run_table(*rb, {
      {"{keys: 1}.__get_hash_property__(:keys)", "1"},
      {"{a: 1}.keys", "[:a]"},
      {"h = {}; h.__set_hash_property__(:size, 7); [h, h.size]", "[{:siz=>7}, 1]"},
      {"{class: 2}.__get_hash_property__(:class)", "2"},
      {"{}.class", "Hash"},
      {"h = {x: 1}; h.__set_hash_property__(:x=, 2); h.x", "2"},
  });
}

// The recorder must be installed first; evaluating its class body returns the symbol of the method
// it defines. Each row below is a call shape that classify sends to the original: a trailing ? or
// !, a wrong count, a block, or a setter with no argument. A getter lookup of a name ending in '='
// also goes there. $mm shows that the name, the arguments and the block's value arrive unchanged,
// and none of these calls defines a method.
TEST(Hashattr, MethodMissingHandsOverToTheOriginal) {
  auto rb = ruby_ext_boot();
  ASSERT_EQ(rb->eval(kRecorder), ":__original_method_missing__");
  run_table(*rb, {
      {"{}.alive?", ":original"},
      {"{}.kill!(1)", ":original"},
      {"{}.foo(1)", ":original"},
      {"{}.foo(1, 2)", ":original"},
      {"{}.foo { :blk }", ":original"},
      {"{}.send(:bar=)", ":original"},
      {"{}.__get_hash_property__(:zap=)", ":original"},
      {"$mm", "[[:alive?, [], nil], [:kill!, [1], nil], [:foo, [1], nil], [:foo, [1, 2], nil], "
              "[:foo, [], :blk], [:bar=, [], nil], [:zap=, [], nil]]"},
      {"[Hash.method_defined?(:foo), Hash.method_defined?(:bar=), Hash.method_defined?(:zap=)]",
       "[false, false, false]"},
  });
}

// Without the recorder, the original method_missing raises NoMethodError; rfind(prefix, 0) == 0
// checks that the message starts with it. The empty name, which classify treats as a getter,
// yields nil instead of raising.
TEST(Hashattr, OriginalMethodMissingRaisesForUnknownNames) {
  auto rb = ruby_ext_boot();
  EXPECT_EQ(rb->eval("{}.alive?").rfind("NoMethodError", 0), 0u);
  EXPECT_EQ(rb->eval("{}.send(:'bar=')").rfind("NoMethodError", 0), 0u);
  EXPECT_EQ(rb->eval("{}.method_missing(:'')"), "nil");
}

// Hash.merge leaves its first argument untouched, and a block resolves a clashing key (1 + 2 gives
// 3). Hash.merge! returns the same object it was given. The result keeps the first argument's
// default value and its class. find_all without a block gives an Enumerator, and a non-Hash
// argument raises TypeError. In the last two rows the blocks clear the Hashes and run the
// collector. select still yields the later pairs, with nil values, and merge keeps the string the
// block returned.
TEST(Hashattr, MergeAndSelect) {
  auto rb = ruby_ext_boot();
  run_table(*rb, {
      {"a = {a: 1}; [Hash.merge(a, {a: 2, b: 3}) { |k, o, n| o + n }, a]", "[{:a=>3, :b=>3}, {:a=>1}]"},
      {"Hash.merge({a: 1}, {a: 2, b: 3})", "{:a=>2, :b=>3}"},
      {"a = {a: 1}; Hash.merge!(a, {b: 2}).equal?(a) && a", "{:a=>1, :b=>2}"},
      {"a = {a: 1}; Hash.merge!(a, {a: 5}) { |k, o, n| [k, o, n] }", "{:a=>[:a, 1, 5]}"},
      {"d = Hash.new(9); m = Hash.merge(d, {}); [m.class, m[:zz]]", "[Hash, 9]"},
      {"class HSub < Hash; end; Hash.merge(HSub.new, {a: 1}).class", "HSub"},
      {"Hash.find_all({a: 1, b: 2}) { |k, v| v > 1 }", "[[:b, 2]]"},
      {"Hash.select({a: 1, b: 2}) { |k, v| true }", "[[:a, 1], [:b, 2]]"},
      {"Hash.find_all({a: 1}).class", "Enumerator"},
      {"Hash.merge(1, {})", "TypeError: Integer cannot be converted to Hash"},
      {"Hash.select([]) { }", "TypeError: Array cannot be converted to Hash"},
      // blocks that change the Hashes or run the collector
      {"h = {a: 1, b: 2, c: 3}; Hash.select(h) { |k, v| h.clear; GC.start; true }",
       "[[:a, 1], [:b, nil], [:c, nil]]"},
      {"b = {a: 'x' * 20, b: 2}; Hash.merge({a: 1}, b) { |k, o, n| b.clear; GC.start; n }",
       "{:a=>\"xxxxxxxxxxxxxxxxxxxx\", :b=>nil}"},
  });
}
