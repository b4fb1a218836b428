// Ruby bindings of the data formats: the FFI::Misc natives parse_xml_file,
// parse_xml, parse_json_file and parse_json, and the Zlib class.
#pragma once
#include <mruby.h>

struct RClass;

// Defines the four parse natives, in that order, as instance methods of the
// given class (FFI::Misc), and interns the symbols the XML tree builder sends.
void ffi_formats_define(mrb_state* mrb, RClass* misc);
// The interned `strip!` and `empty?` for the XML tree builder.
void ffi_formats_set_xml_symbols(mrb_sym strip_bang, mrb_sym empty_p);
// Defines the top-level class Zlib with compress, uncompress, deflate, inflate.
void zlib_register(mrb_state* mrb);
