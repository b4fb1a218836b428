// Saving and loading a game's state: every value a state holds comes back
// equal, entities come back as entities, what a save file cannot hold is
// refused before anything is written, and a hostile file only fails to load.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/variable.h>

#include <gtest/gtest.h>
#include <physfs.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/ffi_register.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"

namespace {

// Each test gets a fresh temporary file tree mounted for PhysicsFS, a separate base directory, and
// an interpreter with the framework image loaded.
class SaveState : public ::testing::Test {
 protected:
  // The order matters: the mount and the framework image must exist before the natives are
  // registered, and those natives must exist before the runtime class below can create FFI::File.
  void SetUp() override {
    ASSERT_TRUE(vfs.ok) << vfs.error;
    // The temporary directory is mounted at the root of the search path, so save paths such as
    // 'saves/slot1.txt' resolve inside it.
    ASSERT_NE(PHYSFS_mount(vfs.dir.path.c_str(), nullptr, 1), 0);
    ASSERT_EQ(rb.load_framework_image(), "");
    // The paths are copied into locals so the lambda captures strings that outlive the calls on
    // vfs and base.
    const std::string g = vfs.dir.path, b = base.path;
    ASSERT_EQ(rb.run([&](mrb_state* mrb) { ffi_register_natives(g.c_str(), b.c_str(), mrb, nullptr); }), "");
    // A runtime object with its file natives and an args object with a state.
    ASSERT_EQ(rb.eval("class QBK::Runtime; def initialize; @ffi_file = FFI::File.new; "
                      "@args = Struct.new(:state).new(QBK::OpenEntity.new); end; end; "
                      "$rt = QBK::Runtime.new; nil"),
              "nil");
  }
  // Holds the files the runtime reads and writes; tests inspect it directly through vfs.dir.
  TempVfs vfs;
  // A directory outside the mounted tree, where hostile save files try to write.
  TempDir base;
  RubyHarness rb;
};

// Each value must survive serialize_state followed by deserialize_state with its types intact, not
// just its printed form.
TEST_F(SaveState, EveryKindOfValueRoundTrips) {
  const char* values[] = {
      "{a: 1, 'b' => -2, 3 => :c, 4.5 => nil, nil => true, false => [], [1] => {}}",
      "[\"quote \\\" backslash \\\\ hash \\#{x} \\#@y \\#$z\", \"line\\nbreak\\ttab\\r\\0\\e\\x7f\", \"caf\\xC3\\xA9\", "
      "(128..255).map(&:chr).join, '']",
      "[:plain, :\"with space\", :ends?, :bang!, :set=, :+, :[], :\"a\\\"b\", :Const, :_x1, :nil, :if, :\"9lives\"]",
      "{\"with space\": 1, ends?: 2, Const: 3, nil: 4, \"\\#{no}\": 5}",
      "[0.1, 1.0 / 3, -2.5, 0.0, 1.0e22, 1.0e-5, 123456.789, 3.0, -7.0, 1.0 / 0, -1.0 / 0, 1.0e15, 4.0e-3]",
      "[0, -1, 4611686018427387903, 4611686018427387904, 9223372036854775807, -9223372036854775808]",
      "{deep: [[[{a: [{b: {c: [1, [2, [3]]]}}]}]]]}",
      "[nil, true, false, [], {}, '', [[]], {{} => {}}]",
  };
  for (const char* value : values) {
    // eql? tells 1 from 1.0 and compares keys strictly, so a Float that came back as an Integer
    // fails even when inspect matches.
    const std::string code = std::string("v = ") + value +
                             "; t = $rt.serialize_state(v); back = $rt.deserialize_state(t); "
                             "[back.inspect == v.inspect, back.eql?(v), back.to_s == v.to_s]";
    // On failure, the message shows both the Ruby source and the serialized text, so the broken
    // encoding can be read directly.
    EXPECT_EQ(rb.eval(code), "[true, true, true]") << value << "\n" << rb.eval(std::string("$rt.serialize_state(") + value + ")");
  }
}

// The interpreter reads some decimal texts of very large and very small
// Floats to a neighbour of the value; those come back within an ulp or so.
TEST_F(SaveState, ExtremeFloatsComeBackAsCloseAsTheInterpreterReads) {
  // The tolerance is relative to the value, so for -0.0 the bound is 0 and the loaded value must
  // match exactly.
  EXPECT_EQ(rb.eval("v = [1.0e100, 1.0e300, -1.0e-300, 2.5e-300, 1.0e-100, 1.7976931348623157e308, -0.0]; "
                    "back = $rt.deserialize_state($rt.serialize_state(v)); "
                    "(0...v.size).map { |i| back[i].is_a?(Float) && (back[i] - v[i]).abs <= v[i].abs * 1e-15 }"),
            "[true, true, true, true, true, true, true]");
}

// Compares doubles by bit pattern, so -0.0 and 0.0 differ and two equal NaN payloads would match.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Builds a double from raw IEEE 754 bits; memcpy avoids the aliasing problems of a pointer cast.
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Every finite Float the interpreter can hold comes back bit for bit through
// save_state and load_state: random bit patterns, subnormals, both zeros, the
// largest and smallest magnitudes, 1.0 / n and positions rand * 1280.
TEST_F(SaveState, EveryFiniteFloatComesBackBitForBit) {
  // Hand-picked edge cases come first, so they are always tested whatever the random draws
  // produce.
  std::vector<double> values = {0.0, -0.0, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, std::nextafter(DBL_MIN, 0.0),
                                from_bits(4), -from_bits(4), from_bits(0x000FFFFFFFFFFFFCull), 1.0, -1.0,
                                404.18619126081463, 1.0e23, 9007199254740993.0};
  // A fixed seed makes the random patterns the same on every run, so a failure can be reproduced.
  std::mt19937_64 random(20240611);
  while (values.size() < 12000) {
    const uint64_t b = random();
    // Patterns whose exponent field is all ones are skipped, because those are infinities and
    // NaNs, which a save file refuses.
    if (((b >> 52) & 0x7FF) != 0x7FF) values.push_back(from_bits(b));
  }
  // The mask keeps only the sign bit and the mantissa, so the exponent is zero and each value is a
  // subnormal or a signed zero.
  for (int i = 0; i < 1000; ++i) values.push_back(from_bits(random() & 0x800FFFFFFFFFFFFFull));  // subnormals
  for (int n = 1; n <= 1000; ++n) values.push_back(1.0 / n);
  // The array is built in C because Ruby literals would go through the interpreter's own decimal
  // reading, which the test is meant to bypass.
  ASSERT_EQ(rb.run([&](mrb_state* mrb) {
    mrb_value a = mrb_ary_new_capa(mrb, static_cast<mrb_int>(values.size()));
    for (double d : values) mrb_ary_push(mrb, a, mrb_float_value(mrb, d));
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$floats"), a);
  }), "");
  // The state is given as a plain hash but comes back as an entity, so the floats are read back
  // through its f accessor.
  ASSERT_EQ(rb.eval("r = Random.new(1280); 2000.times { $floats << r.rand * 1280 }; "
                    "$rt.save_state('saves/floats.txt', {f: $floats}); $loaded = $rt.load_state('saves/floats.txt').f; "
                    "[$loaded.size == $floats.size, $loaded.all? { |v| v.is_a?(Float) }]"),
            "[true, true]");
  mrb_state* mrb = rb.mrb;
  const mrb_value saved = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$floats"));
  const mrb_value loaded = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$loaded"));
  int changed = 0;
  for (mrb_int i = 0; i < RARRAY_LEN(saved); ++i) {
    const double want = mrb_float(mrb_ary_entry(saved, i)), got = mrb_float(mrb_ary_entry(loaded, i));
    // Every mismatch is counted, but only the first five are reported, so one systematic fault
    // cannot flood the log.
    if (bits_of(want) != bits_of(got) && ++changed <= 5)
      ADD_FAILURE() << "value " << i << " came back changed: " << rb.eval("$floats[" + std::to_string(i) + "]") << " -> "
                    << rb.eval("$loaded[" + std::to_string(i) + "]");
  }
  EXPECT_EQ(changed, 0);
  // Plain values stay short.
  EXPECT_EQ(rb.eval("$rt.serialize_state([0.1, -2.5, 3.0, -0.0, 1.0e100, 1.0 / 3])"),
            "\"[0.1, -2.5, 3.0, -0.0, 1e+100, 0.33333333333333326]\"");
}

TEST_F(SaveState, SaveAndLoadGoThroughTheFileAndKeepEntities) {
  // With no state argument, save_state writes $rt.args.state and returns true.
  EXPECT_EQ(rb.eval("s = $rt.args.state; s.tick_count = 41; s.score = 12.5; s.name = 'Ann \"A\"'; "
                    "s.player = QBK::OpenEntity.new(x: 3, y: -4); s.enemies = [QBK::OpenEntity.new(hp: 9), {hp: 2}]; "
                    "$rt.save_state('saves/slot1.txt')"),
            "true");
  // The loaded state keeps its key order; an entity nested in an array comes back as an entity,
  // while a plain hash stays a Hash.
  EXPECT_EQ(rb.eval("l = $rt.load_state('saves/slot1.txt'); "
                    "[l.class, l.tick_count, l.score, l.name, l.player.class, l.player.x, l.enemies[0].class, "
                    "l.enemies[0].hp, l.enemies[1], l.as_hash.keys]"),
            "[QBK::OpenEntity, 41, 12.5, \"Ann \\\"A\\\"\", QBK::OpenEntity, 3, QBK::OpenEntity, 9, {:hp=>2}, "
            "[:tick_count, :score, :name, :player, :enemies]]");
  // A slot that does not exist loads as nil instead of raising.
  EXPECT_EQ(rb.eval("$rt.load_state('saves/none.txt')"), "nil");
  // The default path and the default state.
  EXPECT_EQ(rb.eval("$rt.save_state; $rt.load_state.score"), "12.5");
  // Called with no path, save_state writes game_state.txt at the root of the mounted tree.
  EXPECT_TRUE(vfs.dir.exists("game_state.txt"));
}

// A slot saved under one spelling of its path loads under every other: a
// game that checks load_state for nil never starts afresh over its slot.
TEST_F(SaveState, ASlotLoadsUnderEverySpellingOfItsPath) {
  const char* spellings[] = {"./saves/slot2.txt", "saves//slot2.txt", "saves/./slot2.txt", "/saves/slot2.txt",
                             "saves/slot2.txt"};
  for (const char* saved : spellings) {
    // An absolute spelling is expected to fail to save, so it is checked only as a load spelling
    // in the inner loop.
    const bool relative = saved[0] != '/';  // a write refuses an absolute name
    EXPECT_EQ(rb.eval(std::string("$rt.args.state.level = 7; $rt.save_state('") + saved + "')"),
              relative ? "true" : "false")
        << saved;
    if (!relative) continue;
    for (const char* loaded : spellings)
      EXPECT_EQ(rb.eval(std::string("$rt.load_state('") + loaded + "').level"), "7") << saved << " " << loaded;
    // The file is deleted after each round, so the next spelling's load can only succeed if its
    // own save wrote the file.
    ASSERT_EQ(std::remove(vfs.dir.file("saves/slot2.txt").c_str()), 0);
  }
  // A path that climbs out and back in with .. is not treated as a spelling of the slot and loads
  // as nil.
  EXPECT_EQ(rb.eval("$rt.load_state('saves/../saves/slot2.txt')"), "nil");
}

TEST_F(SaveState, WhatAFileCannotHoldIsRefusedAndNothingIsWritten) {
  // A file already at the target path shows that a refused save leaves it untouched rather than
  // truncated.
  vfs.dir.write("keep.txt", "{kept: 1}\n");
  const std::pair<const char*, const char*> rows[] = {
      {"$rt.save_state('keep.txt', {a: [1, Object.new]})",
       "ArgumentError: * ERROR: ~state.a[1]~ is a Object, which a save file cannot hold.\n"
       "Save files hold Hashes, Arrays, Strings, Symbols, numbers, nil, true, false and entities."},
      {"$rt.save_state('keep.txt', {f: 0.0 / 0})", "ArgumentError: * ERROR: ~state.f~ is NaN, which a save file cannot hold."},
      {"a = []; a << a; $rt.save_state('keep.txt', {loop: a})",
       "ArgumentError: * ERROR: ~state.loop[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"},
      {"$rt.save_state('keep.txt', {{1 => :\"\"} => 1})", "ArgumentError: * ERROR: ~state.key[1]~ is the empty Symbol"},
      {"$rt.save_state('keep.txt', {r: 1..2})", "ArgumentError: * ERROR: ~state.r~ is a Range, which a save file cannot hold."},
  };
  for (const auto& [code, expected] : rows) {
    const std::string got = rb.eval(code);
    // Only a prefix of each message is compared, because some messages go on past the part the
    // test pins down, such as the endless path of the self-containing array.
    EXPECT_EQ(got.substr(0, std::string(expected).size()), expected) << code;
  }
  // The file is unchanged after every row, so each refusal happened before anything was opened for
  // writing.
  EXPECT_EQ(vfs.dir.read("keep.txt"), "{kept: 1}\n");
}

// A save file that went through an editor or a CRLF conversion loads as it
// was saved; a long one holding code is refused with the place of the code,
// and the game's state stays as it was.
TEST_F(SaveState, AnEditedFileLoadsAndALongFileWithCodeIsRefusedWithItsPlace) {
  EXPECT_EQ(rb.eval("s = $rt.args.state; s.level = 3; s.name = 'Ann'; s.player = QBK::OpenEntity.new(x: 3, hp: 9); "
                    "s.items = [:sword, {name: 'potion', count: 2}]; $rt.save_state('saves/slot1.txt')"),
            "true");
  const std::string saved = vfs.dir.read("saves/slot1.txt");
  std::string crlf = saved;
  // The carriage return goes before the last character, which turns the saved text's final newline
  // into CRLF.
  crlf.insert(crlf.size() - 1, "\r");
  // The hand edit mixes comments, CRLF and bare LF line ends, tabs, string and rocket keys, a hex
  // literal and trailing commas; 0x10 loads as hp 16.
  const std::string edited =
      "# slot 1, edited by hand\r\n"
      "{\r\n"
      "\t__open_entity__: true,\r\n"
      "\t\"level\": 4, # was 3\r\n"
      "\t:name => 'Ann',\r\n"
      "\tplayer: {:__open_entity__ => true, x: 3, 'hp': 0x10},\r\n"
      "\n"
      "\titems: [\r\n\t\t:sword,\r\n\t\t{ name: \"potion\", count: 2, },\r\n\t],\r\n"
      "}\r\n";
  const std::pair<std::string, const char*> rows[] = {
      {crlf, "[QBK::OpenEntity, 3, \"Ann\", QBK::OpenEntity, 9, [:sword, {:name=>\"potion\", :count=>2}]]"},
      {saved + "# saved at level 3\n", "[QBK::OpenEntity, 3, \"Ann\", QBK::OpenEntity, 9, [:sword, {:name=>\"potion\", :count=>2}]]"},
      {edited, "[QBK::OpenEntity, 4, \"Ann\", QBK::OpenEntity, 16, [:sword, {:name=>\"potion\", :count=>2}]]"},
  };
  for (const auto& [text, expected] : rows) {
    vfs.dir.write("saves/edited.txt", text);
    EXPECT_EQ(rb.eval("l = $rt.load_state('saves/edited.txt'); [l.class, l.level, l.name, l.player.class, l.player.hp, l.items]"),
              expected)
        << text;
  }
  // 8000 copies of "0, " make about 24000 bytes, well past the 8192-byte limit the expected
  // message names.
  std::string long_text = "{__open_entity__: true,\r\n map: [";
  for (int i = 0; i < 8000; ++i) long_text += "0, ";
  long_text += "\r\n  File.write('pwned', 'x')]}\r\n";
  vfs.dir.write("saves/long.txt", long_text);
  // Setting lives first shows that a failed load leaves the current state in place, because the
  // assignment never runs.
  rb.eval("$rt.args.state.lives = 3");
  EXPECT_EQ(rb.eval("$rt.args.state = $rt.load_state('saves/long.txt')"),
            "RuntimeError: * ERROR: Unable to load the saved state in saves/long.txt.\n"
            "* EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\n"
            "line 3:3: a name other than nil, true or false (a save file holds no code).\n"
            "A literal of more than 8192 bytes is read only in the forms of a save file.");
  EXPECT_EQ(rb.eval("$rt.args.state.lives"), "3");
  EXPECT_FALSE(vfs.dir.exists("pwned"));
}

TEST_F(SaveState, AHostileFileOnlyFailsToLoad) {
  // Hostile texts aim at this absolute directory outside the mounted tree, so a successful write
  // would show up in base.
  const std::string d = base.path;
  const std::pair<std::string, std::string> rows[] = {
      {"{a: File.write('" + d + "/pwned', 'x')}",
       "RuntimeError: * ERROR: Unable to load the saved state in bad.txt.\n"
       "* EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\nEncountered disallowed node of type: NODE_CALL (26)"},
      {"{system('touch " + d + "/pwned') => 1}",
       "RuntimeError: * ERROR: Unable to load the saved state in bad.txt.\n"
       "* EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\nEncountered disallowed node of type: NODE_FCALL (28)"},
      {"{a: 1", "RuntimeError: * ERROR: Unable to load the saved state in bad.txt.\n* EXCEPTION: Invalid hash.\nline "},
      {"{a: 99999999999999999999}", "RuntimeError: * ERROR: Unable to load the saved state in bad.txt.\ninteger overflow"},
      {"[1, 2]", "RuntimeError: * ERROR: Unable to load the saved state in bad.txt.\nIt holds Array, not a state."},
  };
  // Every row is loaded into an assignment to $rt.args.state; checking lives after each row shows
  // that no failed load replaced the state.
  rb.eval("$rt.args.state.lives = 3");
  for (const auto& [text, expected] : rows) {
    vfs.dir.write("bad.txt", text);
    const std::string got = rb.eval("$rt.args.state = $rt.load_state('bad.txt')");
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text;
    EXPECT_EQ(rb.eval("$rt.args.state.lives"), "3") << text;
  }
  // No row managed to create the file, whether through File.write or through a shell command.
  EXPECT_FALSE(base.exists("pwned"));
}

}  // namespace
