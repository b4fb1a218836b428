// The compiler's view of a piece of Ruby for the developer tools: a listing of
// the bytecode a source compiles to, and the evaluation of a text holding only
// a literal (a Hash, an Array or a scalar) that the save-state loader reads
// back. A literal is read straight from its text, or from the parser's syntax
// tree once that is checked node by node; no code is generated or run for it.
#pragma once
#include <mruby.h>

#include <cstddef>

struct mrb_ast_node;

// The syntax-tree node types the literal walks treat; their numbers are
// fixed by the parser's enumeration.
namespace devtools_node {
enum NodeType : int {
  SCOPE = 1,
  BEGIN = 14,
  ARRAY = 31,
  HASH = 33,
  INT = 47,
  FLOAT = 48,
  NEGATE = 49,
  SYM = 51,
  STR = 52,
  NIL = 79,
  TRUE_ = 80,
  FALSE_ = 81,
};
}  // namespace devtools_node

// A node's type (the parser keeps it in the node's first field).
int devtools_node_type(const mrb_ast_node* node);

// Room for the message of a failed evaluation: at most 2999 characters.
constexpr size_t DEVTOOLS_CODEGEN_MESSAGE_CAP = 3000;

// The parser's name of a node type ("NODE_CALL" for 26); "NODE_UNKNOWN" for
// a number outside the enumeration.
const char* devtools_node_name(int type);

// The results of devtools_check_hash_ast besides a refused node's type.
constexpr int DEVTOOLS_AST_OK = -1;
constexpr int DEVTOOLS_AST_TOO_DEEP = -2;
// Literals nested deeper than this (Arrays, Hashes and negations inside each
// other) are refused; the top-level value is at depth 0.
constexpr int DEVTOOLS_AST_MAX_DEPTH = 255;

// Walks a syntax tree from `node`. Returns DEVTOOLS_AST_OK when every node is
// a literal the evaluation admits, DEVTOOLS_AST_TOO_DEEP for a tree nested
// deeper than DEVTOOLS_AST_MAX_DEPTH, otherwise the type of the first node
// that is not admitted (a negation admits only an Integer or Float literal,
// or another such negation).
int devtools_check_hash_ast(const mrb_ast_node* node);

// Compiles `source` and prints the listing of its bytecode (and the syntax
// tree) on standard output without running it. Syntax errors and a failed
// code generation are reported by the compiler on standard error.
void devtools_dump_codegen(mrb_state* mrb, const char* source);

// Evaluates the literal in `source` (`length` bytes) without running code.
// True with its value in *out, or with an exception left pending in the
// interpreter (RangeError for an integer that does not fit); false with the
// message of the RuntimeError to raise in `message`. The parser and its
// context are freed before either return. Never raises by itself.
bool devtools_eval_literal(mrb_state* mrb, const char* source, size_t length, mrb_value* out, char* message,
                           size_t cap);

// Where and why the direct reader stopped: a line and a column (from 1, in
// bytes) and a short reason ("unexpected text", "string interpolation (a save
// file holds no code)", ...).
struct DevtoolsLiteralStop {
  size_t line;
  size_t column;
  const char* why;
  bool too_deep;  // nested deeper than DEVTOOLS_AST_MAX_DEPTH
};

// The direct reader: true with the value in *out when the whole text is one
// literal in the forms it takes (those of a save file and of a person editing
// one: Arrays, Hashes with every key form, numbers, quoted strings and
// symbols, nil, true, false, with any blanks, line ends and comments the
// parser allows between them), in time linear in its length, giving the value
// the parser's tree gives; false for anything else, with the place it stopped
// in *stop when given. Raises RangeError "integer overflow" for an integer
// that does not fit in a text it reads whole, and whatever making the values
// raises.
bool devtools_read_literal(mrb_state* mrb, const char* text, size_t length, mrb_value* out,
                           DevtoolsLiteralStop* stop = nullptr);

// The longest text given to the parser when the direct reader does not take
// it: the parser's list building grows with the square of a list's length,
// and a text of this size parses within some 20 ms however it is laid out (a
// list of 4,000 elements; twice the size takes four times as long). A longer
// text that the direct reader does not take is refused.
constexpr size_t DEVTOOLS_LITERAL_PARSE_CAP = 8192;

// Makes the value of a syntax tree that devtools_check_hash_ast accepted.
// Raises RangeError "integer overflow" for an integer that does not fit.
mrb_value devtools_build_literal(mrb_state* mrb, const mrb_ast_node* tree);

// Defines FFI::Compiler#dump_codegen and the singleton methods
// QBK::Codegen.dump and QBK::Codegen.eval_hash. FFI and QBK must exist.
void devtools_register_codegen(mrb_state* mrb);
