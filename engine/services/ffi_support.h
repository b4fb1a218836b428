// Small helpers shared by the binding files: the row a native is registered
// from, the walk that defines a table of rows on a class, and the safe way to
// turn a buffer from SDL's allocator into a Ruby String (the buffer is freed
// before any exception from the interpreter continues).
#pragma once
#include <mruby.h>

#include <cstddef>

struct RClass;

// One native: its Ruby name, the C function and the declared arguments.
struct FfiNativeRow {
  const char* name;
  mrb_func_t fn;
  mrb_aspec aspec;
};

// Defines every row as an instance method of `cls`, in table order, restoring
// the GC arena after each definition.
void ffi_define_rows(mrb_state* mrb, RClass* cls, const FfiNativeRow* rows, size_t count);

template <size_t N>
inline void ffi_define_rows(mrb_state* mrb, RClass* cls, const FfiNativeRow (&rows)[N]) {
  ffi_define_rows(mrb, cls, rows, N);
}

// A new String of `length` bytes copied from `owned`, which is freed with
// SDL_free in every case. A null buffer gives "". Only for natives: when the
// interpreter raises (no memory), the buffer is freed first and the exception
// then continues in the calling native.
mrb_value ffi_str_take_sdl(mrb_state* mrb, char* owned, size_t length);
