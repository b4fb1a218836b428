#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/data.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cstring>

#include "engine/devtools/devtools_codegen.h"
#include "engine/devtools/devtools_eval.h"
#include "engine/render/drawcmd.h"
#include "engine/ruby_ext/ruby_ext.h"
#include "engine/services/ffi_file.h"
#include "engine/services/ffi_formats.h"
#include "engine/services/ffi_http.h"
#include "engine/services/ffi_misc.h"
#include "engine/services/ffi_register.h"

FfiRegistry ffi_registry;

namespace {

// Directory copies replaced by a later registration. They stay allocated for
// the life of the process: the main thread may be writing a screenshot below
// the old game directory while the simulation thread boots again.
struct RetiredText {
  char* text;
  RetiredText* older;
};
RetiredText* retired_texts = nullptr;

// Points *slot at a copy of `text`. An equal copy is kept as it is, so a
// reboot of the engine (whose directories never change) allocates and frees
// nothing; a different text gets a new copy and the old one is retired.
void keep_text(char** slot, const char* text) {
  char* current = *slot;  // only the registering thread writes the slot
  if (current && std::strcmp(current, text) == 0) return;
  char* copy = SDL_strdup(text);
  if (current) {
    if (auto* retired = static_cast<RetiredText*>(SDL_malloc(sizeof(RetiredText)))) {
      retired->text = current;
      retired->older = retired_texts;
      retired_texts = retired;
    }
  }
  __atomic_store_n(slot, copy, __ATOMIC_RELEASE);
}

// The handle never owns what it points to: whoever made it frees that.
void ffi_cptr_free(mrb_state*, void*) {}
const mrb_data_type cptr_type = {"CPtr", ffi_cptr_free};

mrb_value cptr_initialize(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  DATA_PTR(self) = nullptr;
  DATA_TYPE(self) = &cptr_type;
  return self;
}

// Array#value(index): the element, counting a negative index from the end; nil out of range.
mrb_value array_value(mrb_state* mrb, mrb_value self) {
  mrb_int index;
  mrb_get_args(mrb, "i", &index);
  mrb_int len = RARRAY_LEN(self);
  if (index < 0) index += len;
  if (index < 0 || index >= len) return mrb_nil_value();
  return mrb_ary_entry(self, index);
}

RClass* ffi_module(mrb_state* mrb) {
  mrb_value v = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_lit(mrb, "FFI"));
  mrb_check_type(mrb, v, MRB_TT_MODULE);
  return mrb_class_ptr(v);
}

}  // namespace

mrb_value ffi_cptr_wrap(mrb_state* mrb, void* pointer) {
  mrb_value handle = mrb_obj_new(mrb, ffi_registry.cptr_class, 0, nullptr);
  DATA_PTR(handle) = pointer;
  DATA_TYPE(handle) = &cptr_type;
  return handle;
}

const char* ffi_registry_game_dir() { return __atomic_load_n(&ffi_registry.game_dir, __ATOMIC_ACQUIRE); }

void* ffi_cptr_get(mrb_state* mrb, mrb_value handle) {
  if (!mrb_data_p(handle) || DATA_TYPE(handle) != &cptr_type) return nullptr;
  return DATA_PTR(handle);
}

void ffi_register_natives(const char* game_dir, const char* base_dir, mrb_state* mrb, RenderContext* ctx) {
  int ai = mrb_gc_arena_save(mrb);
  ffi_registry.sym_strip_bang = mrb_intern_lit(mrb, "strip!");
  ffi_registry.sym_empty_p = mrb_intern_lit(mrb, "empty?");
  ffi_registry.sym_http_response_header = mrb_intern_lit(mrb, "http_response_header");
  ffi_registry.sym_http_response_data = mrb_intern_lit(mrb, "http_response_data");
  ffi_registry.sym_http_done = mrb_intern_lit(mrb, "http_done");

  ffi_registry.render_context = ctx;
  keep_text(&ffi_registry.base_dir, base_dir ? base_dir : "");
  keep_text(&ffi_registry.game_dir, game_dir ? game_dir : "");

  RClass* ffi = mrb_define_module(mrb, "FFI");
  RClass* file_class = mrb_define_class_under(mrb, ffi, "File", mrb->object_class);
  mrb_gc_arena_restore(mrb, ai);
  ffi_file_define(mrb, file_class);

  ffi = ffi_module(mrb);
  RClass* misc_class = mrb_define_class_under(mrb, ffi, "Misc", mrb->object_class);
  mrb_gc_arena_restore(mrb, ai);
  ffi_misc_define(mrb, misc_class);
  mrb_gc_arena_restore(mrb, ai);

  devtools_define_mrb(mrb);

  ffi = ffi_module(mrb);
  RClass* cptr = mrb_define_class_under(mrb, ffi, "CPtr", mrb->object_class);
  MRB_SET_INSTANCE_TT(cptr, MRB_TT_DATA);
  ffi_registry.cptr_class = cptr;
  mrb_define_method(mrb, cptr, "initialize", cptr_initialize, MRB_ARGS_NONE());
  mrb_gc_arena_restore(mrb, ai);

  // The other subsystems' natives, in this order.
  devtools_register_codegen(mrb);
  kernelext_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  arrayext_register_fn(mrb);
  mrb_gc_arena_restore(mrb, ai);
  geom_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  matrix_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  arrayext_register_array(mrb);
  mrb_gc_arena_restore(mrb, ai);
  hashattr_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  arrayext_register_enumerable(mrb);
  mrb_gc_arena_restore(mrb, ai);
  zlib_register(mrb);
  mrb_gc_arena_restore(mrb, ai);
  drawcmd_register_outputs_array(mrb);
  mrb_gc_arena_restore(mrb, ai);

  mrb_define_method(mrb, mrb->array_class, "value", array_value, MRB_ARGS_REQ(1));
  mrb_gc_arena_restore(mrb, ai);
}
