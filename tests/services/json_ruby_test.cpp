// JSON to Ruby below the natives: the integer test of numbers and items that
// a parse never makes (raw text, invalid and unknown types).
#include <mruby.h>
#include <mruby/variable.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
