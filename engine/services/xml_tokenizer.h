// Streaming XML tokenizer: takes a document one byte at a time and answers
// with nothing, a token or an error, checking well-formedness as it goes.
// It allocates nothing: its memory is this record and a caller-supplied byte
// stack holding the open element names and the attribute name or
// processing-instruction target being read. Bytes pass through unvalidated
// (UTF-8 stays as it is). Used by the XML reader (xml_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Results of xml_tokenizer_feed.
enum : int {
  XML_TOK_NONE = 0,
  XML_TOK_ELEMENT_START = 1,  // the element name is complete
  XML_TOK_CONTENT = 2,        // text bytes in `data`
  XML_TOK_ELEMENT_END = 3,    // by an end tag or "/>"
  XML_TOK_ATTR_START = 4,     // the attribute name is complete
  XML_TOK_ATTR_VALUE = 5,     // attribute value bytes in `data`
  XML_TOK_ATTR_END = 6,
  XML_TOK_PI_START = 7,       // the target is complete
  XML_TOK_PI_CONTENT = 8,     // processing-instruction bytes in `data`
  XML_TOK_PI_END = 9,
  XML_ERR_SYNTAX = -1,        // an unexpected byte
  XML_ERR_STACK = -2,         // too deeply nested tags or too long a name
  XML_ERR_CLOSE_TAG = -3,     // an end tag that does not match the open element
  XML_ERR_REFERENCE = -4,     // an invalid character or entity reference
  XML_ERR_EOF = -5,           // the document ended early (xml_tokenizer_eof only)
};

// State after a complete root element (only blanks, comments and
// processing instructions may follow).
constexpr uint32_t XML_STATE_AFTER_ROOT = 42;

struct XmlTokenizer {
  char* element_name;    // innermost open element's name; the end-tag comparison cursor
  char data[8];          // the current token's bytes (NUL-terminated), or a reference's text
  char* attribute_name;  // attribute name on the stack
  char* pi_target;       // processing-instruction target on the stack
  uint64_t byte_in_line;
  uint64_t total_bytes;
  uint32_t line;
  uint32_t state;
  char* stack;
  uint32_t stack_size;
  uint32_t stack_length;  // index of the NUL that ends the top name
  uint32_t reference_length;
  uint32_t quote;
  uint32_t next_state;
  uint32_t ignore_byte;
  const char* keyword;
};

void xml_tokenizer_init(XmlTokenizer* t, char* stack, uint32_t stack_size);
int xml_tokenizer_feed(XmlTokenizer* t, unsigned char byte);
int xml_tokenizer_eof(const XmlTokenizer* t);
int xml_tokenizer_resolve_ref(XmlTokenizer* t, int token);
