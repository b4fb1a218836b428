// Fuzzes JSON to Ruby (cJSON's parser and the conversion).
#include <mruby.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/services/json_ruby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mrb_state* mrb = mrb_open();
  std::string text(reinterpret_cast<const char*>(data), size);
  // One interpreter serves every input; restoring the GC arena afterwards unroots what this parse
  // made, so objects from earlier inputs do not pile up across the run.
  int ai = mrb_gc_arena_save(mrb);
  mrb_value exception;
  json_parse_to_ruby(mrb, text.c_str(), &exception);
  if (!mrb_nil_p(exception)) abort();
  mrb_gc_arena_restore(mrb, ai);
  return 0;
}
