// Small utilities: key = value lines, printf into new strings, the UTF-8
// decoder, the frame-rate counter and local time.
#include <gtest/gtest.h>

#include "engine/core/util.h"

#include <SDL.h>

#include <cstring>
#include <string>

namespace {

// Each row gives a line, whether parsing should succeed, and the expected key and value. Blank and
// comment lines succeed with no key. A line with no key before '=', or with no '=' at all, fails.
TEST(UtilParseKeyValue, TrimsKeyAndValue) {
  struct Row {
    const char* line;
    bool ok;
    const char* key;    // null: no key
    const char* value;
  };
  // The split is at the first '=', so "key = a = b" keeps "a = b" as the value. Trimming touches
  // only the ends, so "two words" keeps its inner space.
  const Row rows[] = {
      {"   \t ", true, nullptr, nullptr},
      {"", true, nullptr, nullptr},
      {"  # comment = x", true, nullptr, nullptr},
      {"; comment", true, nullptr, nullptr},
      {"= value", false, nullptr, nullptr},
      {"  =value", false, nullptr, nullptr},
      {"no equals", false, nullptr, nullptr},
      {"key   =   value  \t", true, "key", "value"},
      {"  log.level=2", true, "log.level", "2"},
      {"key =", true, "key", ""},
      {"key = a = b", true, "key", "a = b"},
      {"key = two words ", true, "key", "two words"},
      // Bytes above 0x7F are not white space, whatever the sign of char.
      {"\xA0k\xA0 = v\xA0", true, "\xA0k\xA0", "v\xA0"},
      {"\xC3\xA9t\xC3\xA9 = \xE2\x82\xAC", true, "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"},
  };
  for (const Row& r : rows) {
    // The parser takes a non-const buffer, so it gets a writable copy of the literal rather than
    // the literal itself.
    std::string line = r.line;
    // Non-null sentinels let the test tell a parser that set key and value to null apart from one
    // that left them untouched.
    char* key = reinterpret_cast<char*>(1);
    char* value = reinterpret_cast<char*>(1);
    EXPECT_EQ(util_parse_key_value(line.data(), &key, &value), r.ok) << r.line;
    if (r.key) {
      ASSERT_NE(key, nullptr) << r.line;
      EXPECT_STREQ(key, r.key);
      EXPECT_STREQ(value, r.value);
    } else if (r.ok) {
      EXPECT_EQ(key, nullptr) << r.line;
      EXPECT_EQ(value, nullptr) << r.line;
    }
  }
}

// The result is released with SDL_free, so it must come from SDL's allocator. The 5000-byte
// argument checks that long output, 5002 bytes with the brackets, comes back whole.
TEST(UtilAsprintf, FormatsIntoANewString) {
  char* s = util_asprintf("%s=%d", "x", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "x=42");
  SDL_free(s);
  const std::string big(5000, 'b');
  s = util_asprintf("[%s]", big.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "[" + big + "]");
  SDL_free(s);
  s = util_asprintf("%s", "");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  SDL_free(s);
}

// A lead byte whose continuation is missing or wrong is rejected after one byte. A complete but
// disallowed sequence is consumed whole: overlong forms, surrogates, U+FFFE and U+FFFF, values
// above U+10FFFF, and five- or six-byte forms. Empty input gives 0 and does not move the cursor.
TEST(UtilUtf8, DecodesAndRejectsMalformedSequences) {
  struct Row {
    const char* bytes;
    uint32_t code;
    int advance;
  };
  const Row rows[] = {
      {"", 0, 0},
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\x80", UTIL_UTF8_INVALID, 1},
      {"\xBF", UTIL_UTF8_INVALID, 1},
      {"\xC0\x80", UTIL_UTF8_INVALID, 2},
      {"\xC3\x41", UTIL_UTF8_INVALID, 1},
      {"\xC3", UTIL_UTF8_INVALID, 1},  // the terminator is not a continuation
      {"\xE2\x82", UTIL_UTF8_INVALID, 1},
      {"\xED\xA0\x80", UTIL_UTF8_INVALID, 3},
      {"\xED\xB0\x80", UTIL_UTF8_INVALID, 3},
      {"\xEF\xBF\xBE", UTIL_UTF8_INVALID, 3},
      {"\xEF\xBF\xBF", UTIL_UTF8_INVALID, 3},
      {"\xE0\x80\x80", UTIL_UTF8_INVALID, 3},
      {"\xF4\x90\x80\x80", UTIL_UTF8_INVALID, 4},
      {"\xF8\x88\x80\x80\x80", UTIL_UTF8_INVALID, 5},
      {"\xFC\x84\x80\x80\x80\x80", UTIL_UTF8_INVALID, 6},
      {"\xFC\x84\x80\x41", UTIL_UTF8_INVALID, 1},
      {"\xFF", UTIL_UTF8_INVALID, 1},
  };
  for (const Row& r : rows) {
    const char* cursor = r.bytes;
    // The row index is the pointer difference from the start of the table.
    EXPECT_EQ(util_utf8_next(&cursor), r.code) << "row " << (&r - rows);
    EXPECT_EQ(cursor - r.bytes, r.advance) << "row " << (&r - rows);
  }
  // The first call rejects 0xC3 and advances one byte, so the second call decodes the 'A' that
  // followed it.
  const char* text = "\xC3\x41";
  util_utf8_next(&text);
  EXPECT_EQ(util_utf8_next(&text), uint32_t{'A'});
}

// U+FFFF is rejected by util_utf8_next above but counts as well-formed here. A truncated sequence
// becomes one U+FFFD, while each byte of a disallowed form becomes its own U+FFFD.
TEST(UtilUtf8, RepairReplacesEachIllFormedPartWithU_FFFD) {
  struct Row {
    const char* text;
    const char* repaired;
  };
  const Row rows[] = {
      {"", ""},
      {"score 12", "score 12"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6"},  // 2, 3, 4 bytes
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF and U+10FFFF are well-formed
      {"score 7 \xFF", "score 7 \xEF\xBF\xBD"},
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // stray continuations: one each
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong NUL
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // F5 to FF lead nothing
      {"\xF7\xBF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFE\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                      // a cut sequence: one for the whole part
      {"\xF0\x9F\x90", "\xEF\xBF\xBD"},                       // cut by the end of the text
      {"a\xF8\x88\x80\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // The text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(util_utf8_valid(r.text), std::strcmp(r.text, r.repaired) == 0);
    char* out = util_utf8_repair(r.text);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, r.repaired);
    EXPECT_TRUE(util_utf8_valid(out));
    SDL_free(out);
  }
}

TEST(UtilFps, ReportsTheRateOverAboutTheLastSecond) {
  FpsCounter c{};
  uint32_t now = 10000;
  c.window_start = now;
  int fps = 0;
  // Frames 16 ms apart give 1000 / 16 = 62.5 per second, so either rounding is accepted.
  for (int i = 0; i < 200; ++i) fps = util_fps_update_at(&c, now += 16);
  EXPECT_TRUE(fps == 62 || fps == 63) << fps;

  // A one-second pause enters the ring at once: about half the rate.
  fps = util_fps_update_at(&c, now += 1000);
  EXPECT_GE(fps, 25);
  EXPECT_LE(fps, 35);

  FpsCounter zero{};
  EXPECT_EQ(util_fps_update_at(&zero, 0), 0);  // no time has passed
}

TEST(UtilLocalTime, FillsWhatIsAsked) {
  // The outputs start out of range (0 or -1), so any field left unwritten fails its check. A
  // seconds value of 60 allows for a leap second.
  int y = 0, mo = 0, d = 0, h = -1, mi = -1, s = -1;
  util_local_time(&y, &mo, &d, &h, &mi, &s);
  EXPECT_GE(y, 2024);
  EXPECT_TRUE(mo >= 1 && mo <= 12);
  EXPECT_TRUE(d >= 1 && d <= 31);
  EXPECT_TRUE(h >= 0 && h <= 23);
  EXPECT_TRUE(mi >= 0 && mi <= 59);
  EXPECT_TRUE(s >= 0 && s <= 60);
  // Null outputs are skipped, and the requested month is still filled.
  util_local_time(nullptr, &mo, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(mo >= 1 && mo <= 12);
}

}  // namespace
