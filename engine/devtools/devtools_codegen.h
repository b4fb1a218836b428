// The compiler's view of a piece of Ruby for the developer tools: a listing of
// the bytecode a source compiles to, and the evaluation of a text holding only
// a literal (a Hash, an Array or a scalar) that the save-state loader reads
// back. The literal's syntax tree is checked node by node before anything is
// generated, so nothing but literals is ever run.
#pragma once
#include <mruby.h>

#include <cstddef>

struct mrb_ast_node;

// Room for the message of a failed evaluation: at most 2999 characters.
constexpr size_t DEVTOOLS_CODEGEN_MESSAGE_CAP = 3000;

// The parser's name of a node type ("NODE_CALL" for 26); "NODE_UNKNOWN" for
// a number outside the enumeration.
const char* devtools_node_name(int type);

// The results of devtools_check_hash_ast besides a refused node's type.
constexpr int DEVTOOLS_AST_OK = -1;
constexpr int DEVTOOLS_AST_TOO_DEEP = -2;
// Literals nested deeper than this are refused before code generation.
constexpr int DEVTOOLS_AST_MAX_DEPTH = 1000;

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

// Evaluates the literal in `source` (`length` bytes). True with its value in
// *out; false with the message of the RuntimeError to raise in `message`. The
// parser and its context are freed before either return. Never raises by
// itself (running the generated literal code cannot call a method but a
// negation's on a numeric literal).
bool devtools_eval_literal(mrb_state* mrb, const char* source, size_t length, mrb_value* out, char* message,
                           size_t cap);

// Defines FFI::Compiler#dump_codegen and the singleton methods
// QBK::Codegen.dump and QBK::Codegen.eval_hash. FFI and QBK must exist.
void devtools_register_codegen(mrb_state* mrb);
