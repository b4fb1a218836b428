// JSON to Ruby over cJSON's item tree.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "engine/services/json_ruby.h"

#include <cjson/cJSON.h>

#include <cstdio>

bool json_number_to_integer(double d, int64_t* out) {
  // -2^63 is exact as a double; 2^63 is the first value outside the range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  int64_t i = static_cast<int64_t>(d);
  if (static_cast<double>(i) != d) return false;
  if (out) *out = i;
  return true;
}

mrb_value json_to_ruby(mrb_state* mrb, const mrb_value* parent, const cJSON* item) {
  mrb_value v = mrb_nil_value();
  switch (item->type & 0xFF) {
    case cJSON_False:
      v = mrb_false_value();
      break;
    case cJSON_True:
      v = mrb_true_value();
      break;
    case cJSON_NULL:
      v = mrb_nil_value();
      break;
    case cJSON_Number: {
      int64_t i = 0;
      if (json_number_to_integer(item->valuedouble, &i))
        v = mrb_int_value(mrb, static_cast<mrb_int>(i));
      else
        v = mrb_float_value(mrb, item->valuedouble);
      break;
    }
    case cJSON_String:
    case cJSON_Raw:
      v = item->valuestring ? mrb_str_new_cstr(mrb, item->valuestring) : mrb_str_new(mrb, "", 0);
      break;
    case cJSON_Array: {
      v = mrb_ary_new(mrb);
      int ai = mrb_gc_arena_save(mrb);
      for (const cJSON* child = item->child; child; child = child->next) {
        json_to_ruby(mrb, &v, child);
        mrb_gc_arena_restore(mrb, ai);
      }
      break;
    }
    case cJSON_Object: {
      v = mrb_hash_new(mrb);
      int ai = mrb_gc_arena_save(mrb);
      for (const cJSON* child = item->child; child; child = child->next) {
        json_to_ruby(mrb, &v, child);
        mrb_gc_arena_restore(mrb, ai);
      }
      break;
    }
    case cJSON_Invalid:
      std::puts("JSON: INVALID TYPE!");
      return mrb_nil_value();
    default:
      std::puts("JSON: UNKNOWN TYPE!");
      return mrb_nil_value();
  }
  if (parent) {
    if (mrb_array_p(*parent)) {
      mrb_ary_push(mrb, *parent, v);
    } else if (mrb_hash_p(*parent)) {
      const char* key = item->string ? item->string : "";
      mrb_hash_set(mrb, *parent, mrb_str_new_cstr(mrb, key), v);
    }
  }
  return v;
}

namespace {

mrb_value convert_body(mrb_state* mrb, void* ud) {
  return json_to_ruby(mrb, nullptr, static_cast<const cJSON*>(ud));
}

}  // namespace

mrb_value json_parse_to_ruby(mrb_state* mrb, const char* text, mrb_value* exception) {
  if (exception) *exception = mrb_nil_value();
  if (!text) return mrb_nil_value();
  cJSON* root = cJSON_ParseWithOpts(text, nullptr, 0);
  if (!root) return mrb_nil_value();
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(mrb, convert_body, root, &error);
  cJSON_Delete(root);
  if (error) {
    if (exception) *exception = v;
    return mrb_nil_value();
  }
  return v;
}
