// XML tree builder callbacks. Every callback runs its Ruby work under
// mrb_protect_error so that nothing raises through the reader (which holds
// its parser record); a raised exception cancels the parse.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "engine/services/xml_tree.h"

#include <cstring>

namespace {

// Zero means no symbol was registered; xml_tree_init then interns "strip!" or "empty?" itself.
mrb_sym g_strip_bang = 0;
mrb_sym g_empty_p = 0;

mrb_sym sym(mrb_state* mrb, const char* name) { return mrb_intern_static(mrb, name, std::strlen(name)); }

mrb_value sv(mrb_sym s) { return mrb_symbol_value(s); }

// A null pointer gives an empty String whatever n is, so a callback with no text still yields a
// value.
mrb_value str_of(mrb_state* mrb, const char* p, int32_t n) {
  return mrb_str_new(mrb, p ? p : "", p ? n : 0);
}

XmlTreeBuilder* builder_of(XmlSaxHandler* h) { return static_cast<XmlTreeBuilder*>(h->user_data); }

// Returns the node's own children Array, so pushing onto it adds to the tree in place.
mrb_value children_of(mrb_state* mrb, const XmlTreeBuilder* b, mrb_value node) {
  return mrb_hash_get(mrb, node, sv(b->children));
}

mrb_value element_node(mrb_state* mrb, const XmlTreeBuilder* b, mrb_value name) {
  mrb_value node = mrb_hash_new_capa(mrb, 4);
  mrb_hash_set(mrb, node, sv(b->type), sv(b->element));
  mrb_hash_set(mrb, node, sv(b->name), name);
  mrb_hash_set(mrb, node, sv(b->children), mrb_ary_new(mrb));
  return node;
}

// The root's name is nil. The stack starts as [root] only so that the root stays reachable.
// element_start pushes the parent and element_end pops it, so after <a></a> the stack is back to
// [root].
mrb_value start_document_body(mrb_state* mrb, void* ud) {
  XmlTreeBuilder* b = builder_of(static_cast<XmlSaxHandler*>(ud));
  b->result = element_node(mrb, b, mrb_nil_value());
  b->current = b->result;
  b->stack = mrb_ary_new(mrb);
  mrb_ary_push(mrb, b->stack, b->result);
  // mrb_protect_error keeps only its result on the arena: the stack, which
  // holds the root, is that result.
  return b->stack;
}

// The handler's text holds the complete element name. The parent goes on the stack before current
// moves to the new node.
mrb_value element_start_body(mrb_state* mrb, void* ud) {
  auto* h = static_cast<XmlSaxHandler*>(ud);
  XmlTreeBuilder* b = builder_of(h);
  mrb_value node = element_node(mrb, b, str_of(mrb, h->text, h->text_length));
  mrb_ary_push(mrb, children_of(mrb, b, b->current), node);
  mrb_ary_push(mrb, b->stack, b->current);
  b->current = node;
  return mrb_nil_value();
}

mrb_value content_body(mrb_state* mrb, void* ud) {
  auto* h = static_cast<XmlSaxHandler*>(ud);
  XmlTreeBuilder* b = builder_of(h);
  mrb_value text = str_of(mrb, h->text, h->text_length);
  // strip! changes the String in place. A text of only blanks, such as "  \n", becomes "" and adds
  // no node.
  if (b->strip) {
    mrb_funcall_argv(mrb, text, b->strip_bang, 0, nullptr);
    if (mrb_test(mrb_funcall_argv(mrb, text, b->empty_p, 0, nullptr))) return mrb_nil_value();
  }
  mrb_value node = mrb_hash_new_capa(mrb, 2);
  mrb_hash_set(mrb, node, sv(b->type), sv(b->content));
  mrb_hash_set(mrb, node, sv(b->data), text);
  mrb_ary_push(mrb, children_of(mrb, b, b->current), node);
  return mrb_nil_value();
}

// The attributes Hash is made when the element gets its first attribute. previous_name is the
// attribute name and text is its value. A repeated name overwrites the earlier value.
mrb_value attribute_body(mrb_state* mrb, void* ud) {
  auto* h = static_cast<XmlSaxHandler*>(ud);
  XmlTreeBuilder* b = builder_of(h);
  mrb_value key = sv(b->attributes);
  mrb_value attributes = mrb_hash_get(mrb, b->current, key);
  if (mrb_nil_p(attributes)) {
    attributes = mrb_hash_new(mrb);
    mrb_hash_set(mrb, b->current, key, attributes);
  }
  mrb_hash_set(mrb, attributes, str_of(mrb, h->previous_name, h->previous_name_length),
               str_of(mrb, h->text, h->text_length));
  return mrb_nil_value();
}

mrb_value element_end_body(mrb_state* mrb, void* ud) {
  XmlTreeBuilder* b = builder_of(static_cast<XmlSaxHandler*>(ud));
  // Pops the parent pushed by element_start_body.
  b->current = mrb_ary_pop(mrb, b->stack);
  return mrb_nil_value();
}

mrb_value pi_body(mrb_state* mrb, void* ud) {
  auto* h = static_cast<XmlSaxHandler*>(ud);
  XmlTreeBuilder* b = builder_of(h);
  mrb_value node = mrb_hash_new_capa(mrb, 3);
  mrb_hash_set(mrb, node, sv(b->type), sv(b->pi));
  // previous_name holds the processing-instruction target; text holds its content.
  mrb_hash_set(mrb, node, sv(b->name), str_of(mrb, h->previous_name, h->previous_name_length));
  mrb_hash_set(mrb, node, sv(b->data), str_of(mrb, h->text, h->text_length));
  mrb_ary_push(mrb, children_of(mrb, b, b->current), node);
  return mrb_nil_value();
}

// Runs one callback body under protection and drops what it left on the
// arena; the new node is already reachable from the root.
int guarded(XmlSaxHandler* h, mrb_protect_error_func* body) {
  XmlTreeBuilder* b = builder_of(h);
  mrb_state* mrb = b->mrb;
  mrb_bool error = FALSE;
  // Restoring to b->arena drops only this call's temporaries. The node survives because it hangs
  // off the root.
  mrb_value v = mrb_protect_error(mrb, body, h, &error);
  mrb_gc_arena_restore(mrb, b->arena);
  if (!error) return 1;
  // The exception is protected, and the arena is saved again above it, so the restore in later
  // calls keeps it alive for the caller. A return of 0 cancels the parse.
  b->exception = v;
  mrb_gc_protect(mrb, v);
  b->arena = mrb_gc_arena_save(mrb);
  return 0;
}

int cb_start_document(XmlSaxHandler* h) {
  XmlTreeBuilder* b = builder_of(h);
  // Saving before the body and again after it puts the stack under every later restore point for
  // the whole parse.
  b->arena = mrb_gc_arena_save(b->mrb);
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(b->mrb, start_document_body, h, &error);
  if (error) {
    mrb_gc_arena_restore(b->mrb, b->arena);
    // On failure there is no root, so the result is nil and only the exception is reported.
    b->result = mrb_nil_value();
    b->exception = v;
    mrb_gc_protect(b->mrb, v);
    b->arena = mrb_gc_arena_save(b->mrb);
    return 0;
  }
  // The stack (and through it the root) stays on the arena for the whole parse.
  b->arena = mrb_gc_arena_save(b->mrb);
  return 1;
}

void cb_end_document(XmlSaxHandler* h) {
  XmlTreeBuilder* b = builder_of(h);
  b->current = mrb_nil_value();
  b->stack = mrb_nil_value();
  // A reader error discards the partly built tree. Clearing current and stack releases them after
  // the parse.
  if (h->error) b->result = mrb_nil_value();
}

int cb_element_start(XmlSaxHandler* h) { return guarded(h, element_start_body); }
int cb_content(XmlSaxHandler* h) { return guarded(h, content_body); }
int cb_attribute(XmlSaxHandler* h) { return guarded(h, attribute_body); }
int cb_element_end(XmlSaxHandler* h) { return guarded(h, element_end_body); }
int cb_pi(XmlSaxHandler* h) { return guarded(h, pi_body); }

}  // namespace

// Passing 0 for either symbol makes later builders intern that name themselves.
void xml_tree_set_symbols(mrb_sym strip_bang, mrb_sym empty_p) {
  g_strip_bang = strip_bang;
  g_empty_p = empty_p;
}

void xml_tree_init(XmlTreeBuilder* b, XmlSaxHandler* h, mrb_state* mrb, bool strip) {
  // Zeroing both records clears every pointer and callback. The mrb_values are then set to nil
  // explicitly rather than being left as zero bytes.
  std::memset(b, 0, sizeof *b);
  std::memset(h, 0, sizeof *h);
  b->result = mrb_nil_value();
  b->current = mrb_nil_value();
  b->stack = mrb_nil_value();
  b->exception = mrb_nil_value();
  b->mrb = mrb;
  b->strip = strip ? 1 : 0;
  b->arena = mrb_gc_arena_save(mrb);
  b->type = sym(mrb, "type");
  b->element = sym(mrb, "element");
  b->name = sym(mrb, "name");
  b->children = sym(mrb, "children");
  b->attributes = sym(mrb, "attributes");
  b->content = sym(mrb, "content");
  b->data = sym(mrb, "data");
  b->pi = sym(mrb, "pi");
  // Registered symbols are preferred; otherwise the name is interned once per parse.
  b->strip_bang = g_strip_bang ? g_strip_bang : sym(mrb, "strip!");
  b->empty_p = g_empty_p ? g_empty_p : sym(mrb, "empty?");
  // Each callback finds the builder through user_data.
  h->user_data = b;
  h->start_document = cb_start_document;
  h->end_document = cb_end_document;
  h->element_start = cb_element_start;
  h->content = cb_content;
  h->attribute = cb_attribute;
  h->element_end = cb_element_end;
  h->processing_instruction = cb_pi;
}

// The builder and handler live on this frame only for the parse. exception may be null, in which
// case the exception is simply not reported.
mrb_value xml_tree_parse(mrb_state* mrb, const char* buffer, size_t length, bool strip,
                         mrb_value* exception) {
  XmlSaxHandler handler;
  XmlTreeBuilder builder;
  xml_tree_init(&builder, &handler, mrb, strip);
  xml_sax_parse(buffer, length, &handler);
  if (exception) *exception = builder.exception;
  // Is nil when the start callback failed or the reader reported an error.
  return builder.result;
}
