// Event-driven XML reader: runs the tokenizer (xml_tokenizer.h) over a whole
// buffer, gathers text, attribute values and processing-instruction content
// into whole values and calls the handler's callbacks with them. Each run of
// text between two tags reaches the content callback once, with references
// resolved and CDATA merged in. Knows nothing of Ruby; the tree builder
// (xml_tree.h) is one set of callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/services/xml_tokenizer.h"

struct XmlSaxHandler;

// Every callback but the end-document one returns 0 to stop the parse
// ("Cancelled"), anything else to go on.
using XmlSaxCallback = int (*)(XmlSaxHandler* handler);

struct XmlSaxHandler {
  int32_t status;      // 0 while running, 1 after success, -1 after an error
  const char* error;   // null, or a constant message
  uint32_t line;       // position of the last token reported
  uint32_t byte_in_line;
  int32_t total_bytes;
  const char* text;    // the name or value being reported (not NUL-terminated)
  int32_t text_length;
  const char* previous_name;  // the attribute name or PI target a value belongs to
  int32_t previous_name_length;
  void* user_data;
  XmlSaxCallback start_document;
  void (*end_document)(XmlSaxHandler* handler);
  XmlSaxCallback element_start;
  XmlSaxCallback content;
  XmlSaxCallback attribute;
  XmlSaxCallback element_end;
  XmlSaxCallback processing_instruction;
};

constexpr uint32_t XML_SAX_STACK_SIZE = 8192;

// One parse's private state, allocated zeroed and freed at its end.
struct XmlSaxParser {
  XmlSaxHandler* handler;
  char* value;             // grows geometrically
  size_t value_capacity;
  size_t value_length;
  int pending;             // token kind whose value is being gathered (2, 5, 8), or 0
  XmlTokenizer tokenizer;
  char stack[XML_SAX_STACK_SIZE];
};

// Error texts left in the handler.
extern const char* const XML_SAX_CANCELLED;
extern const char* const XML_SAX_OUT_OF_MEMORY;
extern const char* const XML_SAX_INCOMPLETE;
extern const char* const XML_SAX_COULDNT_LOAD;

// 1 on success, 0 on failure (the handler's status and error text tell why).
int xml_sax_parse(const char* buffer, size_t length, XmlSaxHandler* handler);
// Reads `path` from the virtual file system and parses it.
int xml_sax_parse_file(const char* path, XmlSaxHandler* handler);
// The error text for a negative tokenizer result.
const char* xml_sax_error_text(int tokenizer_result);
