// Builds the Ruby tree of an XML document: the seven reader callbacks turn
// elements, text, attributes and processing instructions into plain Hashes
// (type/name/children/attributes, type/data, type/name/data) under a root
// element whose name is nil. The GC arena is restored after every node; each
// node is reachable from the root as soon as it is made.
#pragma once
#include <mruby.h>

#include <cstddef>
#include <cstdint>

#include "engine/services/xml_reader.h"

struct XmlTreeBuilder {
  mrb_value result;    // the root node, or nil
  mrb_value current;   // the node that receives children
  mrb_value stack;     // Array of ancestor nodes
  mrb_state* mrb;
  uint8_t strip;       // strip! every text and drop it when empty
  int arena;           // arena index holding the root and the stack
  mrb_value exception; // raised inside a callback, nil when none
  // Symbols interned once per parse.
  mrb_sym type, element, name, children, attributes, content, data, pi, strip_bang, empty_p;
};

// The two method symbols the builder sends to text (interned at registration).
void xml_tree_set_symbols(mrb_sym strip_bang, mrb_sym empty_p);

// Zeroes the builder, stores the interpreter and the strip flag, points the
// handler's user data at the builder and installs the seven callbacks.
void xml_tree_init(XmlTreeBuilder* builder, XmlSaxHandler* handler, mrb_state* mrb, bool strip);

// Parses a buffer into a tree. Returns the root or nil; never raises: an
// exception raised by Ruby inside a callback stops the parse and is stored in
// *exception (nil otherwise) for the caller to raise once it has cleaned up.
mrb_value xml_tree_parse(mrb_state* mrb, const char* buffer, size_t length, bool strip,
                         mrb_value* exception);
