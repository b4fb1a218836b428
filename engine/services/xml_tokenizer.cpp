// Streaming XML tokenizer: one pre-processing step and one state transition
// per byte. State numbers are kept stable because callers (and tests) look
// at the after-root state.
#include "engine/services/xml_tokenizer.h"

#include <cstring>

namespace {

// States.
enum : uint32_t {
  // Several states return to t->next_state when they finish: comments, PIs and quoted DOCTYPE
  // strings. enter_keyword overwrites next_state, so the constructs that use keywords (DOCTYPE,
  // CDATA, the declaration) end in a fixed state instead.
  S_KEYWORD = 0,
  S_ATTR_NAME = 1,
  S_AFTER_ATTR_NAME = 2,
  S_BEFORE_ATTR_VALUE = 3,
  S_ATTR_VALUE = 4,
  S_ATTR_REF = 5,
  S_CDATA = 6,
  S_CDATA_BRACKET = 7,
  S_CDATA_BRACKETS = 8,
  S_AFTER_ROOT_BANG = 9,
  S_COMMENT_OPEN = 10,
  S_COMMENT = 11,
  S_COMMENT_DASH = 12,
  S_COMMENT_DASHES = 13,
  S_DOCTYPE = 14,
  S_DOCTYPE_QUOTED = 15,
  S_DOCTYPE_LT = 16,
  S_DOCTYPE_BANG = 17,
  S_DOCTYPE_DECL = 18,
  S_ELEMENT_NAME = 19,
  S_IN_TAG = 20,
  S_AFTER_ATTR_VALUE = 21,
  S_TAG_SLASH = 22,
  S_DECL_AFTER_ENCODING = 23,
  S_DECL_BEFORE_ENCODING_VALUE = 24,
  S_DECL_ENCODING_FIRST = 25,
  S_DECL_ENCODING = 26,
  S_END_TAG_START = 27,
  S_END_TAG_NAME = 28,
  S_AFTER_END_TAG_NAME = 29,
  S_DOCUMENT_START = 30,
  S_START_LT = 31,
  S_PROLOG_LT = 32,
  S_CONTENT_LT = 33,
  S_AFTER_ROOT_LT = 34,
  S_PROLOG_BANG = 35,
  S_CONTENT_BANG = 36,
  S_START_PI = 37,
  S_BEFORE_ROOT = 38,
  S_PROLOG = 39,
  S_CONTENT = 40,
  S_CONTENT_REF = 41,
  // The only state in which input may end; the reader and xml_tokenizer_eof both compare the state
  // with the header's after-root constant.
  S_AFTER_ROOT = 42,
  S_PI_TARGET_START = 43,
  S_PI_TARGET = 44,
  S_PI_CONTENT = 45,
  S_PI_QUESTION = 46,
  S_PI_TARGET_QUESTION = 47,
  S_DECL_AFTER_STANDALONE = 48,
  S_DECL_BEFORE_STANDALONE_VALUE = 49,
  S_DECL_STANDALONE_VALUE = 50,
  S_DECL_STANDALONE_QUOTE = 51,
  S_DECL_AFTER_VERSION_KW = 52,
  S_DECL_BEFORE_VERSION_VALUE = 53,
  S_DECL_VERSION_FIRST = 54,
  S_DECL_VERSION = 55,
  S_TARGET_X = 56,
  S_TARGET_XM = 57,
  S_TARGET_XML = 58,
  S_DECL = 59,
  S_DECL_AFTER_VERSION = 60,
  S_DECL_BEFORE_ATTR = 61,
  S_DECL_AFTER_ENCODING_VALUE = 62,
  S_DECL_BEFORE_STANDALONE = 63,
  S_DECL_AFTER_STANDALONE_VALUE = 64,
  S_DECL_QUESTION = 65,
};

// Only tab, LF and space count as blanks, since feed turns every CR into LF before any state sees
// it.
bool is_blank(unsigned b) { return b == '\t' || b == '\n' || b == ' '; }
bool is_letter(unsigned b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(unsigned b) { return b >= '0' && b <= '9'; }
// Any byte at or above 0x80 passes, so multi-byte UTF-8 names go through byte by byte without
// their encoding being checked.
bool is_name_start(unsigned b) { return is_letter(b) || b == '_' || b == ':' || b >= 0x80; }
bool is_name(unsigned b) { return is_name_start(b) || is_digit(b) || b == '-' || b == '.'; }
// Bytes allowed between '&' and ';'. Which names resolve is decided later, in
// xml_tokenizer_resolve_ref.
bool is_reference(unsigned b) { return is_letter(b) || is_digit(b) || b == '#'; }
bool is_quote(unsigned b) { return b == '"' || b == '\''; }

// Pushes a new one-byte name; null when the stack is full.
char* push_name(XmlTokenizer* t, unsigned b) {
  // Names sit in one buffer as NUL-separated strings, and stack[stack_length] is the NUL ending
  // the top name. A new name starts one past it: from empty, 'a' gives "\0a\0" with stack_length
  // 2.
  if (t->stack_length + 2 >= t->stack_size) return nullptr;
  char* name = t->stack + t->stack_length + 1;
  name[0] = static_cast<char>(b);
  name[1] = '\0';
  t->stack_length += 2;
  return name;
}

bool add_byte(XmlTokenizer* t, unsigned b) {
  // Extends the top name in place and moves its NUL one byte on: "\0a\0" plus 'b' becomes "\0ab\0"
  // with stack_length 3.
  if (t->stack_length + 1 >= t->stack_size) return false;
  t->stack[t->stack_length] = static_cast<char>(b);
  t->stack[t->stack_length + 1] = '\0';
  t->stack_length += 1;
  return true;
}

// Goes back to the NUL before the top name.
void pop_top(XmlTokenizer* t) {
  // Scans back from the top name's last byte to the NUL before it: "\0ab\0c\0" (length 5) drops to
  // 3, leaving "ab" on top.
  uint32_t i = t->stack_length;
  if (i == 0) return;
  --i;
  while (i > 0 && t->stack[i] != '\0') --i;
  t->stack_length = i;
}

void pop_element(XmlTokenizer* t) {
  pop_top(t);
  // No name is left, so element_name becomes the empty string at stack[0].
  if (t->stack_length == 0) {
    t->element_name = t->stack;
    return;
  }
  // Otherwise it finds where the new top name starts, so the next end tag is matched against the
  // parent element.
  uint32_t j = t->stack_length - 1;
  while (j > 0 && t->stack[j] != '\0') --j;
  t->element_name = t->stack + j + 1;
}

// The caller has already consumed the keyword's first byte. The rest must follow exactly, then the
// state becomes next.
void enter_keyword(XmlTokenizer* t, const char* keyword, uint32_t next) {
  t->keyword = keyword;
  t->next_state = next;
  t->state = S_KEYWORD;
}

// Token bytes travel in t->data as a NUL-terminated string. data1 carries one byte; data2 carries
// a held-back byte plus the current one.
int data1(XmlTokenizer* t, unsigned b, int token) {
  t->data[0] = static_cast<char>(b);
  t->data[1] = '\0';
  return token;
}

int data2(XmlTokenizer* t, char first, unsigned b, int token) {
  t->data[0] = first;
  t->data[1] = static_cast<char>(b);
  t->data[2] = '\0';
  return token;
}

// Pushes the element's first name byte; S_ELEMENT_NAME adds the rest. The start token comes only
// once the name ends.
int new_element(XmlTokenizer* t, unsigned b) {
  char* name = push_name(t, b);
  if (!name) return XML_ERR_STACK;
  t->element_name = name;
  t->state = S_ELEMENT_NAME;
  return XML_TOK_NONE;
}

// Same for a PI target. Only S_START_PI passes S_TARGET_X here, to watch for the declaration.
int new_pi_target(XmlTokenizer* t, unsigned b, uint32_t state) {
  char* name = push_name(t, b);
  if (!name) return XML_ERR_STACK;
  t->pi_target = name;
  t->state = state;
  return XML_TOK_NONE;
}

int add_or_overflow(XmlTokenizer* t, unsigned b) {
  return add_byte(t, b) ? XML_TOK_NONE : XML_ERR_STACK;
}

// An empty stack after the pop means the root itself just closed. Attribute names and PI targets
// are popped before an element can close.
int after_element_closed(XmlTokenizer* t) {
  t->state = t->stack_length == 0 ? S_AFTER_ROOT : S_CONTENT;
  return XML_TOK_ELEMENT_END;
}

// Leaving the PI target: "xml" in any letter case is reserved.
int leave_pi_target(XmlTokenizer* t, uint32_t state) {
  // Case-insensitive check by OR-ing 0x20, so "XmL" is rejected as well. Only the declaration path
  // at document start may use this target.
  const char* s = t->pi_target;
  if (std::strlen(s) == 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l')
    return XML_ERR_SYNTAX;
  t->state = state;
  return XML_TOK_PI_START;
}

// Resumes the context that opened the PI and pops its target. pi_target points back to the empty
// name at stack[0].
int end_pi(XmlTokenizer* t) {
  t->state = t->next_state;
  pop_top(t);
  t->pi_target = t->stack;
  return XML_TOK_PI_END;
}

// The reference name is gathered in t->data, at most 7 bytes, with data[7] taking the NUL.
// "&#0000065;", whose name has 8 bytes, is a reference error.
int store_reference_byte(XmlTokenizer* t, unsigned b) {
  if (t->reference_length >= 7) return XML_ERR_REFERENCE;
  t->data[t->reference_length++] = static_cast<char>(b);
  t->data[t->reference_length] = '\0';
  return XML_TOK_NONE;
}

int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

int feed_state(XmlTokenizer* t, unsigned b) {
  switch (t->state) {
    // Matches the keyword byte by byte; any mismatch is a syntax error.
    case S_KEYWORD:
      if (b != static_cast<unsigned char>(*t->keyword)) return XML_ERR_SYNTAX;
      if (*++t->keyword == '\0') t->state = t->next_state;
      return XML_TOK_NONE;

    // Only as the very first byte can 0xEF start the keyword's fixed byte sequence; after a
    // leading blank that path is gone.
    case S_DOCUMENT_START:
      if (is_blank(b)) { t->state = S_BEFORE_ROOT; return XML_TOK_NONE; }
      if (b == '<') { t->state = S_START_LT; return XML_TOK_NONE; }
      if (b == 0xEF) { enter_keyword(t, "\xBB\xBF", S_BEFORE_ROOT); return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_BEFORE_ROOT:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '<') { t->state = S_START_LT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // Reached only from the start or after leading blanks, so only the first markup can be the
    // declaration via S_START_PI. A later "<?xml " goes through S_PI_TARGET_START and
    // leave_pi_target rejects it.
    case S_START_LT:
      if (b == '?') { t->state = S_START_PI; return XML_TOK_NONE; }
      if (b == '!') { t->state = S_PROLOG_BANG; return XML_TOK_NONE; }
      if (is_name_start(b)) return new_element(t, b);
      return XML_ERR_SYNTAX;
    case S_PROLOG:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '<') { t->state = S_PROLOG_LT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_PROLOG_LT:
      if (b == '?') { t->state = S_PI_TARGET_START; t->next_state = S_PROLOG; return XML_TOK_NONE; }
      if (b == '!') { t->state = S_PROLOG_BANG; return XML_TOK_NONE; }
      if (is_name_start(b)) return new_element(t, b);
      return XML_ERR_SYNTAX;
    // In the prolog, only DOCTYPE (whose 'D' is read here) or a comment may follow "<!".
    case S_PROLOG_BANG:
      if (b == 'D') { enter_keyword(t, "OCTYPE", S_DOCTYPE); return XML_TOK_NONE; }
      if (b == '-') { t->state = S_COMMENT_OPEN; t->next_state = S_PROLOG; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;

    // The DOCTYPE body is skipped, not reported. Quoted strings are passed whole, so a '>' inside
    // them does not end it, and '[' and ']' are ordinary bytes.
    case S_DOCTYPE:
      if (is_quote(b)) { t->quote = b; t->state = S_DOCTYPE_QUOTED; t->next_state = S_DOCTYPE; }
      else if (b == '<') t->state = S_DOCTYPE_LT;
      else if (b == '>') t->state = S_PROLOG;
      return XML_TOK_NONE;
    case S_DOCTYPE_QUOTED:
      if (b == t->quote) t->state = t->next_state;
      return XML_TOK_NONE;
    // Inside the DOCTYPE, "<!--" opens a comment and any other "<!" a declaration skipped up to
    // its '>'. "<?" opens a PI that is reported like any other.
    case S_DOCTYPE_LT:
      if (b == '!') { t->state = S_DOCTYPE_BANG; return XML_TOK_NONE; }
      if (b == '?') { t->state = S_PI_TARGET_START; t->next_state = S_DOCTYPE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // Any byte but '-' (for example the 'E' of ELEMENT) starts a declaration and is itself
    // skipped.
    case S_DOCTYPE_BANG:
      if (b == '-') { t->state = S_COMMENT_OPEN; t->next_state = S_DOCTYPE; }
      else t->state = S_DOCTYPE_DECL;
      return XML_TOK_NONE;
    case S_DOCTYPE_DECL:
      if (is_quote(b)) { t->quote = b; t->state = S_DOCTYPE_QUOTED; t->next_state = S_DOCTYPE_DECL; }
      else if (b == '>') t->state = S_DOCTYPE;
      return XML_TOK_NONE;

    // After the root, only a comment may follow "<!"; next_state already holds S_AFTER_ROOT.
    case S_AFTER_ROOT_BANG:
      if (b == '-') { t->state = S_COMMENT_OPEN; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_COMMENT_OPEN:
      if (b == '-') { t->state = S_COMMENT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_COMMENT:
      if (b == '-') t->state = S_COMMENT_DASH;
      return XML_TOK_NONE;
    // Two dashes must be followed by '>', so "<!-- a--b -->" is a syntax error; a single '-'
    // returns to the comment body.
    case S_COMMENT_DASH:
      t->state = b == '-' ? S_COMMENT_DASHES : S_COMMENT;
      return XML_TOK_NONE;
    case S_COMMENT_DASHES:
      if (b == '>') { t->state = t->next_state; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;

    // This PI returns to the prolog when it ends. A lower-case 'x' is tracked through the
    // S_TARGET_ states in case the target is exactly "xml".
    case S_START_PI:
      t->next_state = S_PROLOG;
      if (b == 'x') return new_pi_target(t, b, S_TARGET_X);
      if (is_name_start(b)) return new_pi_target(t, b, S_PI_TARGET);
      return XML_ERR_SYNTAX;
    case S_TARGET_X:
    // A target of "x" or "xm" cannot be reserved, so it emits PI_START directly. Any other name
    // byte continues as an ordinary target, as in "<?xsl".
    case S_TARGET_XM: {
      unsigned expected = t->state == S_TARGET_X ? 'm' : 'l';
      if (b == expected) {
        t->state = t->state == S_TARGET_X ? S_TARGET_XM : S_TARGET_XML;
        return add_or_overflow(t, b);
      }
      if (is_name(b)) { t->state = S_PI_TARGET; return add_or_overflow(t, b); }
      if (is_blank(b)) { t->state = S_PI_CONTENT; return XML_TOK_PI_START; }
      if (b == '?') { t->state = S_PI_TARGET_QUESTION; return XML_TOK_PI_START; }
      return XML_ERR_SYNTAX;
    }
    // For exactly "xml" followed by a blank, the target is popped and the declaration is parsed
    // with no PI tokens. "<?xmlfoo" continues as an ordinary target, and "<?xml?>" is a syntax
    // error.
    case S_TARGET_XML:
      if (is_blank(b)) {
        pop_top(t);
        t->pi_target = t->stack;
        t->state = S_DECL;
        return XML_TOK_NONE;
      }
      if (is_name(b)) { t->state = S_PI_TARGET; return add_or_overflow(t, b); }
      return XML_ERR_SYNTAX;

    // The declaration takes version first, then an optional encoding, then an optional standalone,
    // in that order, each in matching quotes.
    case S_DECL:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == 'v') { enter_keyword(t, "ersion", S_DECL_AFTER_VERSION_KW); return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_AFTER_VERSION_KW:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '=') { t->state = S_DECL_BEFORE_VERSION_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_BEFORE_VERSION_VALUE:
      if (is_blank(b)) return XML_TOK_NONE;
      // The opening quote is kept in t->quote. The value must read "1." followed by digits, as in
      // 1.0 or 1.10.
      if (is_quote(b)) { t->quote = b; enter_keyword(t, "1.", S_DECL_VERSION_FIRST); return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_VERSION_FIRST:
      if (is_digit(b)) { t->state = S_DECL_VERSION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_VERSION:
      if (is_digit(b)) return XML_TOK_NONE;
      if (b == t->quote) { t->state = S_DECL_AFTER_VERSION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // A blank is required between the version's closing quote and the next attribute.
    case S_DECL_AFTER_VERSION:
      if (is_blank(b)) { t->state = S_DECL_BEFORE_ATTR; return XML_TOK_NONE; }
      if (b == '?') { t->state = S_DECL_QUESTION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_BEFORE_ATTR:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '?') { t->state = S_DECL_QUESTION; return XML_TOK_NONE; }
      if (b == 'e') { enter_keyword(t, "ncoding", S_DECL_AFTER_ENCODING); return XML_TOK_NONE; }
      if (b == 's') { enter_keyword(t, "tandalone", S_DECL_AFTER_STANDALONE); return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_AFTER_ENCODING:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '=') { t->state = S_DECL_BEFORE_ENCODING_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_BEFORE_ENCODING_VALUE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (is_quote(b)) { t->quote = b; t->state = S_DECL_ENCODING_FIRST; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // An encoding name starts with a letter, then letters, digits, '.', '_' or '-', as in UTF-8.
    // It is checked for form only and not stored.
    case S_DECL_ENCODING_FIRST:
      if (is_letter(b)) { t->state = S_DECL_ENCODING; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_ENCODING:
      if (is_letter(b) || is_digit(b) || b == '.' || b == '_' || b == '-') return XML_TOK_NONE;
      if (b == t->quote) { t->state = S_DECL_AFTER_ENCODING_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_AFTER_ENCODING_VALUE:
      if (is_blank(b)) { t->state = S_DECL_BEFORE_STANDALONE; return XML_TOK_NONE; }
      if (b == '?') { t->state = S_DECL_QUESTION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_BEFORE_STANDALONE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == 's') { enter_keyword(t, "tandalone", S_DECL_AFTER_STANDALONE); return XML_TOK_NONE; }
      if (b == '?') { t->state = S_DECL_QUESTION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_AFTER_STANDALONE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '=') { t->state = S_DECL_BEFORE_STANDALONE_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_BEFORE_STANDALONE_VALUE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (is_quote(b)) { t->quote = b; t->state = S_DECL_STANDALONE_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // Only "yes" or "no", then the same quote.
    case S_DECL_STANDALONE_VALUE:
      if (b == 'n') { enter_keyword(t, "o", S_DECL_STANDALONE_QUOTE); return XML_TOK_NONE; }
      if (b == 'y') { enter_keyword(t, "es", S_DECL_STANDALONE_QUOTE); return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_STANDALONE_QUOTE:
      if (b == t->quote) { t->state = S_DECL_AFTER_STANDALONE_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_DECL_AFTER_STANDALONE_VALUE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '?') { t->state = S_DECL_QUESTION; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    // The declaration ends at "?>" and leads into the prolog, which allows blanks, comments, PIs,
    // DOCTYPE and the root.
    case S_DECL_QUESTION:
      if (b == '>') { t->state = S_PROLOG; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;

    case S_PI_TARGET_START:
      if (is_name_start(b)) return new_pi_target(t, b, S_PI_TARGET);
      return XML_ERR_SYNTAX;
    // The blank or '?' that ends the target is not content; later blanks are. "<?t  a?>" gives the
    // content " a".
    case S_PI_TARGET:
      if (is_name(b)) return add_or_overflow(t, b);
      if (is_blank(b)) return leave_pi_target(t, S_PI_CONTENT);
      if (b == '?') return leave_pi_target(t, S_PI_TARGET_QUESTION);
      return XML_ERR_SYNTAX;
    // Each content byte is its own PI_CONTENT token, except '?', which is held back until the next
    // byte shows whether it ends the PI.
    case S_PI_CONTENT:
      if (b == '?') { t->state = S_PI_QUESTION; return XML_TOK_NONE; }
      return data1(t, b, XML_TOK_PI_CONTENT);
    case S_PI_QUESTION:
      if (b == '>') return end_pi(t);
      // A run of '?' before '>' ends the instruction at its last one.
      if (b == '?') return data1(t, '?', XML_TOK_PI_CONTENT);
      t->state = S_PI_CONTENT;
      return data2(t, '?', b, XML_TOK_PI_CONTENT);
    case S_PI_TARGET_QUESTION:
      if (b == '>') return end_pi(t);
      return XML_ERR_SYNTAX;

    // The start token comes on the byte after the name, once element_name is complete. "<a/>"
    // reports the start at '/' and the end at '>'.
    case S_ELEMENT_NAME:
      if (is_name(b)) return add_or_overflow(t, b);
      if (is_blank(b)) { t->state = S_IN_TAG; return XML_TOK_ELEMENT_START; }
      if (b == '/') { t->state = S_TAG_SLASH; return XML_TOK_ELEMENT_START; }
      if (b == '>') { t->state = S_CONTENT; return XML_TOK_ELEMENT_START; }
      return XML_ERR_SYNTAX;
    case S_IN_TAG:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '/') { t->state = S_TAG_SLASH; return XML_TOK_NONE; }
      if (b == '>') { t->state = S_CONTENT; return XML_TOK_NONE; }
      // The attribute name is pushed above the element name, so element_name stays valid while
      // attributes are read.
      if (is_name_start(b)) {
        char* name = push_name(t, b);
        if (!name) return XML_ERR_STACK;
        t->attribute_name = name;
        t->state = S_ATTR_NAME;
        return XML_TOK_NONE;
      }
      return XML_ERR_SYNTAX;
    case S_ATTR_NAME:
      if (is_name(b)) return add_or_overflow(t, b);
      // ATTR_START fires when the name ends; the value arrives later as ATTR_VALUE tokens.
      if (is_blank(b)) { t->state = S_AFTER_ATTR_NAME; return XML_TOK_ATTR_START; }
      if (b == '=') { t->state = S_BEFORE_ATTR_VALUE; return XML_TOK_ATTR_START; }
      return XML_ERR_SYNTAX;
    case S_AFTER_ATTR_NAME:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '=') { t->state = S_BEFORE_ATTR_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_BEFORE_ATTR_VALUE:
      if (is_blank(b)) return XML_TOK_NONE;
      if (is_quote(b)) { t->quote = b; t->state = S_ATTR_VALUE; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_ATTR_VALUE:
      // Only the opening quote character closes the value; the other quote is ordinary text.
      // Closing pops the attribute name.
      if (b == t->quote) {
        pop_top(t);
        t->state = S_AFTER_ATTR_VALUE;
        return XML_TOK_ATTR_END;
      }
      if (b == '&') { t->state = S_ATTR_REF; t->reference_length = 0; t->data[0] = '\0'; return XML_TOK_NONE; }
      if (b == '<') return XML_ERR_SYNTAX;
      // Tab and LF (CR has already become LF) turn into a space.
      if (b == '\t' || b == '\n') return data1(t, ' ', XML_TOK_ATTR_VALUE);
      return data1(t, b, XML_TOK_ATTR_VALUE);
    case S_ATTR_REF:
      // A resolved reference comes back as the same token kind, so the reader appends its UTF-8
      // bytes to the value.
      if (is_reference(b)) return store_reference_byte(t, b);
      if (b == ';') { t->state = S_ATTR_VALUE; return xml_tokenizer_resolve_ref(t, XML_TOK_ATTR_VALUE); }
      return XML_ERR_SYNTAX;
    case S_AFTER_ATTR_VALUE:
      if (is_blank(b)) { t->state = S_IN_TAG; return XML_TOK_NONE; }
      if (b == '/') { t->state = S_TAG_SLASH; return XML_TOK_NONE; }
      if (b == '>') { t->state = S_CONTENT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_TAG_SLASH:
      // Self-closing tag: pops the element name and reports its end.
      if (b == '>') {
        pop_element(t);
        return after_element_closed(t);
      }
      return XML_ERR_SYNTAX;

    // Every other byte, '>' included, is a one-byte CONTENT token; the reader joins them.
    case S_CONTENT:
      if (b == '&') { t->state = S_CONTENT_REF; t->reference_length = 0; t->data[0] = '\0'; return XML_TOK_NONE; }
      if (b == '<') { t->state = S_CONTENT_LT; return XML_TOK_NONE; }
      return data1(t, b, XML_TOK_CONTENT);
    case S_CONTENT_REF:
      if (is_reference(b)) return store_reference_byte(t, b);
      if (b == ';') { t->state = S_CONTENT; return xml_tokenizer_resolve_ref(t, XML_TOK_CONTENT); }
      return XML_ERR_SYNTAX;
    case S_CONTENT_LT:
      if (b == '?') { t->state = S_PI_TARGET_START; t->next_state = S_CONTENT; return XML_TOK_NONE; }
      if (b == '/') { t->state = S_END_TAG_START; return XML_TOK_NONE; }
      if (b == '!') { t->state = S_CONTENT_BANG; return XML_TOK_NONE; }
      if (is_name_start(b)) return new_element(t, b);
      return XML_ERR_SYNTAX;
    case S_CONTENT_BANG:
      // Inside content, "<![" must go on as "CDATA[" exactly. Its bytes become CONTENT tokens,
      // merged with the surrounding text by the reader.
      if (b == '[') { enter_keyword(t, "CDATA[", S_CDATA); return XML_TOK_NONE; }
      if (b == '-') { t->state = S_COMMENT_OPEN; t->next_state = S_CONTENT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_CDATA:
      // ']' is held back until it is known not to start "]]>".
      if (b == ']') { t->state = S_CDATA_BRACKET; return XML_TOK_NONE; }
      return data1(t, b, XML_TOK_CONTENT);
    case S_CDATA_BRACKET:
      if (b == ']') { t->state = S_CDATA_BRACKETS; return XML_TOK_NONE; }
      t->state = S_CDATA;
      return data2(t, ']', b, XML_TOK_CONTENT);
    // A run of ']' ends at its last two: "]]]>" emits one ']' and then closes. "]]x" is emitted as
    // three bytes, and the CDATA goes on.
    case S_CDATA_BRACKETS:
      if (b == '>') { t->state = S_CONTENT; return XML_TOK_NONE; }
      if (b == ']') return data1(t, ']', XML_TOK_CONTENT);
      t->state = S_CDATA;
      t->data[0] = ']';
      t->data[1] = ']';
      t->data[2] = static_cast<char>(b);
      t->data[3] = '\0';
      return XML_TOK_CONTENT;

    // element_name advances along the open name as end-tag bytes match; pop_element resets it
    // afterwards. "<ab></a>" fails at '>' because "b" remains.
    case S_END_TAG_START:
      if (!is_name_start(b)) return XML_ERR_SYNTAX;
      if (static_cast<unsigned char>(*t->element_name) != b) return XML_ERR_CLOSE_TAG;
      ++t->element_name;
      t->state = S_END_TAG_NAME;
      return XML_TOK_NONE;
    case S_END_TAG_NAME:
      if (is_name(b)) {
        if (static_cast<unsigned char>(*t->element_name) != b) return XML_ERR_CLOSE_TAG;
        ++t->element_name;
        return XML_TOK_NONE;
      }
      // A blank after the name reports the end at once. The '>' that follows, in
      // S_AFTER_END_TAG_NAME, then emits nothing.
      if (is_blank(b) || b == '>') {
        if (*t->element_name != '\0') return XML_ERR_CLOSE_TAG;
        pop_element(t);
        if (b == '>') return after_element_closed(t);
        t->state = S_AFTER_END_TAG_NAME;
        return XML_TOK_ELEMENT_END;
      }
      return XML_ERR_SYNTAX;
    case S_AFTER_END_TAG_NAME:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '>') {
        t->state = t->stack_length == 0 ? S_AFTER_ROOT : S_CONTENT;
        return XML_TOK_NONE;
      }
      return XML_ERR_SYNTAX;

    // After the root only blanks, comments and PIs may follow; text or a second element is a
    // syntax error.
    case S_AFTER_ROOT:
      if (is_blank(b)) return XML_TOK_NONE;
      if (b == '<') { t->state = S_AFTER_ROOT_LT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
    case S_AFTER_ROOT_LT:
      if (b == '?') { t->state = S_PI_TARGET_START; t->next_state = S_AFTER_ROOT; return XML_TOK_NONE; }
      if (b == '!') { t->state = S_AFTER_ROOT_BANG; t->next_state = S_AFTER_ROOT; return XML_TOK_NONE; }
      return XML_ERR_SYNTAX;
  }
  // Any state value not handled above.
  return XML_ERR_SYNTAX;
}

}  // namespace

// Zeroes every field, counts lines from 1 and points all three names at the empty name at
// stack[0]. The stack belongs to the caller and is only pointed to.
void xml_tokenizer_init(XmlTokenizer* t, char* stack, uint32_t stack_size) {
  std::memset(t, 0, sizeof *t);
  t->line = 1;
  t->stack = stack;
  t->stack_size = stack_size;
  if (stack && stack_size > 0) stack[0] = '\0';
  t->element_name = stack;
  t->attribute_name = stack;
  t->pi_target = stack;
  t->state = S_DOCUMENT_START;
}

int xml_tokenizer_feed(XmlTokenizer* t, unsigned char byte) {
  unsigned b = byte;
  // Byte 0 is rejected before it is counted, which also keeps NULs out of all token data.
  if (b == 0) return XML_ERR_SYNTAX;
  ++t->total_bytes;
  // After a CR, an LF that directly follows is swallowed, though still counted in total_bytes, so
  // CR LF is one line break.
  if (t->ignore_byte != 0 && b == t->ignore_byte) {
    t->ignore_byte = 0;
    return XML_TOK_NONE;
  }
  t->ignore_byte = b == '\r' ? '\n' : 0;
  if (b == '\r' || b == '\n') {
    ++t->line;
    t->byte_in_line = 1;
    b = '\n';
  } else {
    ++t->byte_in_line;
  }
  return feed_state(t, b);
}

// Input may end only once the root has closed.
int xml_tokenizer_eof(const XmlTokenizer* t) {
  return t->state == XML_STATE_AFTER_ROOT ? XML_TOK_NONE : XML_ERR_EOF;
}

// Resolves the name gathered in t->data and writes its UTF-8 bytes back over it. It returns token
// so the caller reports them as content or attribute value.
int xml_tokenizer_resolve_ref(XmlTokenizer* t, int token) {
  const char* r = t->data;
  uint32_t code = 0;
  // Decimal, or hex after a lower-case 'x' only. No digits or any bad digit ("#X41", "#x", "#1a")
  // gives code 0.
  if (r[0] == '#') {
    const char* p = r + 1;
    bool hex = *p == 'x';
    if (hex) ++p;
    uint32_t value = 0;
    bool any = false, bad = false;
    for (; *p; ++p) {
      int d = hex ? hex_value(static_cast<unsigned char>(*p))
                  : (is_digit(static_cast<unsigned char>(*p)) ? *p - '0' : -1);
      if (d < 0) { bad = true; break; }
      value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
      any = true;
    }
    code = (any && !bad) ? value : 0;
  } else if (std::strcmp(r, "lt") == 0) {
    code = '<';
  } else if (std::strcmp(r, "gt") == 0) {
    code = '>';
  } else if (std::strcmp(r, "amp") == 0) {
    code = '&';
  } else if (std::strcmp(r, "apos") == 0) {
    code = '\'';
  } else if (std::strcmp(r, "quot") == 0) {
    code = '"';
  }
  // Code 0, values past 0x10FFFF, 0xFFFE, 0xFFFF and surrogates are all rejected.
  if (code == 0 || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return XML_ERR_REFERENCE;
  char* d = t->data;
  // UTF-8 in 1 to 4 bytes: "#xE9" gives 0xC3 0xA9, and "#60" gives '<'.
  if (code < 0x80) {
    d[0] = static_cast<char>(code);
    d[1] = '\0';
  } else if (code < 0x800) {
    d[0] = static_cast<char>(0xC0 | (code >> 6));
    d[1] = static_cast<char>(0x80 | (code & 0x3F));
    d[2] = '\0';
  } else if (code < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (code >> 12));
    d[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (code & 0x3F));
    d[3] = '\0';
  } else {
    d[0] = static_cast<char>(0xF0 | (code >> 18));
    d[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    d[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    d[3] = static_cast<char>(0x80 | (code & 0x3F));
    d[4] = '\0';
  }
  return token;
}
