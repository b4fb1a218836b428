/*
 * Compiles Ruby text for the developer tools: devtools_dump_codegen prints the bytecode a source
 * compiles to, and devtools_eval_literal turns a literal's text into a value without running it.
 * The evaluation tries the direct reader first. Only when the reader refuses the text and the text
 * is within DEVTOOLS_LITERAL_PARSE_CAP does it parse the text, walk the tree with check to admit
 * only literal nodes, and build the value from that tree. Reading and building both run under
 * run_protected, so a raised error stays pending in mrb->exc and the parser and context are still
 * freed.
 */
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/proc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/devtools/devtools_codegen.h"

// Exported by the library but not declared in its headers.
extern "C" void mrb_codedump_all(mrb_state* mrb, struct RProc* proc);

namespace {

// The parser's node types, in the order of its enumeration (NODE_METHOD = 0).
constexpr const char* k_node_names[] = {
    "NODE_METHOD",    "NODE_SCOPE",     "NODE_BLOCK",      "NODE_IF",          "NODE_CASE",
    "NODE_WHEN",      "NODE_WHILE",     "NODE_UNTIL",      "NODE_ITER",        "NODE_FOR",
    "NODE_BREAK",     "NODE_NEXT",      "NODE_REDO",       "NODE_RETRY",       "NODE_BEGIN",
    "NODE_RESCUE",    "NODE_ENSURE",    "NODE_AND",        "NODE_OR",          "NODE_NOT",
    "NODE_MASGN",     "NODE_ASGN",      "NODE_CDECL",      "NODE_CVASGN",      "NODE_CVDECL",
    "NODE_OP_ASGN",   "NODE_CALL",      "NODE_SCALL",      "NODE_FCALL",       "NODE_SUPER",
    "NODE_ZSUPER",    "NODE_ARRAY",     "NODE_ZARRAY",     "NODE_HASH",        "NODE_KW_HASH",
    "NODE_RETURN",    "NODE_YIELD",     "NODE_LVAR",       "NODE_DVAR",        "NODE_GVAR",
    "NODE_IVAR",      "NODE_CONST",     "NODE_CVAR",       "NODE_NVAR",        "NODE_NTH_REF",
    "NODE_BACK_REF",  "NODE_MATCH",     "NODE_INT",        "NODE_FLOAT",       "NODE_NEGATE",
    "NODE_LAMBDA",    "NODE_SYM",       "NODE_STR",        "NODE_DSTR",        "NODE_XSTR",
    "NODE_DXSTR",     "NODE_REGX",      "NODE_DREGX",      "NODE_DREGX_ONCE",  "NODE_ARG",
    "NODE_ARGS_TAIL", "NODE_KW_ARG",    "NODE_KW_REST_ARGS", "NODE_SPLAT",     "NODE_TO_ARY",
    "NODE_SVALUE",    "NODE_BLOCK_ARG", "NODE_DEF",        "NODE_SDEF",        "NODE_ALIAS",
    "NODE_UNDEF",     "NODE_CLASS",     "NODE_MODULE",     "NODE_SCLASS",      "NODE_COLON2",
    "NODE_COLON3",    "NODE_DOT2",      "NODE_DOT3",       "NODE_SELF",        "NODE_NIL",
    "NODE_TRUE",      "NODE_FALSE",     "NODE_DEFINED",    "NODE_POSTEXE",     "NODE_DSYM",
    "NODE_HEREDOC",   "NODE_LITERAL_DELIM", "NODE_WORDS",  "NODE_SYMBOLS",     "NODE_LAST",
};
// Counts the table's entries: 18 rows of 5, which is 90. devtools_node_name uses this count to
// bound its lookups.
constexpr int k_node_count = static_cast<int>(sizeof k_node_names / sizeof k_node_names[0]);

using namespace devtools_node;
// Ties the table to the parser's enumeration. An entry added or dropped would shift every name
// after it and misname each refused node.
static_assert(k_node_count == 90);  // NODE_METHOD (0) .. NODE_LAST (89)

int node_type(const mrb_ast_node* node) { return devtools_node_type(node); }

// A negation is admitted only around a numeric literal or another such
// negation: DEVTOOLS_AST_OK, DEVTOOLS_AST_TOO_DEEP or NEGATE.
int negated_literal(const mrb_ast_node* operand, int depth) {
  // Follows a chain of negations through cdr, one depth level each. For "- -1" the operand is a
  // NEGATE, then an INT, which gives OK.
  for (; operand; ++depth) {
    if (depth > DEVTOOLS_AST_MAX_DEPTH) return DEVTOOLS_AST_TOO_DEEP;
    const int type = node_type(operand);
    if (type == INT || type == FLOAT) return DEVTOOLS_AST_OK;
    // Any other operand refuses the tree with NEGATE's own number, so the message names the
    // negation rather than the node under it.
    if (type != NEGATE) return NEGATE;
    operand = operand->cdr;
  }
  // A negation with no operand is refused as well.
  return NEGATE;
}

// Recursive walk that stops at the first refused node. Depth grows by one per Array or Hash level
// and per negation, but not through SCOPE or BEGIN, so a top-level value stays at depth 0.
int check(const mrb_ast_node* node, int depth) {
  if (!node) return DEVTOOLS_AST_OK;
  if (depth > DEVTOOLS_AST_MAX_DEPTH) return DEVTOOLS_AST_TOO_DEEP;
  const int type = node_type(node);
  switch (type) {
    case SCOPE:  // (SCOPE locals . body): the locals are names, the body is walked
      return node->cdr ? check(node->cdr->cdr, depth) : DEVTOOLS_AST_OK;
    case BEGIN:  // (BEGIN statement ...)
    case ARRAY:  // (ARRAY element ...)
      for (const mrb_ast_node* n = node->cdr; n; n = n->cdr) {
        // Statements of a BEGIN keep the parent's depth, while Array elements go one level deeper.
        // Every statement is checked, even though the builder keeps only the last one's value.
        const int r = check(n->car, type == BEGIN ? depth : depth + 1);
        if (r != DEVTOOLS_AST_OK) return r;
      }
      return DEVTOOLS_AST_OK;
    case HASH:  // (HASH (key . value) ...)
      for (const mrb_ast_node* n = node->cdr; n; n = n->cdr) {
        // A null pair is skipped, as the builder skips it. The key is checked before its value, so
        // the first refused node in reading order is the one reported.
        if (!n->car) continue;
        int r = check(n->car->car, depth + 1);
        if (r == DEVTOOLS_AST_OK) r = check(n->car->cdr, depth + 1);
        if (r != DEVTOOLS_AST_OK) return r;
      }
      return DEVTOOLS_AST_OK;
    case NEGATE:  // (NEGATE . operand)
      return negated_literal(node->cdr, depth + 1);
    case INT:
    case FLOAT:
    case SYM:
    case STR:
    case NIL:
    case TRUE_:
    case FALSE_:
      return DEVTOOLS_AST_OK;
    // Any other node, including calls and variables, refuses the tree with its own type number.
    // That number becomes the "disallowed node" message.
    default:
      return type;
  }
}

// Prefix for every failure message except the parser's syntax errors, which carry their own
// header.
constexpr const char* k_failed = "* EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\n";

}  // namespace

const char* devtools_node_name(int type) {
  return type >= 0 && type < k_node_count ? k_node_names[type] : "NODE_UNKNOWN";
}

int devtools_check_hash_ast(const mrb_ast_node* node) { return check(node, 0); }

void devtools_dump_codegen(mrb_state* mrb, const char* source) {
  // The arena is restored at the end, so the GC references made while compiling do not pile up
  // across repeated dumps.
  int ai = mrb_gc_arena_save(mrb);
  mrbc_context* cxt = mrbc_context_new(mrb);
  cxt->dump_result = TRUE;
  // With capture_errors off, the parser reports syntax errors itself. Code is generated and dumped
  // only for a tree with no errors.
  cxt->capture_errors = FALSE;
  mrb_parser_state* p = mrb_parse_string(mrb, source, cxt);
  if (p && p->nerr == 0 && p->tree) {
    if (RProc* proc = mrb_generate_code(mrb, p)) mrb_codedump_all(mrb, proc);
  }
  // Flushed so the listing is written out before anything the caller prints next.
  std::fflush(stdout);
  if (p) mrb_parser_free(p);
  mrbc_context_free(mrb, cxt);
  mrb_gc_arena_restore(mrb, ai);
}

namespace {

// State shared between devtools_eval_literal and the protected bodies. It holds the text for the
// direct reader, the checked tree for the builder, whether the call should end with true, and
// where the reader stopped.
struct LiteralRun {
  const char* text;
  size_t length;
  const mrb_ast_node* tree;
  bool read;
  DevtoolsLiteralStop stop;
};

mrb_value read_body(mrb_state* mrb, void* user) {
  auto* run = static_cast<LiteralRun*>(user);
  mrb_value value;
  run->read = devtools_read_literal(mrb, run->text, run->length, &value, &run->stop);
  return value;
}

mrb_value build_body(mrb_state* mrb, void* user) {
  return devtools_build_literal(mrb, static_cast<LiteralRun*>(user)->tree);
}

// Runs `body` so that whatever it raises is left pending in the interpreter
// and nothing unwinds past the caller's cleanup.
mrb_value run_protected(mrb_state* mrb, mrb_protect_error_func* body, LiteralRun* run) {
  mrb_bool raised = FALSE;
  mrb_value value = mrb_protect_error(mrb, body, run, &raised);
  if (!raised) return value;
  // The raised exception is put back as pending and read is set. The caller then returns true with
  // nil in *out, as the header describes.
  mrb->exc = mrb_obj_ptr(value);
  run->read = true;
  return mrb_nil_value();
}

}  // namespace

bool devtools_eval_literal(mrb_state* mrb, const char* source, size_t length, mrb_value* out, char* message,
                           size_t cap) {
  *out = mrb_nil_value();
  // Cleared first, so a true return leaves an empty message.
  message[0] = '\0';
  // A byte-order mark, as some editors put before UTF-8 text, is no part of
  // the literal.
  if (length >= 3 && std::memcmp(source, "\xEF\xBB\xBF", 3) == 0) {
    source += 3;
    length -= 3;
  }
  // The forms of a save file are read straight from the text.
  LiteralRun run{source, length, nullptr, false, {0, 0, nullptr, false}};
  // A text the direct reader takes ends here, either with its value or with a pending RangeError
  // for an integer that does not fit. The parser is never involved in that case.
  mrb_value value = run_protected(mrb, read_body, &run);
  if (run.read) {
    *out = value;
    return true;
  }
  // A depth refusal from the direct reader is not retried with the parser.
  if (run.stop.too_deep) {
    std::snprintf(message, cap, "%sThe literal is nested too deeply.", k_failed);
    return false;
  }
  // Above the cap the parser is not tried at all. The message gives the direct reader's line,
  // column and reason; for example, a 9000-byte text holding a call is reported where the reader
  // stopped.
  if (length > DEVTOOLS_LITERAL_PARSE_CAP) {
    std::snprintf(message, cap,
                  "%sline %zu:%zu: %s.\nA literal of more than %zu bytes is read only in the forms of a save file.",
                  k_failed, run.stop.line, run.stop.column, run.stop.why ? run.stop.why : "unexpected text",
                  DEVTOOLS_LITERAL_PARSE_CAP);
    return false;
  }
  mrbc_context* cxt = mrbc_context_new(mrb);
  // With capture_errors on, errors are recorded in the parser's error_buffer instead of being
  // printed.
  cxt->capture_errors = TRUE;
  mrb_parser_state* p = mrb_parse_nstring(mrb, source, length, cxt);
  if (!p) {
    mrbc_context_free(mrb, cxt);
    std::snprintf(message, cap, "%sThe parser ran out of memory.", k_failed);
    return false;
  }
  if (p->nerr > 0) {
    // One "* EXCEPTION: Invalid hash." block per recorded error.
    size_t used = 0;
    // At most ten errors are formatted, and the loop stops once the buffer is full. Each line is
    // cut to 254 characters and then to the room left, always keeping space for the NUL.
    const size_t recorded = p->nerr < 10 ? p->nerr : 10;
    for (size_t i = 0; i < recorded && used + 1 < cap; ++i) {
      const mrb_parser_message& m = p->error_buffer[i];
      char line[255];
      const int n = std::snprintf(line, sizeof line, "* EXCEPTION: Invalid hash.\nline %d:%d: %s\n", m.lineno,
                                  m.column, m.message ? m.message : "");
      if (n < 0) continue;
      size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
      if (len > cap - 1 - used) len = cap - 1 - used;
      std::memcpy(message + used, line, len);
      used += len;
      message[used] = '\0';
    }
    // If nothing could be written, a bare header still stands, cut to fit cap.
    if (used == 0) std::snprintf(message, cap, "* EXCEPTION: Invalid hash.\n");
    mrb_parser_free(p);
    mrbc_context_free(mrb, cxt);
    return false;
  }
  const int refused = devtools_check_hash_ast(p->tree);
  if (refused != DEVTOOLS_AST_OK) {
    if (refused == DEVTOOLS_AST_TOO_DEEP) {
      std::snprintf(message, cap, "%sThe literal is nested too deeply.", k_failed);
    } else {
      // This message is held to 1024 bytes even when the buffer is larger.
      std::snprintf(message, cap < 1024 ? cap : 1024, "%sEncountered disallowed node of type: %s (%d)", k_failed,
                    devtools_node_name(refused), refused);
    }
    mrb_parser_free(p);
    mrbc_context_free(mrb, cxt);
    return false;
  }
  // The values are made from the checked tree: no code is generated, so
  // there is no limit on the number of strings or symbols.
  run.tree = p->tree;
  // The same protection applies here. An integer that does not fit raises inside build, is left
  // pending, and the call still returns true.
  value = run_protected(mrb, build_body, &run);
  // Freed only after building, because the tree's digits and string bytes are read from the
  // parser's memory.
  mrb_parser_free(p);
  mrbc_context_free(mrb, cxt);
  *out = value;
  return true;
}

int devtools_node_type(const mrb_ast_node* node) {
  // The parser stores the node type as an integer in car, so the pointer is converted back to that
  // number.
  return static_cast<int>(reinterpret_cast<intptr_t>(node->car));
}
