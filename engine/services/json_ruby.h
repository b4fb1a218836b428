// JSON to Ruby: turns a cJSON item tree into Ruby values (Hashes with String
// keys, Arrays, Strings, Integers or Floats, true, false, nil). The GC arena
// is restored after every element, so deep or wide documents keep it small.
#pragma once
#include <mruby.h>

#include <cstdint>

struct cJSON;

// True when `d` is an integer inside the 64-bit range; stores it in *out.
// Values at or beyond 2^63 (and NaN, infinities) are not integers.
bool json_number_to_integer(double d, int64_t* out);

// Converts `item`; when `parent` is given (an Array or a Hash) the value is
// also pushed into it, or stored under the item's key. May raise (allocation).
mrb_value json_to_ruby(mrb_state* mrb, const mrb_value* parent, const cJSON* item);

// Parses a NUL-terminated text (anything after the first complete value is
// ignored) and converts it. nil for text that does not parse. Never raises:
// an exception raised while converting is stored in *exception (nil otherwise)
// after the item tree has been freed.
mrb_value json_parse_to_ruby(mrb_state* mrb, const char* text, mrb_value* exception);
