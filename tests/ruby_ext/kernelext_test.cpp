// send/__send__ for every object (method_missing gets the name, the real
// arguments and the block), Fn.each_send likewise, sleep, and natives that
// build objects through Ruby refusing what a redefined constructor gives.
#include <gtest/gtest.h>

#include "tests/support/ruby_ext_boot.h"

namespace {

constexpr const char* kFixtures = R"(
  class Catcher
    attr_reader :caught
    def method_missing(name, *args, &blk)
      @caught = [name, args, blk ? blk.call : nil]
      :missing
    end
  end
  nil
)";

TEST(KernelExt, SendReachesMethodMissingWithTheRealArguments) {
  auto rb = ruby_ext_boot();
  ASSERT_EQ(rb->eval(kFixtures), "nil");
  const RubyCase cases[] = {
      // Dynamic setters on a Hash go through its method_missing.
      {"h = {}; h.send(:hp=, 10); h", "{:hp=>10}"},
      {"h = {}; h.__send__(:hp=, 10); h.__send__(:hp)", "10"},
      {"h = {}; h.send('name=', 'Ada'); h", "{:name=>\"Ada\"}"},
      // Any object: name, every argument and the block arrive unchanged.
      {"c = Catcher.new; [c.send(:zap, 1, 'two', [3]) { :blk }, c.caught]",
       "[:missing, [:zap, [1, \"two\", [3]], :blk]]"},
      {"c = Catcher.new; c.__send__(:zap=, 10); c.caught", "[:zap=, [10], nil]"},
      {"c = Catcher.new; c.send(:many, *(1..20).to_a); c.caught[1] == (1..20).to_a", "true"},
      // Methods that exist are called as before.
      {"[1, 2].send(:push, 3)", "[1, 2, 3]"},
      {"'ab'.__send__('upcase')", "\"AB\""},
      {"[3, 1].send(:map) { |x| x * 2 }", "[6, 2]"},
      {"Object.new.send(:nope).inspect[0, 0]", "NoMethodError: undefined method 'nope'"},
      {"1.send(5)", "TypeError: 5 is not a symbol nor a string"},
      // Methods that exist run from the calling frame: Ruby and native
      // methods, blocks, many arguments, nesting, raising and breaking out.
      {"def twice(x); yield(x) * 2; end; send(:twice, 4) { |v| v + 1 }", "10"},
      {"[].send(:push, *(1..20).to_a).length", "20"},
      {"'ab'.send(:send, :send, :upcase)", "\"AB\""},
      {"[[1], [2, 3]].map(&:length)", "[1, 2]"},
      {"def boom; raise ArgumentError, 'no'; end; begin; send(:boom); rescue => e; e.message; end", "\"no\""},
      {"[1, 2, 3].send(:each) { |v| break v * 10 if v == 2 }", "20"},
      {"class Priv; private def hidden; :h; end; end; Priv.new.send(:hidden)", ":h"},
      {"def kw(a, b: 2); [a, b]; end; send(:kw, 1, b: 5)", "[1, 5]"},
      // Fn.each_send dispatches the same way.
      {"c = Catcher.new; Fn.each_send([7, 8], c, :got); c.caught", "[:got, [8], nil]"},
      {"c = Catcher.new; Fn.each_with_index_send([7, 8], c, :got); c.caught", "[:got, [8, 1], nil]"},
  };
  for (const RubyCase& c : cases) {
    std::string got = rb->eval(c.code);
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.code << "\n" << got;
  }
}

TEST(KernelExt, SleepWaitsAndRefusesBadIntervals) {
  auto rb = ruby_ext_boot();
  const RubyCase cases[] = {
      {"sleep(0)", "0"},
      {"sleep(0.01)", "0"},
      {"sleep", "0"},
      {"sleep(-1)", "ArgumentError: time interval must not be negative"},
      {"sleep('1')", "TypeError: can't convert String into time interval"},
  };
  for (const RubyCase& c : cases) EXPECT_EQ(rb->eval(c.code), c.expected) << c.code;
}

TEST(KernelExt, ARedefinedHashNewGivesTypeErrorNotACrash) {
  auto rb = ruby_ext_boot();
  const RubyCase cases[] = {
      {"class << Hash; alias kept_new new; def new(*a); 5; end; end; "
       "r = begin; QBK::Geometry.find_collisions([{x: 0, y: 0, w: 4, h: 4}, {x: 1, y: 1, w: 4, h: 4}]); "
       "rescue TypeError => e; e.message; ensure; class << Hash; alias new kept_new; end; end",
       "\"~Hash.new~ must give a Hash, but gave 5.\""},
      {"QBK::Geometry.find_collisions([{x: 0, y: 0, w: 4, h: 4}, {x: 1, y: 1, w: 4, h: 4}]).size", "2"},
  };
  for (const RubyCase& c : cases) EXPECT_EQ(rb->eval(c.code), c.expected) << c.code;
}

}  // namespace
