// send/__send__ for every object (method_missing gets the name, the real
// arguments and the block), Fn.each_send likewise, sleep, remove_method,
// natives that build objects through Ruby refusing what a redefined
// constructor gives, and print/puts/p writing through the console writer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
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

// print, puts, p and printf, and $stdout's own writes, hand their text to
// the console writer (which never waits for a reader), byte for byte and in
// order.
TEST(KernelExt, PrintPutsAndPWriteThroughTheConsoleWriter) {
  auto rb = ruby_ext_boot();
  struct Row {
    const char* code;
    std::string written;
  };
  const Row rows[] = {
      {"print 'a', 1, nil, :b", "a1b"},
      {"puts 'c', ['d', \"e\\n\"], 2; puts", "c\nd\ne\n2\n\n"},
      {"p :f, 'g'", ":f\n\"g\"\n"},
      {"printf('%03d|', 7)", "007|"},
      {"print \"\\e[31m\\x00\\xff\\r\"", std::string("\x1b[31m\0\xff\r", 8)},
      {"__printstr__ 'raw'; __printstr__ 5", "raw"},
      // The standard output object writes through the same writer.
      {"$stdout.puts 'a', ['b']; STDOUT.write('c', 1)", "a\nb\nc1"},
      {"$stdout.print 'd', 2; $stdout << 'e' << :f; $stdout.printf('%02d', 3); STDOUT.syswrite('g')", "d2ef03g"},
      {"print 'h'; $stdout.write(\"\\0\\xff\"); puts 'i'", std::string("h\0\xffi\n", 5)},
      // So does any IO on descriptor 1, by its descriptor.
      {"io = IO.new(1, 'w'); io.write('j', 2); io.syswrite('k'); io << 'l'; io.puts 'm'; io.print 'n'", "j2klm\nn"},
      {"$stdout = IO.new(1, 'w'); $stdout.printf('%s', 'o'); $stdout = STDOUT; print 'p'", "op"},
      // Other descriptors keep the interpreter's own writes.
      {"r, w = IO.pipe; w.write('q'); w.syswrite('r'); w << 's'; w.close; print r.read", "qrs"},
  };
  for (const Row& row : rows) {
    LogConsoleCapture console;
    rb->eval(row.code);
    EXPECT_EQ(console.contents(), row.written) << row.code;
  }
  EXPECT_EQ(rb->eval("[$stdout.write('ab', 7), STDERR.write(''), $stderr.equal?(STDERR)]"), "[3, 0, true]");
  // A stream not opened for writing refuses as the interpreter's own write does.
  LogConsoleCapture console;
  EXPECT_EQ(rb->eval("IO.new(1, 'r').write('x')"), "IOError: not opened for writing");
  EXPECT_EQ(rb->eval("IO.new(1, 'r').syswrite('x')"), "IOError: not opened for writing");
  EXPECT_EQ(console.contents(), "");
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

// A removed method is gone for calls that were looked up before it went:
// an override taken away from one object, a class method that subclasses
// inherited, a module's method a class included. Each call is made once
// before the removal, so the lookup is the interpreter's cached one.
TEST(KernelExt, RemovedMethodsAreNotCalledAgain) {
  auto rb = ruby_ext_boot();
  const RubyCase cases[] = {
      {"class Base; def v(x); [:base, x]; end; end; o = Base.new; "
       "class << o; def v(x); super(-x); end; end; "
       "a = o.v(1); class << o; remove_method :v; end; [a, o.v(1)]",
       "[[:base, -1], [:base, 1]]"},
      {"class Up; def f; 1; end; end; class Down < Up; end; d = Down.new; a = d.f; "
       "Up.send(:remove_method, :f); [a, begin; d.f; rescue NoMethodError => e; e.class; end]",
       "[1, NoMethodError]"},
      {"module Mixed; def g; :m; end; end; class Host; include Mixed; def g; [:h, super]; end; end; "
       "h = Host.new; a = h.g; Host.send(:remove_method, 'g'); [a, h.g]",
       "[[:h, :m], :m]"},
      // Several names at once; the hook hears each one.
      {"class Heard; @heard = []; class << self; attr_reader :heard; "
       "def method_removed(n); @heard << n; end; end; def p1; end; def p2; end; end; "
       "Heard.send(:remove_method, :p1, 'p2'); [Heard.heard, Heard.new.respond_to?(:p1)]",
       "[[:p1, :p2], false]"},
      // What the interpreter refused before it still refuses.
      {"class Bare; end; Bare.send(:remove_method, :nothing_here)",
       "NameError: method 'nothing_here' not defined in Bare"},
      {"class Bare; end; Bare.send(:remove_method, 5)", "TypeError: 5 is not a symbol nor a string"},
      {"class Cold; def c; end; end; Cold.freeze; Cold.send(:remove_method, :c)", "FrozenError"},
  };
  for (const RubyCase& c : cases) {
    std::string got = rb->eval(c.code);
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.code << "\n" << got;
  }
}

}  // namespace
