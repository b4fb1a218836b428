// The Zlib class: one-shot compression of Strings. nil for anything but a
// String and for data that does not compress or decompress.
#include <mruby.h>
#include <mruby/error.h>
#include <mruby/string.h>

#include "engine/services/ffi_formats.h"
#include "engine/services/zlib_codec.h"

namespace {

mrb_value new_string_body(mrb_state* mrb, void* ud) {
  auto* buf = static_cast<ZlibBuffer*>(ud);
  return mrb_str_new(mrb, reinterpret_cast<const char*>(buf->data), static_cast<mrb_int>(buf->length));
}

// Wraps the codec's result; frees its buffer before anything is raised.
mrb_value wrap_result(mrb_state* mrb, ZlibStatus status, ZlibBuffer* buf) {
  // Running out of memory raises the interpreter's preallocated no-memory error; any other status
  // that is not ok gives nil.
  if (status == ZlibStatus::out_of_memory) mrb_exc_raise(mrb, mrb_obj_value(mrb->nomem_err));
  if (status != ZlibStatus::ok) return mrb_nil_value();
  mrb_bool error = FALSE;
  // The String is made under protection so the codec's buffer is freed before a failure inside
  // mrb_str_new is raised again.
  mrb_value s = mrb_protect_error(mrb, new_string_body, buf, &error);
  zlib_buffer_free(buf);
  if (error) mrb_exc_raise(mrb, s);
  return s;
}

mrb_value zlib_rb_compress(mrb_state* mrb, mrb_value self) {
  mrb_value v;
  mrb_get_args(mrb, "o", &v);
  // A non-String argument, such as nil or a number, gives nil without calling the codec.
  if (!mrb_string_p(v)) return mrb_nil_value();
  ZlibBuffer buf{};
  ZlibStatus st = zlib_compress(RSTRING_PTR(v), static_cast<size_t>(RSTRING_LEN(v)), &buf);
  return wrap_result(mrb, st, &buf);
}

mrb_value zlib_rb_uncompress(mrb_state* mrb, mrb_value self) {
  mrb_value v;
  mrb_get_args(mrb, "o", &v);
  if (!mrb_string_p(v)) return mrb_nil_value();
  ZlibBuffer buf{};
  ZlibStatus st = zlib_uncompress(RSTRING_PTR(v), static_cast<size_t>(RSTRING_LEN(v)), &buf);
  return wrap_result(mrb, st, &buf);
}

struct ZlibRow {
  const char* name;
  mrb_func_t fn;
};

// Each name becomes a one-argument class method; deflate and inflate are bound to the same
// functions as compress and uncompress.
const ZlibRow kZlibRows[] = {
    {"compress", zlib_rb_compress},
    {"uncompress", zlib_rb_uncompress},
    {"deflate", zlib_rb_compress},
    {"inflate", zlib_rb_uncompress},
};

}  // namespace

void zlib_register(mrb_state* mrb) {
  int ai = mrb_gc_arena_save(mrb);
  RClass* zlib = mrb_define_class(mrb, "Zlib", mrb->object_class);
  mrb_gc_arena_restore(mrb, ai);
  // The arena is restored after each definition so the objects the definitions create do not pile
  // up in it.
  for (const ZlibRow& row : kZlibRows) {
    mrb_define_class_method(mrb, zlib, row.name, row.fn, MRB_ARGS_REQ(1));
    mrb_gc_arena_restore(mrb, ai);
  }
}
