// JSON to Ruby over cJSON's item tree. Strings that hold an escaped NUL,
// which cJSON's C strings end at, are read again from the text.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "engine/services/json_ruby.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool json_number_to_integer(double d, int64_t* out) {
  // -2^63 is exact as a double; 2^63 is the first value outside the range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  int64_t i = static_cast<int64_t>(d);
  if (static_cast<double>(i) != d) return false;
  if (out) *out = i;
  return true;
}

size_t json_find_strings(const char* text, JsonString* out, size_t capacity) {
  size_t count = 0;
  for (const char* p = text; *p; ++p) {
    if (*p != '"') continue;
    const char* begin = ++p;
    while (*p && *p != '"') {
      if (*p == '\\' && p[1]) ++p;
      ++p;
    }
    if (count < capacity) out[count] = {begin, static_cast<size_t>(p - begin)};
    ++count;
    if (!*p) break;
  }
  return count;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits after "\u" at `p`, or -1.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void put(char* out, size_t at, unsigned long byte) {
  if (out) out[at] = static_cast<char>(byte);
}

}  // namespace

bool json_string_has_nul(const JsonString& s) {
  const char* end = s.escaped + s.length;
  for (const char* p = s.escaped; p < end; ++p) {
    if (*p != '\\' || p + 1 >= end) continue;
    ++p;
    if (*p == 'u' && hex4(p + 1, end) == 0) return true;
  }
  return false;
}

size_t json_string_decode(const JsonString& s, char* out) {
  const char* p = s.escaped;
  const char* end = s.escaped + s.length;
  size_t n = 0;
  while (p < end) {
    if (*p != '\\' || p + 1 >= end) {
      put(out, n++, static_cast<unsigned char>(*p++));
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': put(out, n++, '\b'); continue;
      case 'f': put(out, n++, '\f'); continue;
      case 'n': put(out, n++, '\n'); continue;
      case 'r': put(out, n++, '\r'); continue;
      case 't': put(out, n++, '\t'); continue;
      case 'u': break;
      default: put(out, n++, static_cast<unsigned char>(e)); continue;  // '"', '\\', '/'
    }
    long first = hex4(p, end);
    if (first < 0) continue;  // not in a text cJSON accepted
    p += 4;
    unsigned long code = static_cast<unsigned long>(first);
    if (first >= 0xD800 && first <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const long second = hex4(p + 2, end);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        code = 0x10000 + ((static_cast<unsigned long>(first) & 0x3FF) << 10) + (static_cast<unsigned long>(second) & 0x3FF);
        p += 6;
      }
    }
    if (code < 0x80) {
      put(out, n++, code);
    } else if (code < 0x800) {
      put(out, n++, 0xC0 | (code >> 6));
      put(out, n++, 0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(out, n++, 0xE0 | (code >> 12));
      put(out, n++, 0x80 | ((code >> 6) & 0x3F));
      put(out, n++, 0x80 | (code & 0x3F));
    } else {
      put(out, n++, 0xF0 | (code >> 18));
      put(out, n++, 0x80 | ((code >> 12) & 0x3F));
      put(out, n++, 0x80 | ((code >> 6) & 0x3F));
      put(out, n++, 0x80 | (code & 0x3F));
    }
  }
  return n;
}

namespace {

// The strings of the parsed text, taken in the order the walk meets them;
// none when the text holds no escaped NUL.
struct StringWalk {
  const JsonString* strings;
  size_t count;
  size_t next;
};

const JsonString* take_string(StringWalk* walk) {
  if (!walk || walk->next >= walk->count) return nullptr;
  return &walk->strings[walk->next++];
}

// A string as cJSON holds it, or read again from the text when it holds
// an escaped NUL.
mrb_value string_value(mrb_state* mrb, const char* held, const JsonString* text) {
  if (text && json_string_has_nul(*text)) {
    mrb_value s = mrb_str_new(mrb, nullptr, json_string_decode(*text, nullptr));
    json_string_decode(*text, RSTRING_PTR(s));
    return s;
  }
  return held ? mrb_str_new_cstr(mrb, held) : mrb_str_new(mrb, "", 0);
}

// The value of `item`; *kept is false for an item that contributes nothing.
mrb_value convert(mrb_state* mrb, const cJSON* item, StringWalk* walk, bool* kept) {
  *kept = true;
  switch (item->type & 0xFF) {
    case cJSON_False: return mrb_false_value();
    case cJSON_True: return mrb_true_value();
    case cJSON_NULL: return mrb_nil_value();
    case cJSON_Number: {
      int64_t i = 0;
      if (json_number_to_integer(item->valuedouble, &i)) return mrb_int_value(mrb, static_cast<mrb_int>(i));
      return mrb_float_value(mrb, item->valuedouble);
    }
    case cJSON_String:
    case cJSON_Raw: return string_value(mrb, item->valuestring, take_string(walk));
    case cJSON_Array: {
      mrb_value v = mrb_ary_new(mrb);
      int ai = mrb_gc_arena_save(mrb);
      for (const cJSON* child = item->child; child; child = child->next) {
        bool child_kept = false;
        mrb_value c = convert(mrb, child, walk, &child_kept);
        if (child_kept) mrb_ary_push(mrb, v, c);
        mrb_gc_arena_restore(mrb, ai);
      }
      return v;
    }
    case cJSON_Object: {
      mrb_value v = mrb_hash_new(mrb);
      int ai = mrb_gc_arena_save(mrb);
      for (const cJSON* child = item->child; child; child = child->next) {
        // The key comes before the value in the text.
        const JsonString* key = take_string(walk);
        bool child_kept = false;
        mrb_value c = convert(mrb, child, walk, &child_kept);
        if (child_kept) mrb_hash_set(mrb, v, string_value(mrb, child->string ? child->string : "", key), c);
        mrb_gc_arena_restore(mrb, ai);
      }
      return v;
    }
    case cJSON_Invalid:
      std::puts("JSON: INVALID TYPE!");
      break;
    default:
      std::puts("JSON: UNKNOWN TYPE!");
      break;
  }
  *kept = false;
  return mrb_nil_value();
}

}  // namespace

mrb_value json_to_ruby(mrb_state* mrb, const mrb_value* parent, const cJSON* item) {
  bool kept = false;
  mrb_value v = convert(mrb, item, nullptr, &kept);
  if (!kept) return mrb_nil_value();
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

struct Conversion {
  const cJSON* root;
  StringWalk* walk;
};

mrb_value convert_body(mrb_state* mrb, void* ud) {
  auto* c = static_cast<Conversion*>(ud);
  bool kept = false;
  return convert(mrb, c->root, c->walk, &kept);
}

}  // namespace

mrb_value json_parse_to_ruby(mrb_state* mrb, const char* text, mrb_value* exception) {
  if (exception) *exception = mrb_nil_value();
  if (!text) return mrb_nil_value();
  cJSON* root = cJSON_ParseWithOpts(text, nullptr, 0);
  if (!root) return mrb_nil_value();
  // Only a text that holds the escape of a NUL has strings cJSON cuts short.
  // (Without memory for the list they stay cut, as cJSON holds them.)
  StringWalk walk{nullptr, 0, 0};
  JsonString* strings = nullptr;
  if (std::strstr(text, "\\u0000")) {
    const size_t count = json_find_strings(text, nullptr, 0);
    strings = static_cast<JsonString*>(std::malloc(count * sizeof(JsonString) + 1));
    if (strings) walk = {strings, json_find_strings(text, strings, count), 0};
  }
  Conversion conversion{root, strings ? &walk : nullptr};
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(mrb, convert_body, &conversion, &error);
  std::free(strings);
  cJSON_Delete(root);
  if (error) {
    if (exception) *exception = v;
    return mrb_nil_value();
  }
  return v;
}
