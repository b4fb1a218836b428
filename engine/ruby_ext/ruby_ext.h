// Ruby library extensions: natives added to Ruby's core classes and to the
// framework's modules for games (Fn, class-level Array/Enumerable methods,
// Hash attribute accessors, QBK::Geometry rect searches and the collision
// quadtree, MatrixFunctions vectors and matrices).
//
// kernelext_register (send/__send__, sleep, remove_method, __printstr__)
// comes first of all.
// Each function registers one family. They run at every boot, after the
// framework image has run (a native replaces a framework method of the same
// name), and must be called in this order:
//   arrayext_register_fn, geom_register, (outputs-array natives),
//   matrix_register, arrayext_register_array, hashattr_register,
//   arrayext_register_enumerable.
// Each raises (through the interpreter) when the framework constants it needs
// are missing or of the wrong kind, so call them inside a Ruby frame or under
// mrb_protect_error.
#pragma once
#include <mruby.h>

// Fn.each_send, Fn.each_with_index_send, Fn.each, Fn.each_with_index, Fn.map.
void arrayext_register_fn(mrb_state* mrb);
// QBK::Geometry: intersect_rect?, find_(all_)intersect_rect(_quad_tree),
// find_collisions, each_intersect_rect.
void geom_register(mrb_state* mrb);
// MatrixFunctions: vec2..mat4 constructors and the matrix arithmetic.
void matrix_register(mrb_state* mrb);
// Array.map, Array.map!, ... Array.flat_map (class methods).
void arrayext_register_array(mrb_state* mrb);
// Hash attribute accessors, Hash#method_missing, Hash.merge(!), Hash.find_all/select.
void hashattr_register(mrb_state* mrb);
// Enumerable.find_all and Enumerable.select.
void arrayext_register_enumerable(mrb_state* mrb);

// Kernel#send and BasicObject#__send__ that call method_missing with the real
// arguments, Kernel#sleep, Module#remove_method that also empties the method
// cache, and Kernel#__printstr__ (print, puts, p) writing through the console
// writer that never waits (see ffi_kernelext.cpp).
void kernelext_register(mrb_state* mrb);
// recv.mid(*argv, &blk) the way the sound send does it; may raise.
mrb_value rbext_send(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_int argc, const mrb_value* argv,
                     mrb_value blk);
