// Fuzzes the XML tokenizer (small stack, so overflows are reached), the
// reader and the Ruby tree builder; the reader and the tree must agree.
#include <mruby.h>

#include <cstdint>
#include <cstdlib>

#include "engine/services/xml_reader.h"
#include "engine/services/xml_tokenizer.h"
#include "engine/services/xml_tree.h"

namespace {

mrb_state* interpreter() {
  static mrb_state* mrb = mrb_open();
  return mrb;
}

// Every SAX callback shares this one counter through user_data, so events counts all element,
// content, attribute, end and processing-instruction events together.
int count(XmlSaxHandler* h) {
  ++*static_cast<long*>(h->user_data);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A 64-byte stack makes deep nesting overflow the tokenizer within a few bytes; a negative
  // result ends the feed, and any result above 9 is treated as a crash.
  char stack[64];
  XmlTokenizer t;
  xml_tokenizer_init(&t, stack, sizeof stack);
  for (size_t i = 0; i < size; ++i) {
    int r = xml_tokenizer_feed(&t, data[i]);
    if (r < 0) break;
    if (r > 9) abort();
  }
  xml_tokenizer_eof(&t);

  long events = 0;
  XmlSaxHandler h{};
  h.user_data = &events;
  h.element_start = count;
  h.content = count;
  h.attribute = count;
  h.element_end = count;
  h.processing_instruction = count;
  int ok = xml_sax_parse(reinterpret_cast<const char*>(data), size, &h);

  mrb_state* mrb = interpreter();
  int ai = mrb_gc_arena_save(mrb);
  mrb_value exception;
  // The flag alternates with the input's length parity so both settings are fuzzed; the tree must
  // be built exactly when the SAX parse succeeded.
  mrb_value root = xml_tree_parse(mrb, reinterpret_cast<const char*>(data), size, size % 2 == 0, &exception);
  if (!mrb_nil_p(exception)) abort();
  if (ok != !mrb_nil_p(root)) abort();
  mrb_gc_arena_restore(mrb, ai);
  return 0;
}
