// JSON to Ruby below the natives: the integer test of numbers and items that
// a parse never makes (raw text, invalid and unknown types).
#include <mruby.h>
#include <mruby/variable.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/services/json_ruby.h"
#include "tests/support/ruby_harness.h"

namespace {

TEST(JsonRuby, IntegerTestHasNoOverflowAtTheEdges) {
  const double two63 = 9223372036854775808.0;
  struct Case {
    double d;
    bool integer;
    int64_t value;
  } cases[] = {
      {5.0, true, 5},
      {-0.0, true, 0},
      {5.5, false, 0},
      {4611686018427387904.0, true, int64_t{1} << 62},
      {-two63, true, std::numeric_limits<int64_t>::min()},
      {two63, false, 0},
      {-two63 * 2, false, 0},
      {1e300, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {-std::numeric_limits<double>::infinity(), false, 0},
      {std::nan(""), false, 0},
      {std::nextafter(two63, 0.0), true, int64_t{9223372036854774784}},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(json_number_to_integer(c.d, &v), c.integer) << c.d;
    if (c.integer) {
      EXPECT_EQ(v, c.value) << c.d;
    }
  }
}

TEST(JsonRuby, RawItemsBecomeStringsAndBadTypesContributeNothing) {
  RubyHarness rb;
  cJSON* array = cJSON_CreateArray();
  cJSON_AddItemToArray(array, cJSON_CreateRaw("{raw}"));
  cJSON* invalid = cJSON_CreateNull();
  invalid->type = cJSON_Invalid;
  cJSON_AddItemToArray(array, invalid);
  cJSON* unknown = cJSON_CreateNull();
  unknown->type = 0x40000;  // outside the type byte: reads as invalid too
  cJSON_AddItemToArray(array, unknown);
  cJSON* odd = cJSON_CreateNull();
  odd->type = 3;  // no such type
  cJSON_AddItemToArray(array, odd);
  cJSON_AddItemToArray(array, cJSON_CreateNumber(7));

  testing::internal::CaptureStdout();
  std::string err = rb.run([&](mrb_state* mrb) {
    mrb_value v = json_to_ruby(mrb, nullptr, array);
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$v"), v);
  });
  std::string out = testing::internal::GetCapturedStdout();
  cJSON_Delete(array);
  EXPECT_EQ(err, "");
  EXPECT_EQ(rb.eval("$v"), "[\"{raw}\", 7]");
  EXPECT_EQ(out, "JSON: INVALID TYPE!\nJSON: INVALID TYPE!\nJSON: UNKNOWN TYPE!\n");
}

// The strings of a text in the order they are written, keys among them;
// an escaped quote or backslash does not end one.
TEST(JsonRuby, StringsAreFoundInTheOrderOfTheText) {
  const char* text = R"({"a": ["b\"", "c"], "d\\": {"": 1}} "e)";
  JsonString found[8];
  const size_t n = json_find_strings(text, found, 8);
  std::vector<std::string> got;
  for (size_t i = 0; i < n && i < 8; ++i) got.emplace_back(found[i].escaped, found[i].length);
  EXPECT_EQ(got, (std::vector<std::string>{"a", R"(b\")", "c", R"(d\\)", "", "e"}));
  EXPECT_EQ(json_find_strings(text, found, 2), 6u) << "counts those that did not fit";
  EXPECT_EQ(json_find_strings("[1, true, null]", nullptr, 0), 0u);
}

// A string read again from the text is what cJSON makes of it, but whole:
// every escape, checked against cJSON's own decoding where it has no NUL.
TEST(JsonRuby, DecodedStringsAgreeWithCJsonAndKeepTheirNuls) {
  struct Row {
    const char* json;        // a JSON string, quotes included
    bool nul;                // holds \u0000
    std::string expected;    // for those with a NUL (cJSON cuts them)
  } rows[] = {
      {R"("plain")", false, ""},
      {R"("")", false, ""},
      {R"("a\"b\\c\/d")", false, ""},
      {R"("\b\f\n\r\t")", false, ""},
      {R"("\u0041\u00e9\u20AC\u07ff\u0800\uffff")", false, ""},
      {R"("\uD83D\uDE00 \ud83d\ude00x")", false, ""},
      {"\"raw \xC3\xA9 \xE2\x82\xAC\"", false, ""},
      {R"("\\u0000")", false, ""},
      {R"("\u0000")", true, std::string("\0", 1)},
      {R"("x\u0000y\u0000")", true, std::string("x\0y\0", 4)},
      {R"("\u0000\u00e9\n\uD83D\uDE00")", true, std::string("\0\xC3\xA9\n\xF0\x9F\x98\x80", 8)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    JsonString s;
    ASSERT_EQ(json_find_strings(row.json, &s, 1), 1u);
    EXPECT_EQ(json_string_has_nul(s), row.nul);
    std::string decoded(json_string_decode(s, nullptr), '?');
    EXPECT_EQ(json_string_decode(s, decoded.data()), decoded.size());
    if (row.nul) {
      EXPECT_EQ(decoded, row.expected);
    } else {
      cJSON* item = cJSON_Parse(row.json);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(decoded, std::string(item->valuestring));
      cJSON_Delete(item);
    }
  }
}

}  // namespace
