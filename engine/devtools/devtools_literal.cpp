// Turning literal text into Ruby values without generating or running code.
//
// Two readers share the work. The direct reader walks the text itself in one
// pass and takes the plain forms that saved state is written in (Hashes,
// Arrays, decimal numbers, quoted strings, symbols, nil, true, false); it
// gives up on anything else without a word. The tree builder then takes the
// parser's syntax tree, already checked to hold only literals, and makes the
// same values from its nodes. Neither has a limit on how many strings or
// symbols a literal holds, and the direct reader is linear in the text's
// length (the parser's list building is not: it walks every list to its end
// for each element it appends).
//
// Values are made exactly as running the literal would make them: integers
// that do not fit raise RangeError "integer overflow", Floats are read with
// the interpreter's own float reader, Hash keys go through mrb_hash_set.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <cstdint>
#include <cstring>

#include "engine/devtools/devtools_codegen.h"

namespace {

using namespace devtools_node;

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
      return mrb_float_value(mrb, -mrb_float_read(reinterpret_cast<const char*>(operand->cdr), nullptr));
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
      return mrb_float_value(mrb, mrb_float_read(reinterpret_cast<const char*>(node->cdr), nullptr));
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
  const char* p;
  const char* end;
  bool gave_up;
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

mrb_value give_up(Reader& r) {
  r.gave_up = true;
  return mrb_nil_value();
}

void skip_blanks(Reader& r) {
  while (r.p < r.end && (*r.p == ' ' || *r.p == '\t')) ++r.p;
}

// Blanks and line breaks: after an opening bracket, a comma, "=>" or a label.
void skip_space(Reader& r) {
  while (r.p < r.end && (*r.p == ' ' || *r.p == '\t' || *r.p == '\n')) ++r.p;
}

// After a value inside a bracket: blanks, and line breaks only before the
// closing bracket.
void skip_after_value(Reader& r, char closer) {
  skip_blanks(r);
  if (r.p < r.end && *r.p == '\n') {
    skip_space(r);
    if (r.p >= r.end || *r.p != closer) r.gave_up = true;
  }
}

int hex_value(char c) {
  const int v = digit_value(c);
  return v < 16 ? v : -1;
}

// A quoted string from the opening quote; nil and gave_up for an escape,
// interpolation or byte it does not take.
mrb_value read_string(Reader& r) {
  const char quote = *r.p++;
  mrb_value s = mrb_str_new(r.mrb, nullptr, 0);
  const char* run = r.p;
  while (true) {
    if (r.p >= r.end) return give_up(r);
    const char c = *r.p;
    if (c == '\0' || c == '\r') return give_up(r);
    if (c == quote) break;
    if (quote == '"' && c == '#' && r.p + 1 < r.end && (r.p[1] == '{' || r.p[1] == '$' || r.p[1] == '@')) {
      return give_up(r);
    }
    if (c != '\\') {
      ++r.p;
      continue;
    }
    mrb_str_cat(r.mrb, s, run, static_cast<size_t>(r.p - run));
    if (r.p + 1 >= r.end) return give_up(r);
    const char e = r.p[1];
    r.p += 2;
    char out = 0;
    if (quote == '\'') {
      if (e == '\\' || e == '\'') {
        out = e;
      } else {
        r.p -= 1;  // the backslash stays, the next character is read as usual
        out = '\\';
      }
    } else {
      switch (e) {
        case '\\': case '"': case '#': out = e; break;
        case 'n': out = '\n'; break;
        case 't': out = '\t'; break;
        case 'r': out = '\r'; break;
        case 'e': out = 0x1b; break;
        case 'a': out = 0x07; break;
        case 'b': out = 0x08; break;
        case 'f': out = 0x0c; break;
        case 'v': out = 0x0b; break;
        case 's': out = ' '; break;
        case 'x': {
          int v = r.p < r.end ? hex_value(*r.p) : -1;
          if (v < 0) return give_up(r);
          ++r.p;
          const int v2 = r.p < r.end ? hex_value(*r.p) : -1;
          if (v2 >= 0) {
            v = v * 16 + v2;
            ++r.p;
          }
          out = static_cast<char>(v);
          break;
        }
        default:
          return give_up(r);
      }
    }
    mrb_str_cat(r.mrb, s, &out, 1);
    run = r.p;
  }
  mrb_str_cat(r.mrb, s, run, static_cast<size_t>(r.p - run));
  ++r.p;  // the closing quote
  return s;
}

// A decimal Integer or Float, with an optional leading minus.
mrb_value read_number(Reader& r) {
  const bool neg = *r.p == '-';
  if (neg) ++r.p;
  const char* digits = r.p;
  if (r.p >= r.end || !digit(*r.p)) return give_up(r);
  // A leading zero starts another base (or an octal literal) unless alone.
  if (*r.p == '0' && r.p + 1 < r.end && (ident_char(r.p[1]))) return give_up(r);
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
    if (q >= r.end || !digit(*q)) return give_up(r);
    while (q < r.end && digit(*q)) ++q;
    is_float = true;
    r.p = q;
  }
  if (r.p < r.end && (ident_char(*r.p) || *r.p == '.')) return give_up(r);
  if (!is_float) {
    mrb_int value = 0;
    if (!read_integer(digits, int_end, 10, neg, &value)) return give_up(r);
    return mrb_int_value(r.mrb, value);
  }
  char text[128];
  size_t n = 0;
  for (const char* q = digits; q < r.p; ++q) {
    if (*q == '_') continue;
    if (n + 1 >= sizeof text) return give_up(r);
    text[n++] = *q;
  }
  text[n] = '\0';
  const double value = mrb_float_read(text, nullptr);
  return mrb_float_value(r.mrb, neg ? -value : value);
}

// ":name" or ':"text"' from the colon.
mrb_value read_symbol(Reader& r) {
  ++r.p;
  if (r.p < r.end && (*r.p == '"' || *r.p == '\'')) {
    mrb_value s = read_string(r);
    if (r.gave_up || RSTRING_LEN(s) == 0) return give_up(r);
    return mrb_symbol_value(intern_cached_str(r, s));
  }
  const char* start = r.p;
  if (r.p >= r.end || !ident_start(*r.p)) return give_up(r);
  while (r.p < r.end && ident_char(*r.p)) ++r.p;
  if (r.p < r.end && (*r.p == '?' || *r.p == '!' || *r.p == '=')) return give_up(r);
  return mrb_symbol_value(intern_cached(r, start, static_cast<size_t>(r.p - start)));
}

mrb_value read_value(Reader& r, int depth);

mrb_value read_array(Reader& r, int depth) {
  ++r.p;
  mrb_value array = mrb_ary_new(r.mrb);
  const int ai = mrb_gc_arena_save(r.mrb);
  skip_space(r);
  while (true) {
    if (r.p >= r.end) return give_up(r);
    if (*r.p == ']') break;
    mrb_value v = read_value(r, depth + 1);
    if (r.gave_up) return mrb_nil_value();
    mrb_ary_push(r.mrb, array, v);
    mrb_gc_arena_restore(r.mrb, ai);
    skip_after_value(r, ']');
    if (r.gave_up || r.p >= r.end) return give_up(r);
    if (*r.p == ',') {
      ++r.p;
      skip_space(r);
    } else if (*r.p != ']') {
      return give_up(r);
    }
  }
  ++r.p;
  return array;
}

// A key: "name:" or '"text":' (Symbols), else a value followed by "=>".
mrb_value read_key(Reader& r, int depth) {
  if (ident_start(*r.p)) {
    const char* start = r.p;
    const char* q = r.p;
    while (q < r.end && ident_char(*q)) ++q;
    if (q < r.end && *q == ':' && (q + 1 >= r.end || q[1] != ':')) {
      r.p = q + 1;
      return mrb_symbol_value(intern_cached(r, start, static_cast<size_t>(q - start)));
    }
  }
  mrb_value key = read_value(r, depth + 1);
  if (r.gave_up) return key;
  if (mrb_string_p(key) && r.p < r.end && *r.p == ':' && r.p[-1] == '"' &&
      (r.p + 1 >= r.end || r.p[1] != ':')) {
    if (RSTRING_LEN(key) == 0) return give_up(r);
    ++r.p;
    return mrb_symbol_value(intern_cached_str(r, key));
  }
  skip_blanks(r);
  if (r.p + 1 >= r.end || r.p[0] != '=' || r.p[1] != '>') return give_up(r);
  r.p += 2;
  return key;
}

mrb_value read_hash(Reader& r, int depth) {
  ++r.p;
  mrb_value hash = mrb_hash_new(r.mrb);
  const int ai = mrb_gc_arena_save(r.mrb);
  skip_space(r);
  while (true) {
    if (r.p >= r.end) return give_up(r);
    if (*r.p == '}') break;
    mrb_value key = read_key(r, depth);
    if (r.gave_up) return mrb_nil_value();
    skip_space(r);
    if (r.p >= r.end) return give_up(r);
    mrb_value value = read_value(r, depth + 1);
    if (r.gave_up) return mrb_nil_value();
    mrb_hash_set(r.mrb, hash, key, value);
    mrb_gc_arena_restore(r.mrb, ai);
    skip_after_value(r, '}');
    if (r.gave_up || r.p >= r.end) return give_up(r);
    if (*r.p == ',') {
      ++r.p;
      skip_space(r);
    } else if (*r.p != '}') {
      return give_up(r);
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
  if (depth > DEVTOOLS_AST_MAX_DEPTH || r.p >= r.end) return give_up(r);
  const char c = *r.p;
  if (c == '[') return read_array(r, depth);
  if (c == '{') return read_hash(r, depth);
  if (c == '"' || c == '\'') return read_string(r);
  if (c == ':') return read_symbol(r);
  if (c == '-' || digit(c)) return read_number(r);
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
  return give_up(r);
}

}  // namespace

mrb_value devtools_build_literal(mrb_state* mrb, const mrb_ast_node* tree) { return build(mrb, tree); }

bool devtools_read_literal(mrb_state* mrb, const char* text, size_t length, mrb_value* out) {
  SymbolCache symbols;
  std::memset(&symbols, 0, sizeof symbols);
  Reader r{mrb, text, text + length, false, &symbols};
  *out = mrb_nil_value();
  skip_space(r);
  if (r.p >= r.end) return true;  // an empty text is nil
  mrb_value value = read_value(r, 0);
  if (r.gave_up) return false;
  skip_space(r);
  if (r.p != r.end) return false;
  *out = value;
  return true;
}
