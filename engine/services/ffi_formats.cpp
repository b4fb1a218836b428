// FFI::Misc natives for XML and JSON: parse arguments, run the parser, and
// raise only here, after the parser has freed what it held.
#include <mruby.h>
#include <mruby/string.h>

#include "engine/services/ffi_formats.h"
#include "engine/services/ffi_support.h"

#include "engine/services/formats_file.h"
#include "engine/services/json_ruby.h"
#include "engine/services/xml_tree.h"

namespace {

// parse_xml(text, strip) -> root node or nil
mrb_value misc_parse_xml(mrb_state* mrb, mrb_value self) {
  mrb_value text;
  mrb_bool strip = FALSE;
  mrb_get_args(mrb, "Sb", &text, &strip);
  // A private reference to the bytes: the String's buffer stays put even if
  // Ruby code run by the builder changes the caller's String.
  mrb_value bytes = mrb_str_dup(mrb, text);
  mrb_value exception;
  mrb_value root = xml_tree_parse(mrb, RSTRING_PTR(bytes), static_cast<size_t>(RSTRING_LEN(bytes)),
                                  strip, &exception);
  if (!mrb_nil_p(exception)) mrb_exc_raise(mrb, exception);
  return root;
}

// parse_xml_file(path, strip) -> root node or nil
mrb_value misc_parse_xml_file(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_bool strip = FALSE;
  mrb_get_args(mrb, "zb", &path, &strip);
  size_t length = 0;
  char* text = formats_read_file(path, &length);
  if (!text) return mrb_nil_value();
  mrb_value exception;
  mrb_value root = xml_tree_parse(mrb, text, length, strip, &exception);
  formats_free_file(text);
  if (!mrb_nil_p(exception)) mrb_exc_raise(mrb, exception);
  return root;
}

// parse_json(text) -> value or nil
mrb_value misc_parse_json(mrb_state* mrb, mrb_value self) {
  const char* text = nullptr;
  mrb_get_args(mrb, "z", &text);
  mrb_value exception;
  mrb_value v = json_parse_to_ruby(mrb, text, &exception);
  if (!mrb_nil_p(exception)) mrb_exc_raise(mrb, exception);
  return v;
}

// parse_json_file(path) -> value or nil
mrb_value misc_parse_json_file(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  size_t length = 0;
  char* text = formats_read_file(path, &length);
  if (!text) return mrb_nil_value();
  mrb_value exception;
  mrb_value v = json_parse_to_ruby(mrb, text, &exception);
  formats_free_file(text);
  if (!mrb_nil_p(exception)) mrb_exc_raise(mrb, exception);
  return v;
}

const FfiNativeRow kMiscRows[] = {
    {"parse_xml_file", misc_parse_xml_file, MRB_ARGS_REQ(2)},
    {"parse_xml", misc_parse_xml, MRB_ARGS_REQ(2)},
    {"parse_json_file", misc_parse_json_file, MRB_ARGS_REQ(1)},
    {"parse_json", misc_parse_json, MRB_ARGS_REQ(1)},
};

}  // namespace

void ffi_formats_set_xml_symbols(mrb_sym strip_bang, mrb_sym empty_p) {
  xml_tree_set_symbols(strip_bang, empty_p);
}

void ffi_formats_define(mrb_state* mrb, RClass* misc) {
  ffi_formats_set_xml_symbols(mrb_intern_lit(mrb, "strip!"), mrb_intern_lit(mrb, "empty?"));
  ffi_define_rows(mrb, misc, kMiscRows);
}
