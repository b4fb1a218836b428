// The interpreter's Symbols as the engine links them (Debian's mruby with the
// engine's symbol-table patch, scripts/mruby/): names of every length and
// kind come back as they went in and are found again as the same Symbol, at
// any number of Symbols and after a reboot; Hashes with Symbol keys of every
// kind keep their entries apart.
#include <mruby.h>
#include <mruby/hash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/devtools/devtools_codegen.h"
#include "tests/support/ruby_harness.h"

namespace {

std::string name_of(mrb_state* mrb, mrb_sym sym) {
  mrb_int len = 0;
  const char* p = mrb_sym_name_len(mrb, sym, &len);
  return p ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

// The name for `i` in a set of `tag`: short ones fit in the Symbol itself.
std::string nth_name(const char* tag, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%d", tag, i);
  return buf;
}

}  // namespace

TEST(InterpreterSymbols, NamesOfEveryLengthAndKindRoundTrip) {
  std::vector<std::string> names = {
      "",  "a",        "Z9",        "abcde",      "abcdef",   "initialize", "to_s", "[]=",
      "a b", "é",      "@ivar",     "$global",    "Const",    "name=",      "ok?",  "kill!",
      std::string("nul\0inside", 10), std::string("\0", 1), std::string(255, 'x'), std::string(256, 'y'),
      std::string(65534, 'z'),
  };
  for (int len = 1; len <= 300; ++len) names.push_back(std::string(static_cast<size_t>(len), 'a' + len % 26) + "_");
  RubyHarness rb;
  mrb_state* mrb = rb.mrb;
  std::vector<mrb_sym> syms;
  for (const std::string& n : names) syms.push_back(mrb_intern(mrb, n.data(), n.size()));
  std::set<mrb_sym> distinct(syms.begin(), syms.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    SCOPED_TRACE("name of length " + std::to_string(n.size()) + ": " + n.substr(0, 20));
    EXPECT_EQ(name_of(mrb, syms[i]), n);
    EXPECT_EQ(mrb_intern(mrb, n.data(), n.size()), syms[i]);
    EXPECT_EQ(mrb_intern_check(mrb, n.data(), n.size()), syms[i]);
    // The same text from another buffer is the same Symbol.
    const std::string copy = n;
    EXPECT_EQ(mrb_intern(mrb, copy.data(), copy.size()), syms[i]);
  }
  // A name kept by pointer (static interning) is found from a copy and the other way round.
  static const char kStatic[] = "a_static_symbol_name";
  const mrb_sym st = mrb_intern_static(mrb, kStatic, sizeof kStatic - 1);
  EXPECT_EQ(mrb_intern_cstr(mrb, std::string(kStatic).c_str()), st);
  EXPECT_EQ(name_of(mrb, st), kStatic);
  EXPECT_EQ(rb.eval(":\"a b\".inspect"), "\":\\\"a b\\\"\"");
  EXPECT_EQ(rb.eval("[:abcdef.to_s, 'é'.to_sym.to_s == 'é', :\"\".to_s.size, \"nul\\0in\".to_sym.to_s.size]"),
            "[\"abcdef\", true, 0, 6]");
  // The longest name a Symbol can have, and one past it.
  EXPECT_EQ(rb.eval("('q' * 65534).to_sym.to_s.size"), "65534");
  EXPECT_EQ(rb.eval("('q' * 65535).to_sym"), "ArgumentError: symbol length too long");
}

TEST(InterpreterSymbols, AMillionSymbolsAreEachFoundAgain) {
  const int n = 1000000;
  RubyHarness rb;
  mrb_state* mrb = rb.mrb;
  const mrb_sym before = mrb->symidx;
  std::vector<mrb_sym> syms(n);
  for (int i = 0; i < n; ++i) {
    const std::string s = nth_name(i % 2 ? "k" : "long_symbol_name_", i);
    syms[i] = mrb_intern(mrb, s.data(), s.size());
  }
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    const std::string s = nth_name(i % 2 ? "k" : "long_symbol_name_", i);
    if (mrb_intern_check(mrb, s.data(), s.size()) != syms[i] || (i % 1009 == 0 && name_of(mrb, syms[i]) != s)) {
      if (++wrong <= 5) ADD_FAILURE() << s << " was not found again as the same Symbol";
    }
  }
  EXPECT_EQ(wrong, 0);
  // Names never interned are still unknown; every name took exactly one new
  // Symbol, except the short ones that fit in the Symbol itself ("k1" .. "k9999").
  for (int i = 0; i < 1000; ++i) {
    const std::string s = nth_name("never_made_", i);
    EXPECT_EQ(mrb_intern_check(mrb, s.data(), s.size()), 0u) << s;
  }
  EXPECT_EQ(mrb->symidx - before, static_cast<mrb_sym>(n - 5000));
  // Ruby sees the same Symbols.
  EXPECT_EQ(rb.eval("[:long_symbol_name_999998.to_s, \"k999999\".to_sym.to_s, :k77.to_s]"),
            "[\"long_symbol_name_999998\", \"k999999\", \"k77\"]");
}

TEST(InterpreterSymbols, ARebootStartsAFreshTable) {
  for (int boot = 0; boot < 3; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    RubyHarness rb;
    mrb_state* mrb = rb.mrb;
    // Nothing of the last boot's names is left.
    EXPECT_EQ(mrb_intern_check_cstr(mrb, "boot_symbol_0"), 0u);
    std::vector<mrb_sym> syms;
    for (int i = 0; i < 50000; ++i) syms.push_back(mrb_intern_cstr(mrb, nth_name("boot_symbol_", i).c_str()));
    for (int i = 0; i < 50000; i += 997) EXPECT_EQ(mrb_intern_check_cstr(mrb, nth_name("boot_symbol_", i).c_str()), syms[i]);
  }
}

TEST(InterpreterSymbols, SymbolKeyedHashesKeepEveryEntry) {
  RubyHarness rb;
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      // Long names, short names that fit in the Symbol, the interpreter's own names.
      {"h = {}; keys = (0...20000).map { |i| :\"key_#{i}\" } + ('a'..'zz').map(&:to_sym) + "
       "%i[initialize to_s each [] []= name]; keys.each_with_index { |k, i| h[k] = i }; "
       "[h.size == keys.size, keys.each_with_index.all? { |k, i| h[k] == i }, h.keys == keys]",
       "[true, true, true]"},
      // Deleting and adding keeps the others and the order.
      {"h = {}; 5000.times { |i| h[:\"d#{i}\"] = i }; 2500.times { |j| h.delete(:\"d#{2 * j}\") }; "
       "h[:d0] = :again; [h.size, h[:d1], h[:d2], h[:d0], h.keys.first, h.keys.last, h.key?(:d4998)]",
       "[2501, 1, nil, :again, :d1, :d0, false]"},
      // A Symbol is not the String of its name, nor nil, true or false.
      {"h = { a: 1, 'a' => 2, nil => 3, true => 4, false => 5, b: 6 }; "
       "[h[:a], h['a'], h[nil], h[true], h[false], h[:b], h.size]",
       "[1, 2, 3, 4, 5, 6, 6]"},
      {"h = {}; 3000.times { |i| h[:\"r#{i}\"] = i }; h.rehash; h2 = h.dup; "
       "[h2[:r2999], h2.select { |k, v| v < 3 }.keys, h == h2, h.eql?(h2)]",
       "[2999, [:r0, :r1, :r2], true, true]"},
  };
  for (const Case& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

TEST(InterpreterSymbols, ASavedStateOfManyNewSymbolKeysLoads) {
  RubyHarness rb;
  mrb_state* mrb = rb.mrb;
  for (int i = 0; i < 100000; ++i) mrb_intern_cstr(mrb, nth_name("other_symbol_", i).c_str());
  const int n = 40000;
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + nth_name("saved_key_", i) + ": " + std::to_string(i);
  text += "}";
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP] = "";
  mrb_value value = mrb_nil_value();
  ASSERT_TRUE(devtools_eval_literal(mrb, text.data(), text.size(), &value, message, sizeof message)) << message;
  ASSERT_TRUE(mrb_hash_p(value));
  EXPECT_EQ(mrb_hash_size(mrb, value), n);
  for (int i = 0; i < n; i += 101) {
    const mrb_value v = mrb_hash_get(mrb, value, mrb_symbol_value(mrb_intern_cstr(mrb, nth_name("saved_key_", i).c_str())));
    ASSERT_TRUE(mrb_integer_p(v));
    EXPECT_EQ(mrb_integer(v), i);
  }
}
