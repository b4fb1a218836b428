/*
 * Exercises the engine's console-variable registry through its C interface: parsing of text into
 * ints, uints, bools and floats, values parked before a definition, shadowing by a newer
 * definition, locking, listener replay, string copies under concurrent sets, shutdown, and loading
 * a cvars file from a temporary file system. Each fixture test starts logging through the registry
 * itself, so the registry's own messages can be drained and matched. Teardown stops logging before
 * the registry. Concurrent tests run inside run_bounded, so a deadlock ends the program instead of
 * hanging the suite.
 */
#include "engine/core/cvar.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_vfs.h"

namespace {

// Runs `body` on its own thread; a deadlock ends the test program at once
// instead of hanging every later test.
void run_bounded(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The promise lives in a shared_ptr because the thread is detached and can outlive this function
  // once the limit passes; the lambda's copy keeps it alive.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // body is captured by value, so the detached thread never refers to the caller's argument after
  // a timeout.
  std::thread([body, done] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the registry did not answer within the time limit\n");
    // std::_Exit skips destructors and atexit handlers, so nothing waits on the thread that is
    // still stuck.
    std::_Exit(1);
  }
}

// Logging started at spam level so every registry line is queued; the
// terminal output of the log variables themselves is switched off.
class CvarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    // These sets come between log_preinit and log_startup, so the log reads them when it starts.
    cvar_set_by_name("log.level", "spam");
    cvar_set_by_name("log.stdout", "false");
    ASSERT_TRUE(log_startup());
    // Discards the startup lines, so each test matches only its own messages.
    log_drain();
  }
  void TearDown() override {
    log_shutdown();
    // cvar_shutdown drops every definition and pending value, as ShutdownClearsStringStorage
    // shows, so no test sees another's variables.
    cvar_shutdown();
  }
  int32_t int_of(const char* name) {
    // 0 is no type code (cvar_type_name(0) is null). The helper returns v.i for uint variables
    // too, e.g. test.later reads as 9.
    CvarType type = 0;
    CvarValue v{};
    EXPECT_TRUE(cvar_read(name, &type, &v)) << name;
    return v.i;
  }
  std::string string_of(const char* name) {
    // The copy is SDL-allocated and freed here; a missing or non-string variable gives null, shown
    // as "<null>".
    char* s = cvar_string_copy(name);
    std::string out = s ? s : "<null>";
    SDL_free(s);
    return out;
  }
};

TEST(CvarParse, IntegersFollowTheThirtyTwoBitLibraryRules) {
  struct Case {
    const char* text;
    int32_t as_int;
    uint32_t as_uint;
  } cases[] = {
      {"12abc", 12, 12},
      {"0x10", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"  -42", -42, 4294967254u},
      {"+7", 7, 7},
      {"- 5", 0, 0},
      {"2147483647", 2147483647, 2147483647u},
      {"2147483648", 2147483647, 2147483648u},
      {"-2147483648", INT32_MIN, 2147483648u},
      {"-2147483649", INT32_MIN, 2147483647u},
      {"99999999999", 2147483647, 4294967295u},
      {"-99999999999", INT32_MIN, 4294967295u},
      {"4294967295", 2147483647, 4294967295u},
      {"4294967296", 2147483647, 4294967295u},
      {"-1", -1, 4294967295u},
      {"-4294967295", INT32_MIN, 1u},
      {"-4294967296", INT32_MIN, 4294967295u},
      {"123456789012345678901234567890", 2147483647, 4294967295u},
  };
  // Parsing skips leading spaces, takes one sign and stops at the first non-digit, so "0x10" gives
  // 0. Ints saturate. Negative uints wrap modulo 2^32: "-42" is 4294967296 − 42 = 4294967254 and
  // "-4294967295" is 1. A magnitude past 32 bits saturates first, so "-4294967296" gives
  // 4294967295.
  for (const Case& c : cases) {
    EXPECT_EQ(cvar_parse_int(c.text), c.as_int) << "int '" << c.text << "'";
    EXPECT_EQ(cvar_parse_uint(c.text), c.as_uint) << "uint '" << c.text << "'";
  }
}

TEST(CvarParse, BoolsAndFloats) {
  // "true" matches in any case; other text counts as true when its integer parse is nonzero: " 3x"
  // parses as 3, and "4294967296" saturates to a nonzero value. "yes", "on" and "-0" all parse to
  // 0.
  for (const char* t : {"true", "TRUE", "True", "1", "-1", "2", "4294967296", " 3x"})
    EXPECT_EQ(cvar_parse_bool(t), 1) << t;
  for (const char* t : {"false", "yes", "on", "0", "", "truex", "-0"}) EXPECT_EQ(cvar_parse_bool(t), 0) << t;

  EXPECT_EQ(cvar_parse_float("1.5"), 1.5f);
  EXPECT_EQ(cvar_parse_float("  -2.25x"), -2.25f);
  EXPECT_EQ(cvar_parse_float("abc"), 0.0f);
  // 1e39 is past the float range, so the result is infinity, not a clamped maximum.
  EXPECT_TRUE(std::isinf(cvar_parse_float("1e39")));
  // The text is rounded to the nearest float, so it equals 0.1f exactly.
  EXPECT_EQ(cvar_parse_float("0.1"), 0.1f);
}

TEST(CvarParse, TypeNames) {
  EXPECT_STREQ(cvar_type_name(CVAR_STRING), "string");
  EXPECT_STREQ(cvar_type_name(CVAR_INT), "int");
  EXPECT_STREQ(cvar_type_name(CVAR_UINT), "uint");
  EXPECT_STREQ(cvar_type_name(CVAR_FLOAT), "float");
  EXPECT_STREQ(cvar_type_name(CVAR_BOOL), "bool");
  // 0 and 6 are not type codes, so no name comes back.
  EXPECT_EQ(cvar_type_name(0), nullptr);
  EXPECT_EQ(cvar_type_name(6), nullptr);
}

TEST_F(CvarTest, PendingValueWaitsForItsDefinition) {
  // Setting an undefined name still succeeds: the value is parked as pending.
  EXPECT_EQ(cvar_set_by_name("test.speed", "3"), 1);
  EXPECT_EQ(cvar_set_by_name("test.speed", "1"), 1);  // replaces the first pending value
  auto lines = log_drain();
  EXPECT_TRUE(log_has_message(lines, "Marked unregistered cvar 'test.speed' (value '1') as pending."));

  // An invalid type fails and leaves the pending value where it was.
  EXPECT_EQ(cvar_define("test.speed", 6, "bad", nullptr, "9"), 0);
  // 99 is a sentinel; a missing name overwrites it with 0.
  CvarType type = 99;
  EXPECT_EQ(cvar_lookup("test.speed", &type, nullptr), nullptr);
  EXPECT_EQ(type, 0u);

  int32_t speed = 0;
  // The pending "1" wins over the default 5 and is written into speed.
  ASSERT_EQ(cvar_define_int("test.speed", "How fast", &speed, 5), 1);
  EXPECT_EQ(speed, 1);
  lines = log_drain();
  EXPECT_TRUE(log_has_message(lines, "Registered cvar \"test.speed\" (\"How fast\") [pending value: \"1\"]"));

  // The pending entry was consumed: a second definition takes its default.
  int32_t again = 0;
  ASSERT_EQ(cvar_define_int("test.speed", "How fast", &again, 5), 1);
  EXPECT_EQ(again, 5);
  EXPECT_TRUE(log_has_message(log_drain(), "Registered cvar \"test.speed\" (\"How fast\") [default value: \"5\"]"));
}

TEST_F(CvarTest, NewerDefinitionShadowsTheOlder) {
  std::vector<std::string> heard;
  // The filter is needed because the replay on registration also reports the log's own variables.
  cvar_set_listener(
      [](void* user, const char* name, const char*, CvarType) {
        if (std::string(name) == "test.dup") static_cast<std::vector<std::string>*>(user)->push_back(name);
      },
      &heard);
  int32_t older = 0, newer = 0;
  ASSERT_EQ(cvar_define("test.dup", CVAR_INT, "old", &older, "1"), 1);
  ASSERT_EQ(cvar_define("test.dup", CVAR_INT, "new", &newer, "2"), 1);
  EXPECT_EQ(heard.size(), 2u);

  const char* description = nullptr;
  // A lookup finds the newest definition's storage and description.
  EXPECT_EQ(cvar_lookup("test.dup", nullptr, &description), &newer);
  EXPECT_STREQ(description, "new");

  EXPECT_EQ(cvar_set_by_name("test.dup", "7"), 1);
  EXPECT_EQ(newer, 7);
  // Sets reach only the newest definition; the shadowed storage keeps its value.
  EXPECT_EQ(older, 1);

  EXPECT_EQ(cvar_lock("test.dup"), 1);
  EXPECT_EQ(cvar_is_locked("test.dup"), 1);
  // A locked variable refuses with 0 and logs the refusal.
  EXPECT_EQ(cvar_set_by_name("test.dup", "8"), 0);
  EXPECT_EQ(newer, 7);
  EXPECT_TRUE(log_has_message(log_drain(), "Refusing to set locked cvar 'test.dup' to '8'"));

  EXPECT_EQ(cvar_unlock("test.dup"), 1);
  EXPECT_EQ(cvar_set_by_name("test.dup", "8"), 1);
  EXPECT_EQ(newer, 8);
  EXPECT_EQ(older, 1);

  // Lock, unlock and is_locked return 0 for an unknown or null name.
  EXPECT_EQ(cvar_lock("test.none"), 0);
  EXPECT_EQ(cvar_unlock(nullptr), 0);
  EXPECT_EQ(cvar_is_locked("test.none"), 0);
  // Cleared so the registry no longer points at heard after the test returns.
  cvar_set_listener(nullptr, nullptr);
}

TEST_F(CvarTest, SetThroughTheLockKeepsTheVariableLocked) {
  ASSERT_EQ(cvar_define("test.orient", CVAR_STRING, "d", nullptr, "landscape"), 1);
  cvar_lock("test.orient");
  // Writes through the lock without releasing it, so the plain set below is still refused.
  EXPECT_EQ(cvar_set_locked_by_name("test.orient", "portrait"), 1);
  EXPECT_EQ(string_of("test.orient"), "portrait");
  EXPECT_EQ(cvar_is_locked("test.orient"), 1);
  EXPECT_EQ(cvar_set_by_name("test.orient", "landscape"), 0);

  // A name that does not exist yet parks the value, like a set.
  EXPECT_EQ(cvar_set_locked_by_name("test.later", "9"), 1);
  // The parked 9 overrides the uint default of 1.
  ASSERT_EQ(cvar_define("test.later", CVAR_UINT, "d", nullptr, "1"), 1);
  EXPECT_EQ(int_of("test.later"), 9);
}

TEST_F(CvarTest, LockedUpdateNeverLetsAnotherSetThrough) {
  ASSERT_EQ(cvar_define("test.scale", CVAR_INT, "d", nullptr, "0"), 1);
  cvar_lock("test.scale");
  log_shutdown();  // the refusals below would otherwise fill the queue
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  run_bounded([&] {
    std::thread intruder([&] {
      // Any accepted plain set would mean the lock was dropped, even briefly, during a locked
      // update.
      while (!stop.load())
        if (cvar_set_by_name("test.scale", "-1")) accepted.fetch_add(1);
    });
    for (int i = 0; i < 20000; ++i) cvar_set_locked_by_name("test.scale", i % 2 ? "1" : "2");
    stop = true;
    intruder.join();
  });
  EXPECT_EQ(accepted.load(), 0);
  // The value must end as 1 or 2, never the intruder's -1.
  EXPECT_NE(int_of("test.scale"), -1);
}

TEST_F(CvarTest, ListenerRunsOutsideTheRegistryLock) {
  ASSERT_EQ(cvar_define("test.a", CVAR_BOOL, "first", nullptr, "true"), 1);
  ASSERT_EQ(cvar_define("test.b", CVAR_FLOAT, "second", nullptr, "0.5"), 1);
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> descriptions;
    std::vector<CvarType> types;
    int reads = 0;
  } seen;
  // The listener calls back into the registry, as the Ruby host does; under
  // the registry lock this would deadlock.
  auto listener = [](void* user, const char* name, const char* description, CvarType type) {
    auto* s = static_cast<Seen*>(user);
    // rfind with position 0 is a prefix test; it skips variables that do not belong to the test.
    if (std::string(name).rfind("test.", 0) != 0) return;
    s->names.push_back(name);
    s->descriptions.push_back(description);
    s->types.push_back(type);
    CvarType t = 0;
    CvarValue v{};
    if (cvar_read(name, &t, &v)) ++s->reads;
    // cvar_read hands strings out as copies the caller frees; test.c below takes this path.
    if (t == CVAR_STRING) SDL_free(v.str);
    if (std::string(name) == "test.a") cvar_define("test.inner", CVAR_INT, "made by the listener", nullptr, "4");
  };
  // Registering replays every existing definition to the new listener, newest first.
  run_bounded([&] { cvar_set_listener(listener, &seen); });
  // Replay is newest first; the listener's own definition is heard at once.
  ASSERT_EQ(seen.names, (std::vector<std::string>{"test.b", "test.a", "test.inner"}));
  EXPECT_EQ(seen.descriptions[0], "second");
  EXPECT_EQ(seen.descriptions[2], "made by the listener");
  EXPECT_EQ(seen.types[0], CVAR_FLOAT);
  EXPECT_EQ(seen.types[1], CVAR_BOOL);
  // Each of the three calls read its variable back without deadlocking.
  EXPECT_EQ(seen.reads, 3);

  run_bounded([&] { cvar_define("test.c", CVAR_STRING, "third", nullptr, "x"); });
  EXPECT_EQ(seen.names.back(), "test.c");
  cvar_set_listener(nullptr, nullptr);
  // With the listener cleared, this definition reaches no one.
  cvar_define("test.d", CVAR_STRING, "fourth", nullptr, "x");
  EXPECT_EQ(seen.names.back(), "test.c");
}

TEST_F(CvarTest, StringReadersGetCopiesWhileAnotherThreadSets) {
  // static so the storage outlives the test; the registry writes the string into it and clears it
  // at shutdown.
  static char* storage = nullptr;
  ASSERT_EQ(cvar_define_string("test.title", "d", &storage, "first value"), 1);
  log_shutdown();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  run_bounded([&] {
    std::thread reader([&] {
      while (!stop.load()) {
        char* copy = cvar_string_copy("test.title");
        std::string s = copy ? copy : "";
        SDL_free(copy);
        // A read that saw a torn or freed buffer would match neither string.
        if (s != "first value" && s != "a rather longer second value") bad.fetch_add(1);
      }
    });
    for (int i = 0; i < 20000; ++i) cvar_set_by_name("test.title", i % 2 ? "first value" : "a rather longer second value");
    stop = true;
    reader.join();
  });
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(CvarTest, ReadsByType) {
  int32_t i = 0;
  uint32_t u = 0;
  int32_t b = 0;
  ASSERT_EQ(cvar_define_int("test.i", "d", &i, -3), 1);
  ASSERT_EQ(cvar_define_uint("test.u", "d", &u, 9001), 1);
  ASSERT_EQ(cvar_define_bool("test.b", "d", &b, true), 1);
  ASSERT_EQ(cvar_define("test.f", CVAR_FLOAT, "d", nullptr, "2.5"), 1);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, 9001u);
  EXPECT_EQ(b, 1);
  CvarType type = 0;
  CvarValue v{};
  ASSERT_EQ(cvar_read("test.f", &type, &v), 1);
  EXPECT_EQ(type, CVAR_FLOAT);
  EXPECT_EQ(v.f, 2.5f);
  EXPECT_EQ(cvar_read("test.missing", &type, &v), 0);
  EXPECT_EQ(type, 0u);
  // Only string variables give copies; an int gives null.
  EXPECT_EQ(cvar_string_copy("test.i"), nullptr);
  // Each call below passes null where a name or value is required, and each is refused with 0.
  EXPECT_EQ(cvar_set_by_name(nullptr, "1"), 0);
  EXPECT_EQ(cvar_set_by_name("test.i", nullptr), 0);
  EXPECT_EQ(cvar_define(nullptr, CVAR_INT, "d", nullptr, "1"), 0);
  EXPECT_EQ(cvar_define("test.n", CVAR_INT, "d", nullptr, nullptr), 0);
  EXPECT_EQ(cvar_assign(nullptr, "1"), 0);
}

TEST_F(CvarTest, ShutdownClearsStringStorage) {
  static char* storage = nullptr;
  ASSERT_EQ(cvar_define_string("test.s", "d", &storage, "value"), 1);
  ASSERT_NE(storage, nullptr);
  EXPECT_STREQ(storage, "value");
  cvar_set_by_name("test.pending", "x");
  log_shutdown();
  cvar_shutdown();
  // Shutdown frees the string and nulls the storage it was given.
  EXPECT_EQ(storage, nullptr);
  EXPECT_EQ(cvar_lookup("test.s", nullptr, nullptr), nullptr);
  // The pending value went with it.
  ASSERT_EQ(cvar_define("test.pending", CVAR_STRING, "d", nullptr, "default"), 1);
  EXPECT_EQ(string_of("test.pending"), "default");
}

TEST_F(CvarTest, LoadsACvarsFile) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  int32_t flag = 0;
  static char* name = nullptr;
  int32_t count = 7;
  int32_t locked = 3;
  ASSERT_EQ(cvar_define_bool("test.flag", "d", &flag, false), 1);
  ASSERT_EQ(cvar_define_string("test.name", "d", &name, "x"), 1);
  ASSERT_EQ(cvar_define_int("test.count", "d", &count, 7), 1);
  ASSERT_EQ(cvar_define_int("test.locked", "d", &locked, 3), 1);
  cvar_lock("test.locked");
  vfs.dir.write("metadata/cvars.txt",
                "# a comment\r\n"
                "   test.flag   =   true   \r\n"
                "; another comment\n"
                "\n"
                "no equals sign here\n"
                "  = 5\n"
                "test.name=\r"
                "test.count = 12abc\n"
                "test.locked = 4\n"
                "test.future = later\n");
  log_drain();
  cvar_load_file("metadata/cvars.txt");
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(name, "");
  // "12abc" goes through the integer parse and gives 12.
  EXPECT_EQ(count, 12);
  // The file obeys the lock: the value stays 3.
  EXPECT_EQ(locked, 3);
  auto messages = log_messages(log_drain());
  std::vector<std::string> expected = {
      "Loading cvars from file 'metadata/cvars.txt' ...",
      "File 'metadata/cvars.txt' line 2 setting cvar 'test.flag' to 'true'",
      "metadata/cvars.txt: invalid data on line 5, ignored",
      "metadata/cvars.txt: invalid data on line 6, ignored",
      "File 'metadata/cvars.txt' line 7 setting cvar 'test.name' to ''",
      "File 'metadata/cvars.txt' line 8 setting cvar 'test.count' to '12abc'",
      "File 'metadata/cvars.txt' line 9 setting cvar 'test.locked' to '4'",
      "Refusing to set locked cvar 'test.locked' to '4'",
      "File 'metadata/cvars.txt' line 10 setting cvar 'test.future' to 'later'",
      "File 'metadata/cvars.txt' complete",
  };
  // Spam lines (the sets themselves) are interleaved; compare the rest.
  std::vector<std::string> filtered;
  for (const std::string& m : messages)
    if (m.rfind("Setting cvar", 0) != 0 && m.rfind("Marked unregistered", 0) != 0) filtered.push_back(m);
  EXPECT_EQ(filtered, expected);

  // A missing file is skipped without a word.
  cvar_load_file("user_cvars.txt");
  EXPECT_TRUE(log_drain().empty());
  ASSERT_EQ(cvar_define("test.future", CVAR_STRING, "d", nullptr, "now"), 1);
  // The file's value for the undefined name was parked, and it overrides the default "now".
  EXPECT_EQ(string_of("test.future"), "later");
}

TEST_F(CvarTest, FileWithAByteOrderMarkSetsItsFirstLine) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  int32_t first = 0;
  ASSERT_EQ(cvar_define_int("test.first", "d", &first, 1), 1);
  // The UTF-8 byte order mark is skipped before the first name.
  vfs.dir.write("metadata/cvars.txt", "\xEF\xBB\xBFtest.first = 5\n");
  cvar_load_file("metadata/cvars.txt");
  EXPECT_EQ(first, 5);
}

}  // namespace
