// Registration of the engine's natives on a freshly booted interpreter: the
// `FFI` module with `FFI::File`, `FFI::Misc`, `MRB` and the pointer handle
// class `FFI::CPtr`, then the other subsystems' natives in a fixed order, and
// `Array#value`. Called by every boot after the framework image has run, so a
// native replaces any framework method of the same name.
#pragma once
#include <mruby.h>

struct RenderContext;

void ffi_register_natives(const char* game_dir, const char* base_dir, mrb_state* mrb, RenderContext* ctx);

// What the natives keep from the last registration.
struct FfiRegistry {
  RenderContext* render_context;
  // Copies owned by the registry and never freed while the process runs: a
  // reboot keeps them when the text is unchanged, and a changed text gets a
  // new copy while the old one is kept (another thread may still read it).
  char* base_dir;
  char* game_dir;
  RClass* cptr_class;
  mrb_sym sym_strip_bang;
  mrb_sym sym_empty_p;
  mrb_sym sym_http_response_header;
  mrb_sym sym_http_response_data;
  mrb_sym sym_http_done;
};
extern FfiRegistry ffi_registry;

// The game directory for a thread other than the one that registers the
// natives (the main thread saving screenshots): the newest copy, read with
// the atomic load that pairs with the registration's store. Null before the
// first registration.
const char* ffi_registry_game_dir();

// A new FFI::CPtr holding `pointer` (not owned by the handle).
mrb_value ffi_cptr_wrap(mrb_state* mrb, void* pointer);
// The pointer inside an FFI::CPtr; null for any other value or an empty handle.
void* ffi_cptr_get(mrb_state* mrb, mrb_value handle);
