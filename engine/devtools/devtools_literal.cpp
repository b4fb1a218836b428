// Turning literal text into Ruby values without generating or running code.
//
// Two readers share the work. The direct reader walks the text itself in one
// pass and takes every form a save file holds or a person editing one
// plausibly writes (below); where it gives up it says where and why. The
// tree builder takes the parser's syntax tree, already checked to hold only
// literals, and makes the same values from its nodes; the evaluation hands
// the parser only short texts, since its list building walks every list to
// its end for each element it appends. Neither reader has a limit on how many
// strings or symbols a literal holds, and the direct reader is linear in the
// text's length.
//
// Values are made exactly as running the literal would make them: integers
// that do not fit raise RangeError "integer overflow", Floats are read
// correctly rounded by the C library's strtod (as the interpreter reads Float
// text) and boxed as the interpreter boxes them, Hash keys go through
// mrb_hash_set.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/devtools/devtools_codegen.h"

namespace {

using namespace devtools_node;

// The value of decimal Float text (digits, a point, an exponent; no sign,
// no underscores), correctly rounded.
double decimal_value(const char* text) { return std::strtod(text, nullptr); }

int node_type(const mrb_ast_node* node) { return devtools_node_type(node); }

void raise_overflow(mrb_state* mrb) { mrb_raise(mrb, E_RANGE_ERROR, "integer overflow"); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The digits of an integer literal in `base` (underscores skipped), negated
// when `neg`; false when the value does not fit. -2**63 fits only when
// negated and reached by the last addition, as the interpreter reads it.
bool read_integer(const char* p, const char* end, int base, bool neg, mrb_int* out) {
  mrb_int result = 0;
  if (p < end && *p == '+') ++p;
  for (; p < end; ++p) {
    if (*p == '_') continue;
    const int n = digit_value(*p);
    if (n >= base) return false;
    if (__builtin_mul_overflow(result, static_cast<mrb_int>(base), &result)) return false;
    const uint64_t sum = static_cast<uint64_t>(result) + static_cast<uint64_t>(n);
    if (neg && sum == static_cast<uint64_t>(MRB_INT_MAX) + 1) {
      // Only the last digit may bring it here.
      if (p + 1 != end) return false;
      *out = MRB_INT_MIN;
      return true;
    }
    if (sum > static_cast<uint64_t>(MRB_INT_MAX)) return false;
    result = static_cast<mrb_int>(sum);
  }
  *out = neg ? -result : result;
  return true;
}

// ---- the tree builder -------------------------------------------------------

mrb_value build(mrb_state* mrb, const mrb_ast_node* node);

mrb_value build_negated(mrb_state* mrb, const mrb_ast_node* operand) {
  if (!operand) return mrb_nil_value();
  switch (node_type(operand)) {
    case INT: {
      const char* digits = reinterpret_cast<const char*>(operand->cdr->car);
      const int base = static_cast<int>(reinterpret_cast<intptr_t>(operand->cdr->cdr->car));
      mrb_int value = 0;
      if (!read_integer(digits, digits + std::strlen(digits), base, true, &value)) raise_overflow(mrb);
      return mrb_int_value(mrb, value);
    }
    case FLOAT:
      return mrb_float_value(mrb, -decimal_value(reinterpret_cast<const char*>(operand->cdr)));
    default: {  // a negation of a negation (the check admits nothing else)
      mrb_value inner = build(mrb, operand);
      if (mrb_float_p(inner)) return mrb_float_value(mrb, -mrb_float(inner));
      const mrb_int i = mrb_integer(inner);
      if (i == MRB_INT_MIN) raise_overflow(mrb);
      return mrb_int_value(mrb, -i);
    }
  }
}

mrb_value build(mrb_state* mrb, const mrb_ast_node* node) {
  if (!node) return mrb_nil_value();
  switch (node_type(node)) {
    case SCOPE:  // (SCOPE locals . body)
      return node->cdr ? build(mrb, node->cdr->cdr) : mrb_nil_value();
    case BEGIN: {  // (BEGIN statement ...): the last statement's value
      const mrb_ast_node* last = nullptr;
      for (const mrb_ast_node* n = node->cdr; n; n = n->cdr) last = n;
      return last ? build(mrb, last->car) : mrb_nil_value();
    }
    case ARRAY: {
      mrb_value array = mrb_ary_new(mrb);
      const int ai = mrb_gc_arena_save(mrb);
      for (const mrb_ast_node* n = node->cdr; n; n = n->cdr) {
        mrb_ary_push(mrb, array, build(mrb, n->car));
        mrb_gc_arena_restore(mrb, ai);
      }
      return array;
    }
    case HASH: {
      mrb_value hash = mrb_hash_new(mrb);
      const int ai = mrb_gc_arena_save(mrb);
      for (const mrb_ast_node* n = node->cdr; n; n = n->cdr) {
        if (!n->car) continue;
        mrb_value key = build(mrb, n->car->car);
        mrb_value value = build(mrb, n->car->cdr);
        mrb_hash_set(mrb, hash, key, value);
        mrb_gc_arena_restore(mrb, ai);
      }
      return hash;
    }
    case INT: {  // (INT digits base)
      const char* digits = reinterpret_cast<const char*>(node->cdr->car);
      const int base = static_cast<int>(reinterpret_cast<intptr_t>(node->cdr->cdr->car));
      mrb_int value = 0;
      if (!read_integer(digits, digits + std::strlen(digits), base, false, &value)) raise_overflow(mrb);
      return mrb_int_value(mrb, value);
    }
    case FLOAT:  // (FLOAT . text)
      return mrb_float_value(mrb, decimal_value(reinterpret_cast<const char*>(node->cdr)));
    case NEGATE:  // (NEGATE . operand)
      return build_negated(mrb, node->cdr);
    case SYM:  // (SYM . symbol)
      return mrb_symbol_value(static_cast<mrb_sym>(reinterpret_cast<intptr_t>(node->cdr)));
    case STR:  // (STR bytes . length)
      return mrb_str_new(mrb, reinterpret_cast<const char*>(node->cdr->car),
                         static_cast<size_t>(reinterpret_cast<intptr_t>(node->cdr->cdr)));
    case TRUE_:
      return mrb_true_value();
    case FALSE_:
      return mrb_false_value();
    default:  // NIL; the check has refused every other node
      return mrb_nil_value();
  }
}

// ---- the direct reader ------------------------------------------------------
//
// It takes what a save file holds and what a person editing one plausibly
// writes, exactly as the parser reads it: line ends "\n" or "\r\n", blanks
// (space, tab, form feed, vertical tab), comments to the end of their line, a
// backslash that continues a line, trailing commas, the key forms "name:",
// "name?:", '"text":', "'text':" and "key => value", strings in either quote
// with their escapes (octal, "\x", "\u" and a backslash before punctuation),
// decimal, hexadecimal, binary and octal integers with a sign, Floats with
// exponents, Symbols plain or quoted. Where the parser lets a line break end a
// value (before a ',' or a key's "=>") the text is left to the parser, which
// refuses it.

// The symbols one reading has already interned, by name. The interpreter's
// symbol lookup walks a chain that falls back to a scan of the whole symbol
// table, so each lookup costs time in the number of symbols the game has
// interned so far; a save file repeats the same few keys thousands of times,
// and after hours of play each of them would pay that scan. Plain data only:
// interning may raise, and this lives on the reader's stack.
struct SymbolCache {
  static constexpr size_t k_slots = 256;
  static constexpr size_t k_name_cap = 40;
  struct Slot {
    mrb_sym sym;
    uint8_t length;  // 0: empty
    char name[k_name_cap];
  };
  Slot slots[k_slots];
};

struct Reader {
  mrb_state* mrb;
  const char* begin;
  const char* p;
  const char* end;
  bool gave_up;
  // An integer did not fit: RangeError once the whole text has been read (a
  // text that does not read is refused for that first, as the parser does).
  bool overflow;
  const char* stop;  // where the reader gave up, and why
  const char* why;
  bool too_deep;
  SymbolCache* symbols;
};

// The symbol named by `length` bytes at `name`, interned at most once per
// reading for names that fit a cache slot.
mrb_sym intern_cached(Reader& r, const char* name, size_t length) {
  if (length == 0 || length > SymbolCache::k_name_cap) return mrb_intern(r.mrb, name, length);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
  SymbolCache::Slot& slot = r.symbols->slots[h % SymbolCache::k_slots];
  if (slot.length == length && std::memcmp(slot.name, name, length) == 0) return slot.sym;
  const mrb_sym sym = mrb_intern(r.mrb, name, length);
  slot.sym = sym;
  slot.length = static_cast<uint8_t>(length);
  std::memcpy(slot.name, name, length);
  return sym;
}

mrb_sym intern_cached_str(Reader& r, mrb_value s) {
  return intern_cached(r, RSTRING_PTR(s), static_cast<size_t>(RSTRING_LEN(s)));
}

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr const char* k_no_code = "a name other than nil, true or false (a save file holds no code)";
constexpr const char* k_bare_cr = "a carriage return that ends no line";
constexpr const char* k_unclosed = "the text ends inside the literal";

// Gives up at `at` for the reason `why`; the first reason is kept.
mrb_value give_up_at(Reader& r, const char* at, const char* why) {
  if (!r.gave_up) {
    r.gave_up = true;
    r.stop = at;
    r.why = why;
  }
  return mrb_nil_value();
}

mrb_value give_up(Reader& r, const char* why) { return give_up_at(r, r.p, why); }

// The reason for stopping at the reader's place, where no value starts and
// no separator stands.
const char* unexpected(const Reader& r) {
  if (r.p >= r.end) return k_unclosed;
  if (*r.p == '\r') return k_bare_cr;
  return "unexpected text";
}

// The length of the line end at `p` ("\n" or "\r\n"), 0 when there is none.
size_t line_end_at(const Reader& r, const char* p) {
  if (p < r.end && *p == '\n') return 1;
  if (p + 1 < r.end && p[0] == '\r' && p[1] == '\n') return 2;
  return 0;
}

// Blanks within a line: spaces, tabs, form feeds, vertical tabs, a backslash
// that continues the line on the next, and a comment up to its line's end.
void skip_blanks(Reader& r) {
  while (r.p < r.end) {
    const char c = *r.p;
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      ++r.p;
    } else if (c == '\\' && line_end_at(r, r.p + 1) > 0) {
      r.p += 1 + line_end_at(r, r.p + 1);
    } else if (c == '#') {
      const void* nl = std::memchr(r.p, '\n', static_cast<size_t>(r.end - r.p));
      r.p = nl ? static_cast<const char*>(nl) : r.end;
    } else {
      return;
    }
  }
}

// Blanks and line ends: after an opening bracket, a comma, "=>" or a label,
// and around the whole literal.
void skip_space(Reader& r) {
  while (true) {
    skip_blanks(r);
    const size_t n = line_end_at(r, r.p);
    if (n == 0) return;
    r.p += n;
  }
}

// After a value inside a bracket: blanks, and line ends only before the
// closing bracket (the parser ends the value's statement at a line end).
void skip_after_value(Reader& r, char closer) {
  skip_blanks(r);
  if (line_end_at(r, r.p) > 0) {
    skip_space(r);
    if (r.p < r.end && *r.p != closer) give_up(r, "a line break between a value and the ',' after it");
  }
}

int hex_value(char c) {
  const int v = digit_value(c);
  return v < 16 ? v : -1;
}

// Appends code point `cp` as UTF-8; false for a surrogate or past U+10FFFF
// (which the parser refuses).
bool append_utf8(Reader& r, mrb_value s, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    return false;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else if (cp <= 0x10FFFF) {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  } else {
    return false;
  }
  mrb_str_cat(r.mrb, s, b, n);
  return true;
}

// After "\u": four hex digits, or "{...}" holding code points of one to six
// hex digits apart by blanks; appended to `s` as UTF-8. False for anything
// else.
bool read_unicode(Reader& r, mrb_value s) {
  if (r.p < r.end && *r.p == '{') {
    ++r.p;
    while (true) {
      while (r.p < r.end && (*r.p == ' ' || *r.p == '\t')) ++r.p;
      if (r.p >= r.end) return false;
      if (*r.p == '}') {
        ++r.p;
        return true;
      }
      uint32_t cp = 0;
      int digits = 0;
      for (; r.p < r.end && hex_value(*r.p) >= 0; ++r.p) {
        if (++digits > 6) return false;
        cp = cp * 16 + static_cast<uint32_t>(hex_value(*r.p));
      }
      if (digits == 0 || !append_utf8(r, s, cp)) return false;
    }
  }
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i, ++r.p) {
    if (r.p >= r.end || hex_value(*r.p) < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(hex_value(*r.p));
  }
  return append_utf8(r, s, cp);
}

// A double-quoted string's escape after the backslash and the character `e`
// (both consumed); appends what it stands for. False for one it does not
// take ("\M-", "\C-", "\c", a backslash before a letter or a byte it does
// not know).
bool read_escape(Reader& r, mrb_value s, char e) {
  char out;
  switch (e) {
    case 'n': out = '\n'; break;
    case 't': out = '\t'; break;
    case 'r': out = '\r'; break;
    case 'e': out = 0x1b; break;
    case 'a': out = 0x07; break;
    case 'b': out = 0x08; break;
    case 'f': out = 0x0c; break;
    case 'v': out = 0x0b; break;
    case 's': out = ' '; break;
    case '\n':  // the line goes on
      return true;
    case '\r':
      if (r.p >= r.end || *r.p != '\n') return false;
      ++r.p;
      return true;
    case 'x': {
      int v = r.p < r.end ? hex_value(*r.p) : -1;
      if (v < 0) return false;
      ++r.p;
      const int v2 = r.p < r.end ? hex_value(*r.p) : -1;
      if (v2 >= 0) {
        v = v * 16 + v2;
        ++r.p;
      }
      out = static_cast<char>(v);
      break;
    }
    case 'u':
      return read_unicode(r, s);
    default:
      if (e >= '0' && e <= '7') {  // up to three octal digits, the low byte kept
        int v = e - '0';
        for (int i = 0; i < 2 && r.p < r.end && *r.p >= '0' && *r.p <= '7'; ++i, ++r.p) v = v * 8 + (*r.p - '0');
        out = static_cast<char>(v & 0xFF);
      } else if (e >= 0x20 && e < 0x7f && !ident_char(e)) {  // punctuation stands for itself
        out = e;
      } else {
        return false;
      }
  }
  mrb_str_cat(r.mrb, s, &out, 1);
  return true;
}

// A quoted string from the opening quote; nil and gave_up for an escape,
// interpolation or byte it does not take.
mrb_value read_string(Reader& r) {
  const char* open = r.p;
  const char quote = *r.p++;
  mrb_value s = mrb_str_new(r.mrb, nullptr, 0);
  const char* run = r.p;
  while (true) {
    if (r.p >= r.end) return give_up_at(r, open, "a string that is not closed");
    const char c = *r.p;
    if (c == quote) break;
    if (c == '\0') return give_up(r, "a NUL byte");
    if (c == '\r') {
      // A line end "\r\n" inside a string is "\n", as the parser reads it.
      if (r.p + 1 >= r.end || r.p[1] != '\n') return give_up(r, k_bare_cr);
      mrb_str_cat(r.mrb, s, run, static_cast<size_t>(r.p - run));
      run = ++r.p;
      continue;
    }
    if (quote == '"' && c == '#' && r.p + 1 < r.end && (r.p[1] == '{' || r.p[1] == '$' || r.p[1] == '@')) {
      return give_up(r, "string interpolation (a save file holds no code)");
    }
    if (c != '\\') {
      ++r.p;
      continue;
    }
    mrb_str_cat(r.mrb, s, run, static_cast<size_t>(r.p - run));
    const char* escape = r.p;
    if (r.p + 1 >= r.end) return give_up_at(r, open, "a string that is not closed");
    const char e = r.p[1];
    r.p += 2;
    if (quote == '\'') {
      if (e == '\\' || e == '\'') {
        mrb_str_cat(r.mrb, s, &e, 1);
      } else {
        r.p -= 1;  // the backslash stays, the next character is read as usual
        mrb_str_cat(r.mrb, s, "\\", 1);
      }
    } else if (!read_escape(r, s, e)) {
      return give_up_at(r, escape, "an escape the reader does not take");
    }
    run = r.p;
  }
  mrb_str_cat(r.mrb, s, run, static_cast<size_t>(r.p - run));
  ++r.p;  // the closing quote
  return s;
}

constexpr const char* k_bad_number = "a number the reader does not take";

// After a number: a letter, digit, underscore or dot would make it another
// token (or an error) for the parser.
bool number_ends(const Reader& r) { return r.p >= r.end || !(ident_char(*r.p) || *r.p == '.'); }

// The Integer whose digits in `base` start at `digits` (underscores only
// between two digits); nil with the overflow noted when it does not fit.
mrb_value read_based(Reader& r, const char* start, const char* digits, int base, bool neg) {
  const char* p = digits;
  while (p < r.end) {
    if (digit_value(*p) < base) {
      ++p;
    } else if (*p == '_' && p > digits && digit_value(p[-1]) < base && p + 1 < r.end && digit_value(p[1]) < base) {
      ++p;
    } else {
      break;
    }
  }
  r.p = p;
  if (p == digits || !number_ends(r)) return give_up_at(r, start, k_bad_number);
  mrb_int value = 0;
  if (!read_integer(digits, p, base, neg, &value)) {
    r.overflow = true;
    return mrb_nil_value();
  }
  return mrb_int_value(r.mrb, value);
}

// An Integer or Float with an optional sign: decimal, "0x", "0b", "0o", "0d"
// or a leading zero (octal) for Integers.
mrb_value read_number(Reader& r) {
  const char* start = r.p;
  const bool neg = *r.p == '-';
  if (*r.p == '-' || *r.p == '+') ++r.p;
  if (r.p >= r.end || !digit(*r.p)) return give_up_at(r, start, k_bad_number);
  if (*r.p == '0' && r.p + 1 < r.end) {
    const char k = r.p[1];
    const int base = (k == 'x' || k == 'X') ? 16 : (k == 'b' || k == 'B') ? 2 : (k == 'o' || k == 'O') ? 8
                   : (k == 'd' || k == 'D') ? 10 : 0;
    if (base) return read_based(r, start, r.p + 2, base, neg);
    if (digit(k) || k == '_') return read_based(r, start, r.p, 8, neg);
  }
  const char* digits = r.p;
  while (r.p < r.end && (digit(*r.p) || (*r.p == '_' && r.p + 1 < r.end && digit(r.p[1]) && digit(r.p[-1])))) ++r.p;
  const char* int_end = r.p;
  bool is_float = false;
  if (r.p + 1 < r.end && *r.p == '.' && digit(r.p[1])) {
    is_float = true;
    ++r.p;
    while (r.p < r.end && digit(*r.p)) ++r.p;
  }
  if (r.p < r.end && (*r.p == 'e' || *r.p == 'E')) {
    const char* q = r.p + 1;
    if (q < r.end && (*q == '+' || *q == '-')) ++q;
    if (q >= r.end || !digit(*q)) return give_up_at(r, start, k_bad_number);
    while (q < r.end && digit(*q)) ++q;
    is_float = true;
    r.p = q;
  }
  if (!number_ends(r)) return give_up_at(r, start, k_bad_number);
  if (!is_float) {
    mrb_int value = 0;
    if (!read_integer(digits, int_end, 10, neg, &value)) {
      r.overflow = true;
      return mrb_nil_value();
    }
    return mrb_int_value(r.mrb, value);
  }
  char text[128];
  size_t n = 0;
  for (const char* q = digits; q < r.p; ++q) {
    if (*q == '_') continue;
    if (n + 1 >= sizeof text) return give_up_at(r, start, "a Float of more than 126 digits");
    text[n++] = *q;
  }
  text[n] = '\0';
  const double value = decimal_value(text);
  return mrb_float_value(r.mrb, neg ? -value : value);
}

// ":name", ":name?", ":name!", ':"text"' or ":'text'" from the colon.
mrb_value read_symbol(Reader& r) {
  const char* start = r.p;
  ++r.p;
  if (r.p < r.end && (*r.p == '"' || *r.p == '\'')) {
    mrb_value s = read_string(r);
    if (r.gave_up) return s;
    if (RSTRING_LEN(s) == 0) return give_up_at(r, start, "the empty Symbol");
    return mrb_symbol_value(intern_cached_str(r, s));
  }
  if (r.p >= r.end || !ident_start(*r.p)) return give_up_at(r, start, "a Symbol the reader does not take");
  while (r.p < r.end && ident_char(*r.p)) ++r.p;
  if (r.p < r.end && (*r.p == '?' || *r.p == '!') && (r.p + 1 >= r.end || r.p[1] != '=')) ++r.p;
  // ":a=>" is :a and "=>"; ":a=" and ":a?=" are left to the parser.
  const bool arrow = r.p + 1 < r.end && r.p[0] == '=' && r.p[1] == '>';
  if (r.p < r.end && (*r.p == '?' || *r.p == '!' || (*r.p == '=' && !arrow))) {
    return give_up_at(r, start, "a Symbol the reader does not take");
  }
  return mrb_symbol_value(intern_cached(r, start + 1, static_cast<size_t>(r.p - start - 1)));
}

mrb_value read_value(Reader& r, int depth);

mrb_value read_array(Reader& r, int depth) {
  ++r.p;
  mrb_value array = mrb_ary_new(r.mrb);
  const int ai = mrb_gc_arena_save(r.mrb);
  skip_space(r);
  while (true) {
    if (r.p >= r.end) return give_up(r, k_unclosed);
    if (*r.p == ']') break;
    mrb_value v = read_value(r, depth + 1);
    if (r.gave_up) return mrb_nil_value();
    mrb_ary_push(r.mrb, array, v);
    mrb_gc_arena_restore(r.mrb, ai);
    skip_after_value(r, ']');
    if (r.gave_up) return mrb_nil_value();
    if (r.p < r.end && *r.p == ',') {
      ++r.p;
      skip_space(r);
    } else if (r.p >= r.end || *r.p != ']') {
      return give_up(r, unexpected(r));
    }
  }
  ++r.p;
  return array;
}

// A key: "name:", "name?:", '"text":' or "'text':" (Symbols), else a value
// followed by "=>".
mrb_value read_key(Reader& r, int depth) {
  if (ident_start(*r.p)) {
    const char* start = r.p;
    const char* q = r.p;
    while (q < r.end && ident_char(*q)) ++q;
    if (q < r.end && (*q == '?' || *q == '!')) ++q;
    if (q < r.end && *q == ':' && (q + 1 >= r.end || q[1] != ':')) {
      r.p = q + 1;
      return mrb_symbol_value(intern_cached(r, start, static_cast<size_t>(q - start)));
    }
  }
  const char* start = r.p;
  mrb_value key = read_value(r, depth + 1);
  if (r.gave_up) return key;
  if (mrb_string_p(key) && r.p < r.end && *r.p == ':' && (r.p[-1] == '"' || r.p[-1] == '\'') &&
      (r.p + 1 >= r.end || r.p[1] != ':')) {
    if (RSTRING_LEN(key) == 0) return give_up_at(r, start, "the empty Symbol");
    ++r.p;
    return mrb_symbol_value(intern_cached_str(r, key));
  }
  skip_blanks(r);
  if (r.p + 1 >= r.end || r.p[0] != '=' || r.p[1] != '>') {
    return give_up(r, line_end_at(r, r.p) ? "a line break between a key and its \"=>\"" : "a key without \"=>\" or ':'");
  }
  r.p += 2;
  return key;
}

mrb_value read_hash(Reader& r, int depth) {
  ++r.p;
  mrb_value hash = mrb_hash_new(r.mrb);
  const int ai = mrb_gc_arena_save(r.mrb);
  skip_space(r);
  while (true) {
    if (r.p >= r.end) return give_up(r, k_unclosed);
    if (*r.p == '}') break;
    mrb_value key = read_key(r, depth);
    if (r.gave_up) return mrb_nil_value();
    skip_space(r);
    mrb_value value = read_value(r, depth + 1);
    if (r.gave_up) return mrb_nil_value();
    mrb_hash_set(r.mrb, hash, key, value);
    mrb_gc_arena_restore(r.mrb, ai);
    skip_after_value(r, '}');
    if (r.gave_up) return mrb_nil_value();
    if (r.p < r.end && *r.p == ',') {
      ++r.p;
      skip_space(r);
    } else if (r.p >= r.end || *r.p != '}') {
      return give_up(r, unexpected(r));
    }
  }
  ++r.p;
  return hash;
}

bool word_at(const Reader& r, const char* word) {
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(r.end - r.p) < n || std::memcmp(r.p, word, n) != 0) return false;
  return r.p + n >= r.end || !(ident_char(r.p[n]) || r.p[n] == '?' || r.p[n] == '!' || r.p[n] == ':');
}

mrb_value read_value(Reader& r, int depth) {
  if (depth > DEVTOOLS_AST_MAX_DEPTH) {
    r.too_deep = !r.gave_up;
    return give_up(r, "nested too deeply");
  }
  if (r.p >= r.end) return give_up(r, k_unclosed);
  const char c = *r.p;
  if (c == '[') return read_array(r, depth);
  if (c == '{') return read_hash(r, depth);
  if (c == '"' || c == '\'') return read_string(r);
  if (c == ':') return read_symbol(r);
  if (c == '-' || c == '+' || digit(c)) return read_number(r);
  if (word_at(r, "nil")) {
    r.p += 3;
    return mrb_nil_value();
  }
  if (word_at(r, "true")) {
    r.p += 4;
    return mrb_true_value();
  }
  if (word_at(r, "false")) {
    r.p += 5;
    return mrb_false_value();
  }
  if (ident_start(c) || c == '@' || c == '$' || c == '`') return give_up(r, k_no_code);
  return give_up(r, unexpected(r));
}

}  // namespace

mrb_value devtools_build_literal(mrb_state* mrb, const mrb_ast_node* tree) { return build(mrb, tree); }

bool devtools_read_literal(mrb_state* mrb, const char* text, size_t length, mrb_value* out,
                           DevtoolsLiteralStop* stop) {
  SymbolCache symbols;
  std::memset(&symbols, 0, sizeof symbols);
  Reader r{mrb, text, text, text + length, false, false, nullptr, nullptr, false, &symbols};
  *out = mrb_nil_value();
  skip_space(r);
  mrb_value value = mrb_nil_value();  // an empty text is nil
  if (r.p < r.end) {
    value = read_value(r, 0);
    if (!r.gave_up) {
      skip_space(r);
      if (r.p != r.end) give_up(r, r.p < r.end && *r.p == '\r' ? k_bare_cr : "more text after the literal");
    }
  }
  if (r.gave_up) {
    if (stop) {
      stop->line = 1;
      const char* line_start = text;
      for (const char* q = text; q < r.stop; ++q) {
        if (*q == '\n') {
          ++stop->line;
          line_start = q + 1;
        }
      }
      stop->column = static_cast<size_t>(r.stop - line_start) + 1;
      stop->why = r.why;
      stop->too_deep = r.too_deep;
    }
    return false;
  }
  if (r.overflow) raise_overflow(mrb);
  *out = value;
  return true;
}
