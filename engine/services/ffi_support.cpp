/*
 * Defines tables of natives on a class and turns buffers from SDL's allocator into Ruby Strings.
 * The String is built under mrb_protect_error, so the buffer is freed whether or not the
 * interpreter raised, and the exception is raised again only after that.
 */
#include <mruby.h>
#include <mruby/error.h>
#include <mruby/string.h>

#include <SDL.h>

#include "engine/services/ffi_support.h"

namespace {

struct OwnedText {
  const char* bytes;
  size_t length;
};

mrb_value str_body(mrb_state* mrb, void* user) {
  auto* t = static_cast<OwnedText*>(user);
  return mrb_str_new(mrb, t->bytes, static_cast<mrb_int>(t->length));
}

}  // namespace

void ffi_define_rows(mrb_state* mrb, RClass* cls, const FfiNativeRow* rows, size_t count) {
  int ai = mrb_gc_arena_save(mrb);
  for (size_t i = 0; i < count; ++i) {
    mrb_define_method(mrb, cls, rows[i].name, rows[i].fn, rows[i].aspec);
    mrb_gc_arena_restore(mrb, ai);
  }
}

mrb_value ffi_str_take_sdl(mrb_state* mrb, char* owned, size_t length) {
  // A null buffer gives an empty text of length zero, whatever `length` says.
  OwnedText text{owned ? owned : "", owned ? length : 0};
  mrb_bool failed = FALSE;
  mrb_value v = mrb_protect_error(mrb, str_body, &text, &failed);
  SDL_free(owned);
  if (failed) mrb_exc_raise(mrb, v);
  return v;
}
