// Ruby source checks for the developer tools and the script loader: a syntax
// check that reports the parser's messages as "line L:C: message" lines, and
// the `MRB` class (`MRB#eval`, `MRB#parse`) that the framework uses before it
// requires or reloads a file.
#pragma once
#include <mruby.h>

#include <cstddef>

struct mrb_parser_state;

// Room for the error text of one parse: at most 2999 characters plus the NUL.
constexpr size_t DEVTOOLS_PARSE_ERRORS_CAP = 3000;
// The answer of a clean syntax check.
constexpr const char* DEVTOOLS_SYNTAX_OK = "Syntax OK";

// Appends one "line %d:%d: %s\n" line (cut to 254 characters) for each error
// the parser recorded (at most ten) to `out`, which holds at most cap - 1
// characters. Returns the length written.
size_t devtools_format_parse_errors(const mrb_parser_state* p, char* out, size_t cap);

// Parses `source` without running it. Returns true when it is valid; otherwise
// false with the error lines in `out` (DEVTOOLS_PARSE_ERRORS_CAP bytes).
bool devtools_syntax_check(mrb_state* mrb, const char* source, size_t length, char* out, size_t cap,
                           size_t* out_length);

// Defines the class `MRB` with `eval` and `parse`.
void devtools_define_mrb(mrb_state* mrb);
