// XML reader: tokenizer loop, value gathering and callback dispatch.
#include "engine/services/xml_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/services/formats_file.h"

// Error texts are stored in the handler by pointer, not copied, so a caller can compare
// handler->error with these constants as well as print it.
const char* const XML_SAX_CANCELLED = "Cancelled";
const char* const XML_SAX_OUT_OF_MEMORY = "Out of memory";
const char* const XML_SAX_INCOMPLETE = "XML document is incomplete or malformed";
const char* const XML_SAX_COULDNT_LOAD = "Couldn't load file";

namespace {

// Returned by run for a positive token kind its switch has no case for.
constexpr const char* kUnexpectedResult = "Unexpected XML parse result";
// Values are reported with an i32 length.
constexpr size_t kMaxValue = INT32_MAX;

// Maps the kind of a gathered value to the callback that receives it; any other kind, 0 (nothing
// pending) included, gives null, so flush reports to no one and goes on.
XmlSaxCallback pending_callback(const XmlSaxHandler* h, int kind) {
  switch (kind) {
    case XML_TOK_CONTENT: return h->content;
    case XML_TOK_ATTR_VALUE: return h->attribute;
    case XML_TOK_PI_CONTENT: return h->processing_instruction;
  }
  return nullptr;
}

// Hands the gathered value to its callback. Returns false when cancelled.
bool flush(XmlSaxParser* p) {
  // With nothing gathered, text is left alone, so a name set by set_name survives until its value
  // is reported.
  if (p->pending == 0) return true;
  XmlSaxHandler* h = p->handler;
  // The name set_name left in text (an attribute name or PI target) moves to previous_name, and
  // text becomes the gathered value for the callback's duration.
  h->previous_name = h->text;
  h->previous_name_length = h->text_length;
  h->text = p->value;
  h->text_length = static_cast<int32_t>(p->value_length);
  XmlSaxCallback cb = pending_callback(h, p->pending);
  // A missing callback counts as going on. On a 0 result the reset below still runs, so the
  // handler is left cleared.
  bool go_on = !cb || cb(h) != 0;
  h->previous_name = nullptr;
  h->previous_name_length = 0;
  // The value buffer may move before the next report: never leave it exposed.
  h->text = nullptr;
  h->text_length = 0;
  // The value buffer is kept and reused by the next value; only its length resets.
  p->value_length = 0;
  p->pending = 0;
  return go_on;
}

// Appends one token's NUL-terminated bytes. Token data never holds an inner NUL, because the
// tokenizer rejects byte 0 and reference code 0.
bool append(XmlSaxParser* p, const char* bytes) {
  size_t n = std::strlen(bytes);
  // Keeps 8 spare bytes past the value. Capacity starts at 256, then doubles: at capacity 256 and
  // length 250, one more byte needs 259 > 256, so it grows to 512.
  if (p->value_length + n + 8 > p->value_capacity) {
    size_t cap = p->value_capacity < 128 ? 256 : p->value_capacity * 2;
    // Capped so that the length fits the handler's int32 text_length; a value that would pass the
    // cap is reported as out of memory.
    if (cap > kMaxValue) cap = kMaxValue;
    if (p->value_length + n + 8 > cap) return false;
    char* grown = static_cast<char*>(std::realloc(p->value, cap));
    if (!grown) return false;
    p->value = grown;
    p->value_capacity = cap;
  }
  std::memcpy(p->value + p->value_length, bytes, n);
  p->value_length += n;
  p->value[p->value_length] = '\0';
  return true;
}

// text points into the tokenizer's name stack, not into a copy.
void set_name(XmlSaxHandler* h, const char* name) {
  h->text = name;
  h->text_length = static_cast<int32_t>(std::strlen(name));
}

// Runs the tokenizer over the buffer; returns null on success or the error text.
const char* run(XmlSaxParser* p, const char* buffer, size_t length) {
  XmlSaxHandler* h = p->handler;
  XmlTokenizer* t = &p->tokenizer;
  // Bytes are fed one at a time and most yield no token. Positions are refreshed only when a token
  // comes, so callbacks see the byte that completed it.
  for (size_t i = 0; i < length; ++i) {
    int r = xml_tokenizer_feed(t, static_cast<unsigned char>(buffer[i]));
    if (r == XML_TOK_NONE) continue;
    if (r < 0) return xml_sax_error_text(r);
    h->line = t->line;
    h->byte_in_line = static_cast<uint32_t>(t->byte_in_line);
    h->total_bytes = static_cast<int32_t>(t->total_bytes);
    switch (r) {
      case XML_TOK_ELEMENT_START:
        // Any gathered value is flushed before each structural event, so it reaches its callback
        // before the next start, end, attribute or PI event.
        if (!flush(p)) return XML_SAX_CANCELLED;
        set_name(h, t->element_name);
        if (h->element_start && !h->element_start(h)) return XML_SAX_CANCELLED;
        break;
      case XML_TOK_CONTENT:
      case XML_TOK_ATTR_VALUE:
      case XML_TOK_PI_CONTENT:
        // Consecutive value bytes of one kind, including resolved references and CDATA, accumulate
        // here until the next flush.
        p->pending = r;
        if (!append(p, t->data)) return XML_SAX_OUT_OF_MEMORY;
        break;
      case XML_TOK_ELEMENT_END:
        if (!flush(p)) return XML_SAX_CANCELLED;
        if (h->element_end && !h->element_end(h)) return XML_SAX_CANCELLED;
        break;
      case XML_TOK_ATTR_START:
        if (!flush(p)) return XML_SAX_CANCELLED;
        set_name(h, t->attribute_name);
        break;
      case XML_TOK_PI_START:
        if (!flush(p)) return XML_SAX_CANCELLED;
        set_name(h, t->pi_target);
        break;
      case XML_TOK_ATTR_END:
      case XML_TOK_PI_END:
        if (!flush(p)) return XML_SAX_CANCELLED;
        break;
      default:
        return kUnexpectedResult;
    }
  }
  // Input ending before the root element closes is reported as incomplete. This includes an empty
  // or null buffer.
  if (t->state != XML_STATE_AFTER_ROOT) return XML_SAX_INCOMPLETE;
  return nullptr;
}

// end_document runs on every outcome once start_document has been tried, even when start_document
// cancelled. Its result is ignored.
int finish(XmlSaxHandler* h, const char* error) {
  h->status = error ? -1 : 1;
  h->error = error;
  if (h->end_document) h->end_document(h);
  return error ? 0 : 1;
}

}  // namespace

const char* xml_sax_error_text(int r) {
  switch (r) {
    case XML_ERR_SYNTAX: return "Syntax error (unexpected byte)";
    case XML_ERR_STACK: return "Stack overflow (too deeply nested tags or too long element/attribute name)";
    case XML_ERR_CLOSE_TAG: return "Close tag does not match open tag (<Tag> .. </OtherTag>)";
    case XML_ERR_REFERENCE: return "Invalid character or entity reference (&whatever;)";
    case XML_ERR_EOF: return "Unexpected EOF";
  }
  return "Unknown error";
}

int xml_sax_parse(const char* buffer, size_t length, XmlSaxHandler* handler) {
  // Without a handler there is nowhere to report, so it fails without touching any status.
  if (!handler) return 0;
  XmlSaxHandler* h = handler;
  // Fields are reset before start_document, so a reused handler starts from a fresh state.
  h->status = 0;
  h->error = nullptr;
  h->line = 0;
  h->byte_in_line = 0;
  h->total_bytes = 0;
  h->text = nullptr;
  h->text_length = 0;
  h->previous_name = nullptr;
  h->previous_name_length = 0;
  if (h->start_document && !h->start_document(h)) return finish(h, XML_SAX_CANCELLED);

  // Zeroed heap allocation, so value, capacity, length and pending all start empty. It also
  // carries the 8192-byte name stack.
  auto* p = static_cast<XmlSaxParser*>(std::calloc(1, sizeof(XmlSaxParser)));
  if (!p) return finish(h, XML_SAX_OUT_OF_MEMORY);
  p->handler = h;
  xml_tokenizer_init(&p->tokenizer, p->stack, XML_SAX_STACK_SIZE);
  // A null buffer is treated as empty, which run reports as incomplete.
  const char* error = run(p, buffer, buffer ? length : 0);
  // The value buffer and the name stack are freed before finish calls end_document. Pointers from
  // earlier callbacks must not be used there.
  std::free(p->value);
  std::free(p);
  return finish(h, error);
}

int xml_sax_parse_file(const char* path, XmlSaxHandler* handler) {
  if (!handler) return 0;
  size_t length = 0;
  char* text = formats_read_file(path, &length);
  // A load failure sets status and error directly, and neither start_document nor end_document is
  // called.
  if (!text) {
    handler->status = -1;
    handler->error = XML_SAX_COULDNT_LOAD;
    return 0;
  }
  int ok = xml_sax_parse(text, length, handler);
  formats_free_file(text);
  return ok;
}
