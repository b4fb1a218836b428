#include <mruby.h>
#include <mruby/array.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <physfs.h>

#include <cstdio>
#include <cstring>

#include "engine/core/shot_order.h"
#include "engine/core/vfs.h"
#include "engine/render/ffi_render_natives.h"
#include "engine/services/ffi_file.h"
#include "engine/services/ffi_register.h"
#include "engine/services/ffi_support.h"
#include "engine/services/file_ops.h"

namespace {

// The C text of a String argument read as "o": null for any other value and
// for a String holding a NUL byte (its text would name another path).
const char* path_text(mrb_state* mrb, mrb_value v) {
  if (!mrb_string_p(v)) return nullptr;
  if (std::memchr(RSTRING_PTR(v), '\0', static_cast<size_t>(RSTRING_LEN(v)))) return nullptr;
  return mrb_string_value_cstr(mrb, &v);
}

// mtime(path) -> Integer, -1 when the stat fails
mrb_value file_mtime(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  return mrb_int_value(mrb, fileops_mtime(path));
}

// path_exists(path) -> true or false
mrb_value file_path_exists(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  return mrb_bool_value(vfs_exists(path));
}

// read(path) -> String of the whole file, or nil
mrb_value file_read(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  size_t length = 0;
  char* data = vfs_read_file(path, &length);
  if (!data) return mrb_nil_value();
  return ffi_str_take_sdl(mrb, data, length);
}

// The four writers: (name, data) -> true when every byte reached the file.
// The screenshots the game asked for earlier of the same file keep their
// place before the write (shot_order).
mrb_value save(mrb_state* mrb, int mode, const char* directory) {
  const char* name = nullptr;
  const char* data = nullptr;
  mrb_int length = 0;
  mrb_get_args(mrb, "zs", &name, &data, &length);
  const ShotOrderOp op =
      shot_order_op_begin(mode == 1 ? ShotFileOp::append : ShotFileOp::replace, directory, name, std::strlen(name));
  const bool written = vfs_save_file(mode, directory, name, data, static_cast<size_t>(length));
  shot_order_op_end(op, written);
  return mrb_bool_value(written);
}

mrb_value file_write(mrb_state* mrb, mrb_value self) { return save(mrb, 0, ffi_registry.game_dir); }
mrb_value file_append(mrb_state* mrb, mrb_value self) { return save(mrb, 1, ffi_registry.game_dir); }
mrb_value file_write_root(mrb_state* mrb, mrb_value self) { return save(mrb, 0, ffi_registry.base_dir); }
mrb_value file_append_root(mrb_state* mrb, mrb_value self) { return save(mrb, 1, ffi_registry.base_dir); }

// get_base_dir / get_game_dir: extra arguments are ignored.
mrb_value file_get_base_dir(mrb_state* mrb, mrb_value self) {
  return mrb_str_new_cstr(mrb, ffi_registry.base_dir ? ffi_registry.base_dir : "");
}

mrb_value file_get_game_dir(mrb_state* mrb, mrb_value self) {
  return mrb_str_new_cstr(mrb, ffi_registry.game_dir ? ffi_registry.game_dir : "");
}

mrb_value list_body(mrb_state* mrb, void* user) {
  char** names = static_cast<char**>(user);
  mrb_value out = mrb_ary_new(mrb);
  int ai = mrb_gc_arena_save(mrb);
  for (char** n = names; n && *n; ++n) {
    mrb_ary_push(mrb, out, mrb_str_new_cstr(mrb, *n));
    mrb_gc_arena_restore(mrb, ai);
  }
  return out;
}

// list(directory) -> Array of entry names (empty when it cannot be enumerated)
mrb_value file_list(mrb_state* mrb, mrb_value self) {
  const char* directory = nullptr;
  mrb_get_args(mrb, "z", &directory);
  char** names = fileops_list(directory);
  mrb_bool failed = FALSE;
  mrb_value out = mrb_protect_error(mrb, list_body, names, &failed);
  fileops_free_list(names);
  if (failed) mrb_exc_raise(mrb, out);
  return out;
}

bool made_by_screenshots(void* op, const char* name, bool folder) {
  return shot_order_made(*static_cast<const ShotOrderOp*>(op), ffi_registry.game_dir, name, folder);
}

// delete(path, asked = 0) -> nil; deletes where write puts files (the game
// directory), else in the write directory; RuntimeError naming the file
// system's error code. `asked`: how many screenshots of the file (below the
// folder) the framework took back, asked for in this tick.
mrb_value file_delete(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_int asked = 0;
  mrb_get_args(mrb, "z|i", &path, &asked);
  int code = 0;
  // Screenshots asked for earlier of the file (below the folder) keep their
  // place before the delete: nothing of theirs lands after it. What only they
  // were about to make is deleted when they are, so its absence is no failure,
  // and the delete looks no further (the write directory's file of that name
  // is another one). What those it waited for made goes with the folder.
  const ShotOrderOp op = shot_order_op_begin(ShotFileOp::remove, ffi_registry.game_dir, path, std::strlen(path));
  const bool theirs = op.held > 0 || op.landed > 0 || asked > 0;
  const FileOpsMade made{made_by_screenshots, const_cast<ShotOrderOp*>(&op)};
  bool deleted = fileops_delete(ffi_registry.game_dir, path, theirs, op.landed > 0 ? &made : nullptr, &code);
  if (!deleted && theirs && code == PHYSFS_ERR_NOT_FOUND) deleted = true;
  shot_order_op_end(op, deleted);
  if (deleted) return mrb_nil_value();
  char message[256];
  if (const char* name = fileops_error_name(code)) {
    std::snprintf(message, sizeof message, "Error occurred in delete_file: %s", name);
  } else {
    std::snprintf(message, sizeof message,
                  "Unknown error occurred in delete_file. Please report it to the engine's developers "
                  "with the error code %d.",
                  code);
  }
  mrb_raise(mrb, E_RUNTIME_ERROR, message);
  return mrb_nil_value();
}

// stat(path) -> Hash of the entry's facts, nil when the stat fails or the
// argument is not a String
mrb_value file_stat(mrb_state* mrb, mrb_value self) {
  mrb_value path = mrb_nil_value();
  mrb_get_args(mrb, "o", &path);
  const char* text = path_text(mrb, path);
  FileStat st{};
  if (!text || !fileops_stat(text, &st)) return mrb_nil_value();
  mrb_value h = mrb_hash_new_capa(mrb, 7);
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "path")), path);
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "file_size")), mrb_int_value(mrb, st.file_size));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "mod_time")), mrb_int_value(mrb, st.mod_time));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "create_time")), mrb_int_value(mrb, st.create_time));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "access_time")), mrb_int_value(mrb, st.access_time));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "readonly")), mrb_bool_value(st.readonly));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "file_type")),
               mrb_symbol_value(mrb_intern_cstr(mrb, fileops_kind_name(st.kind))));
  return h;
}

// FFI::File.__screenshot_of__(shot, path, root, delete) -> true when a screenshot of
// `shot` (below the game directory) is the file that a write of `path` (below
// the base directory when `root`) replaces, or one that a delete of `path`
// removes, where both really are. For the framework's same-tick screenshots.
mrb_value file_screenshot_of(mrb_state* mrb, mrb_value self) {
  const char* shot = nullptr;
  const char* path = nullptr;
  mrb_bool root = FALSE, remove = FALSE;
  mrb_get_args(mrb, "zzbb", &shot, &path, &root, &remove);
  const char* directory = root ? ffi_registry.base_dir : ffi_registry.game_dir;
  return mrb_bool_value(shot_order_concerns(remove ? ShotFileOp::remove : ShotFileOp::replace, ffi_registry.game_dir,
                                            shot, std::strlen(shot), directory, path, std::strlen(path)));
}

// mount(path) -> nil; a value that is not a String mounts nothing
mrb_value file_mount(mrb_state* mrb, mrb_value self) {
  mrb_value path = mrb_nil_value();
  mrb_get_args(mrb, "o", &path);
  if (const char* text = path_text(mrb, path)) fileops_mount(text);
  return mrb_nil_value();
}

// In the class's order; load_image is bound beside the image loader.
const FfiNativeRow k_file_rows[] = {
    {"mtime", file_mtime, MRB_ARGS_REQ(1)},
    {"path_exists", file_path_exists, MRB_ARGS_REQ(1)},
    {"read", file_read, MRB_ARGS_REQ(1)},
    {"write", file_write, MRB_ARGS_REQ(2)},
    {"append", file_append, MRB_ARGS_REQ(2)},
    {"write_root", file_write_root, MRB_ARGS_REQ(2)},
    {"append_root", file_append_root, MRB_ARGS_REQ(2)},
    {"get_base_dir", file_get_base_dir, MRB_ARGS_ANY()},
    {"get_game_dir", file_get_game_dir, MRB_ARGS_ANY()},
    {"load_image", ffi_file_load_image, MRB_ARGS_REQ(1)},
    {"list", file_list, MRB_ARGS_REQ(1)},
    {"delete", file_delete, MRB_ARGS_ARG(1, 1)},
    {"stat", file_stat, MRB_ARGS_REQ(1)},
    {"mount", file_mount, MRB_ARGS_REQ(1)},
};

}  // namespace

void ffi_file_define(mrb_state* mrb, RClass* file_class) {
  ffi_define_rows(mrb, file_class, k_file_rows);
  // The framework's own, on the class: an instance has the natives above alone.
  mrb_define_class_method(mrb, file_class, "__screenshot_of__", file_screenshot_of, MRB_ARGS_REQ(4));
}
