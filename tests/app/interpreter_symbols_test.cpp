// The interpreter's Symbols as the engine links them (Debian's mruby with the
// engine's symbol-table patch, scripts/mruby/): names of every length and
// kind come back as they went in and are found again as the same Symbol, at
// any number of Symbols and after a reboot; Hashes with Symbol keys of every
// kind keep their entries apart; a full table raises instead of giving two
// names one Symbol.
#include <mruby.h>
#include <mruby/hash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/devtools/devtools_codegen.h"
#include "tests/support/ruby_ext_boot.h"  // RubyCase
#include "tests/support/ruby_harness.h"

// The interpreter's test hook (scripts/mruby/correct-results.patch): moves
// the Symbol counter on so that `room` ids are left before the table is full.
extern "C" void mrb_sym_skip_for_test(mrb_state* mrb, size_t room);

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

// The table holds fewer than 2^24 Symbols (ids from there on are short names
// packed into the Symbol itself). Filled up, a new name raises RuntimeError
// "too many symbols" in Ruby and in a native called from Ruby, while every
// name made before is still its own Symbol; C code with no Ruby frame to
// raise into still gets its names from a small reserve. The interpreter's
// test hook moves the counter close to the limit after the first names, so
// the table fills without making 16 million names.
TEST(InterpreterSymbols, AFullTableRaisesInsteadOfGivingTwoNamesOneSymbol) {
  RubyHarness rb;
  mrb_state* mrb = rb.mrb;
  // Every name the snippets below use exists before the table fills.
  ASSERT_EQ(rb.eval("begin; 'abc'.to_sym; rescue => e; [e.class, e.message]; end; ['abc'.to_sym, 'to_s'.to_sym, "
                    ":inspect.to_s]; nil"),
            "nil");
  constexpr mrb_sym k_packed = mrb_sym{1} << 24;  // the first id of a packed name
  constexpr size_t k_before = 100000, k_room = 60000;
  // Names kept by pointer ("#" and 7 hex digits), so filling the table
  // allocates nothing per name.
  constexpr size_t k_width = 9, k_cap = k_before + k_room;
  std::vector<char> names(k_cap * k_width);
  std::vector<mrb_sym> syms(k_cap);
  size_t made = 0;
  const std::string error = rb.run([&](mrb_state* m) {
    while (made < k_cap) {
      if (made == k_before) mrb_sym_skip_for_test(m, k_room);
      char* p = &names[made * k_width];
      std::snprintf(p, k_width, "#%07zx", made);
      syms[made] = mrb_intern_static(m, p, k_width - 1);
      ++made;
    }
  });
  EXPECT_EQ(error, "RuntimeError: too many symbols");
  // The names after the skip took the last ids below the packed ones, but
  // for the reserve.
  ASSERT_GT(made, k_before + k_room - 5000);
  EXPECT_LT(made, k_cap);
  EXPECT_LT(syms[k_before - 1], k_packed - k_room);
  EXPECT_GE(syms[k_before], k_packed - k_room);
  EXPECT_LT(syms[made - 1], k_packed);
  // Every name is still found as its own Symbol, the last ones too.
  std::set<mrb_sym> seen;
  for (size_t i : {size_t{0}, size_t{1}, k_before / 2, k_before - 1, k_before, made - 2, made - 1}) {
    const char* p = &names[i * k_width];
    const mrb_sym sym = mrb_intern_check(mrb, p, k_width - 1);
    EXPECT_EQ(sym, syms[i]) << p;
    EXPECT_EQ(name_of(mrb, sym), p);
    seen.insert(sym);
  }
  EXPECT_EQ(seen.size(), 7u);
  const RubyCase rows[] = {
      {"'a_name_never_seen'.to_sym", "RuntimeError: too many symbols"},
      {"begin; 'another_new_name'.to_sym; rescue => e; [e.class, e.message]; end", "[RuntimeError, \"too many symbols\"]"},
      {"['abc'.to_sym, 'to_s'.to_sym, :inspect.to_s]", "[:abc, :to_s, \"inspect\"]"},
  };
  for (const RubyCase& c : rows) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
  // A native reading a literal with a new name gives the error back.
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP] = "";
  mrb_value value = mrb_nil_value();
  const std::string text = "{a_new_saved_key: 1}";
  EXPECT_TRUE(devtools_eval_literal(mrb, text.data(), text.size(), &value, message, sizeof message)) << message;
  ASSERT_NE(mrb->exc, nullptr);  // raised, and left pending for the caller
  const std::string raised = ruby_exception_text(mrb, mrb_obj_value(mrb->exc));
  mrb->exc = nullptr;
  EXPECT_EQ(raised, "RuntimeError: too many symbols");
  // C code at top level still gets new names, each its own Symbol.
  const mrb_sym host_a = mrb_intern_cstr(mrb, "a_host_name_at_top_level");
  const mrb_sym host_b = mrb_intern_cstr(mrb, "another_host_name");
  EXPECT_NE(host_a, host_b);
  EXPECT_GT(host_a, syms[made - 1]);
  EXPECT_LT(host_b, k_packed);
  EXPECT_EQ(name_of(mrb, host_a), "a_host_name_at_top_level");
  EXPECT_EQ(name_of(mrb, host_b), "another_host_name");
  EXPECT_EQ(rb.eval("'a_name_never_seen'.to_sym"), "RuntimeError: too many symbols");
}
