// JSON to Ruby: turns a cJSON item tree into Ruby values (Hashes with String
// keys, Arrays, Strings, Integers or Floats, true, false, nil). The GC arena
// is restored after every element, so deep or wide documents keep it small.
#pragma once
#include <mruby.h>

#include <cstddef>
#include <cstdint>

struct cJSON;

// True when `d` is an integer inside the 64-bit range; stores it in *out.
// Values at or beyond 2^63 (and NaN, infinities) are not integers.
bool json_number_to_integer(double d, int64_t* out);

// Converts `item`; when `parent` is given (an Array or a Hash) the value is
// also pushed into it, or stored under the item's key. May raise (allocation).
// Strings are taken as cJSON holds them: up to their first NUL byte.
mrb_value json_to_ruby(mrb_state* mrb, const mrb_value* parent, const cJSON* item);

// cJSON keeps each string as a NUL-terminated C string, so one holding the
// escape \u0000 would end there. The parse below therefore reads such
// strings again from the text: every string of a JSON text, keys included,
// in the order they appear, which is the order of a walk of cJSON's tree
// (a member's key before its value).
struct JsonString {
  const char* escaped;  // the characters between the quotes, as written
  size_t length;
};

// The strings of `text` in order, up to its NUL, into `out` (room for
// `capacity`); returns how many there are (more than `capacity` when they
// did not all fit). Anything outside a string is passed over, so the text
// must be one cJSON accepted (a quote outside a string begins one).
size_t json_find_strings(const char* text, JsonString* out, size_t capacity);

// True when an escaped string holds the escape of a NUL byte (\u0000).
bool json_string_has_nul(const JsonString& s);

// Decodes an escaped string cJSON accepted (\n, \uXXXX, surrogate pairs
// as one UTF-8 character, ...) into `out`, NULs included, and returns its
// length in bytes; with `out` null it only measures.
size_t json_string_decode(const JsonString& s, char* out);

// Parses a NUL-terminated text (anything after the first complete value is
// ignored) and converts it; a string or key holding \u0000 keeps its NUL
// bytes and what follows them. nil for text that does not parse. Never raises:
// an exception raised while converting is stored in *exception (nil otherwise)
// after the item tree has been freed.
mrb_value json_parse_to_ruby(mrb_state* mrb, const char* text, mrb_value* exception);
