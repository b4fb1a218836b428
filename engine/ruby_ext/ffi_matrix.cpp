// MatrixFunctions natives: the vec2..mat4 constructors and the arithmetic
// over Vec2/Vec3/Vec4/Mat2/Mat3/Mat4 records (Hash subclasses keyed :x, :y,
// :z, :w; matrix rows under the Integer keys 0..n-1). Records are read into
// float arrays, combined by matrix.h and written back as new Floats.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/variable.h>

#include "engine/ruby_ext/ffi_common.h"
#include "engine/ruby_ext/matrix.h"
#include "engine/ruby_ext/ruby_ext.h"

namespace {

// kVec2..kMat4 run 0..5 and index MatrixSlots::cls; kNone marks a value that is not a record.
enum Kind { kNone = -1, kVec2, kVec3, kVec4, kMat2, kMat3, kMat4 };

// cls holds the six record classes, comp holds the Symbols :x, :y, :z, :w, and new_ holds :new.
// All are filled by matrix_register, which must run before any function here.
struct MatrixSlots {
  RClass* cls[6];  // indexed by Kind
  mrb_value comp[4];
  mrb_sym new_;
};
MatrixSlots g;

bool is_mat(Kind k) { return k >= kMat2; }
// Side length: kVec3 gives 3 and kMat3 gives 4 - 3 + 2 = 3. count_of then gives 3 for kVec3 and 9
// for kMat3, and 16 for kMat4, the largest float buffer used.
int size_of(Kind k) { return is_mat(k) ? k - kMat2 + 2 : k - kVec2 + 2; }
int count_of(Kind k) { return is_mat(k) ? size_of(k) * size_of(k) : size_of(k); }
// The vector kind used for a matrix's rows, e.g. vec_kind(3) is kVec3.
Kind vec_kind(int n) { return static_cast<Kind>(kVec2 + n - 2); }

// The record kind of v, tested in the order Vec2, Vec3, Vec4, Mat2, Mat3, Mat4.
Kind kind_of(mrb_state* mrb, mrb_value v) {
  // Immediate values cannot be Hash records, so they skip the class checks.
  if (mrb_immediate_p(v)) return kNone;
  for (int k = kVec2; k <= kMat4; k++) {
    // The first matching class wins. If one record class descended from an earlier one in this
    // order, its instances would be read as the earlier kind.
    if (mrb_obj_is_kind_of(mrb, v, g.cls[k])) return static_cast<Kind>(k);
  }
  return kNone;
}

// A component or a row: a value that is not a Hash reads as an empty one,
// so a broken row reads as zeros instead of being dereferenced.
mrb_value hash_at(mrb_state* mrb, mrb_value h, mrb_value key) {
  return mrb_hash_p(h) ? mrb_hash_get(mrb, h, key) : mrb_nil_value();
}

float matrix_component(mrb_state* mrb, mrb_value rec, int j) {
  return rbext_float32(hash_at(mrb, rec, g.comp[j]));
}

void read_vec(mrb_state* mrb, mrb_value v, int n, float* out) {
  for (int j = 0; j < n; j++) out[j] = matrix_component(mrb, v, j);
}

void read_mat(mrb_state* mrb, mrb_value m, int n, float* out) {
  int ai = mrb_gc_arena_save(mrb);
  for (int i = 0; i < n; i++) {
    // Row i is stored under the Integer key i. It is pinned while its components are read, and the
    // arena is reset per row so it stays bounded for n rows.
    mrb_value row = hash_at(mrb, m, mrb_int_value(mrb, i));
    mrb_gc_protect(mrb, row);
    // Rows are stored row-major: for a 3x3 matrix, row 1 fills out[3..5].
    read_vec(mrb, row, n, out + i * n);
    mrb_gc_arena_restore(mrb, ai);
  }
}

void read_record(mrb_state* mrb, mrb_value v, Kind k, float* out) {
  if (is_mat(k)) {
    read_mat(mrb, v, size_of(k), out);
  } else {
    read_vec(mrb, v, size_of(k), out);
  }
}

// A new, empty record made by the class's own `new` (pinned in the arena).
mrb_value new_record(mrb_state* mrb, Kind k) {
  // Going through the class's own `new` lets any Ruby-level override run. The Hash check that
  // follows guards the mrb_hash_set calls made on the result.
  mrb_value v = mrb_funcall_argv(mrb, mrb_obj_value(g.cls[k]), g.new_, 0, nullptr);
  mrb_gc_protect(mrb, v);
  if (!mrb_hash_p(v)) {
    mrb_raisef(mrb, E_TYPE_ERROR, "~%C.new~ must give a Hash, but gave %v.", g.cls[k], v);
  }
  return v;
}

void write_vec(mrb_state* mrb, mrb_value v, int n, const float* f) {
  // Each component is written as a new Float, whatever type it had before.
  for (int j = 0; j < n; j++) mrb_hash_set(mrb, v, g.comp[j], mrb_float_value(mrb, f[j]));
}

mrb_value make_record(mrb_state* mrb, Kind k, const float* f) {
  mrb_value rec = new_record(mrb, k);
  int n = size_of(k);
  if (!is_mat(k)) {
    write_vec(mrb, rec, n, f);
    return rec;
  }
  // A matrix record's rows are fresh vector records of the same size: for Mat3, row i is a Vec3
  // under key i holding f[3i..3i+2].
  for (int i = 0; i < n; i++) {
    mrb_value row = new_record(mrb, vec_kind(n));
    write_vec(mrb, row, n, f + i * n);
    mrb_hash_set(mrb, rec, mrb_int_value(mrb, i), row);
  }
  return rec;
}

RbextArgs star_args(mrb_state* mrb) {
  const mrb_value* argv;
  mrb_int argc;
  // Arguments are taken uncopied and handed straight to rbext_args_copy; callers read them through
  // the returned RbextArgs.
  mrb_get_args(mrb, "*!", &argv, &argc);
  RbextArgs a;
  rbext_args_copy(mrb, argv, argc, &a);
  return a;
}

// ---- constructors ---------------------------------------------------------------

mrb_value construct(mrb_state* mrb, Kind k, const char* name) {
  RbextArgs a = star_args(mrb);
  int n = size_of(k);
  int count = count_of(k);
  // The count must match exactly: mat4 needs 16 arguments, vec3 needs 3.
  if (a.n != count) mrb_raisef(mrb, E_ARGUMENT_ERROR, "~%s~ must be given %d arguments.", name, count);
  mrb_value rec = new_record(mrb, k);
  if (!is_mat(k)) {
    // Arguments are stored as given, not converted to Float, unlike records built by make_record.
    for (int j = 0; j < n; j++) mrb_hash_set(mrb, rec, g.comp[j], a.small[j]);
    return rec;
  }
  mrb_value rows[4];
  for (int i = 0; i < n; i++) rows[i] = new_record(mrb, vec_kind(n));
  for (int i = 0; i < n; i++) {
    // Arguments fill rows in row-major order: mat2(a, b, c, d) gives row 0 {x: a, y: b} and row 1
    // {x: c, y: d}.
    for (int j = 0; j < n; j++) mrb_hash_set(mrb, rows[i], g.comp[j], a.small[i * n + j]);
  }
  for (int i = 0; i < n; i++) mrb_hash_set(mrb, rec, mrb_int_value(mrb, i), rows[i]);
  return rec;
}

mrb_value f_vec2(mrb_state* mrb, mrb_value) { return construct(mrb, kVec2, "vec2"); }
mrb_value f_vec3(mrb_state* mrb, mrb_value) { return construct(mrb, kVec3, "vec3"); }
mrb_value f_vec4(mrb_state* mrb, mrb_value) { return construct(mrb, kVec4, "vec4"); }
mrb_value f_mat2(mrb_state* mrb, mrb_value) { return construct(mrb, kMat2, "mat2"); }
mrb_value f_mat3(mrb_state* mrb, mrb_value) { return construct(mrb, kMat3, "mat3"); }
mrb_value f_mat4(mrb_state* mrb, mrb_value) { return construct(mrb, kMat4, "mat4"); }

// ---- folds ----------------------------------------------------------------------

// The running result of a fold. It stays the argument itself (`orig`) until
// an operation produces a new value, which is then held as floats and turned
// into a Ruby value once, at the end.
struct Acc {
  Kind kind = kNone;
  bool number = false;
  // Set once the result may differ from orig. acc_finish then builds a new Float or record from v
  // instead of returning orig.
  bool fresh = false;
  mrb_value orig = mrb_nil_value();
  float v[16] = {};
};

// mul passes copy_records true, so even a single record comes back as a new record. add and cross
// pass false, so a lone operand is returned itself. A number is never marked fresh here, so mul(5)
// returns the same 5.
void acc_start(mrb_state* mrb, Acc* r, mrb_value first, bool copy_records) {
  r->orig = first;
  r->number = rbext_number_p(first);
  r->kind = r->number ? kNone : kind_of(mrb, first);
  if (r->number) r->v[0] = rbext_float32(first);
  if (r->kind != kNone) {
    read_record(mrb, first, r->kind, r->v);
    r->fresh = copy_records;
  }
}

mrb_value acc_finish(mrb_state* mrb, const Acc& r) {
  // With no operation applied, the original object comes back untouched.
  if (!r.fresh) return r.orig;
  if (r.number) return mrb_float_value(mrb, r.v[0]);
  return make_record(mrb, r.kind, r.v);
}

// One step of mul; false when the pair is not supported.
bool mul_step(mrb_state* mrb, Acc* r, mrb_value b) {
  if (r->number) {
    // A number combines only with another number; number times record is unsupported and yields
    // nil.
    if (!rbext_number_p(b)) return false;
    r->v[0] = r->v[0] * rbext_float32(b);
    r->fresh = true;
    return true;
  }
  Kind bk = kind_of(mrb, b);
  if (r->kind == kNone || bk == kNone) return false;
  float bv[16], out[16];
  int n = size_of(r->kind);
  // Equal vector kinds multiply per component, e.g. (1, 2) and (3, 4) give (3, 8).
  if (!is_mat(r->kind) && bk == r->kind) {  // componentwise
    read_vec(mrb, b, n, bv);
    matrix_mul_components(r->v, bv, n, out);
  } else if (!is_mat(r->kind) && is_mat(bk) && size_of(bk) == n) {  // formula a
    read_mat(mrb, b, n, bv);
    matrix_apply(bv, r->v, n, out);
  } else if (is_mat(r->kind) && bk == r->kind) {
    read_mat(mrb, b, n, bv);
    // For equal matrix kinds the operand order differs by size: matrix_mul2 receives (R, B), while
    // matrix_mul_left receives the same pair for 3x3 and 4x4.
    if (n == 2) {
      matrix_mul2(r->v, bv, out);  // R * B
    } else {
      matrix_mul_left(r->v, bv, n, out);  // B * R
    }
  } else {
    // Any other pairing, such as a matrix followed by a vector or sizes that differ, makes mul
    // return nil.
    return false;
  }
  // The kind is unchanged, so count_of(r->kind) floats are copied back: 4 for a Vec4 times a Mat4.
  for (int i = 0; i < count_of(r->kind); i++) r->v[i] = out[i];
  return true;
}

mrb_value f_mul(mrb_state* mrb, mrb_value) {
  RbextArgs a = star_args(mrb);
  // mul() with no arguments, or with any nil argument, returns nil before anything is read.
  if (a.n == 0) return mrb_nil_value();
  for (mrb_int i = 0; i < a.n; i++) {
    if (mrb_nil_p(rbext_args_at(mrb, a, i))) return mrb_nil_value();
  }
  Acc r;
  acc_start(mrb, &r, rbext_args_at(mrb, a, 0), true);
  for (mrb_int i = 1; i < a.n; i++) {
    if (!mul_step(mrb, &r, rbext_args_at(mrb, a, i))) return mrb_nil_value();
  }
  return acc_finish(mrb, r);
}

// add and cross: nils skipped; the first other argument is the result itself.
template <bool (*Step)(mrb_state*, Acc*, mrb_value)>
mrb_value skip_nil_fold(mrb_state* mrb) {
  // Example: add(nil, v, nil) returns v itself, and add(1, 2) returns the Float 3.0.
  RbextArgs a = star_args(mrb);
  Acc r;
  bool started = false;
  for (mrb_int i = 0; i < a.n; i++) {
    mrb_value b = rbext_args_at(mrb, a, i);
    if (mrb_nil_p(b)) continue;
    if (!started) {
      acc_start(mrb, &r, b, false);
      started = true;
    } else if (!Step(mrb, &r, b)) {
      return mrb_nil_value();
    }
  }
  // With no arguments, or only nils, the result is nil.
  return started ? acc_finish(mrb, r) : mrb_nil_value();
}

bool add_step(mrb_state* mrb, Acc* r, mrb_value b) {
  if (r->number) {
    if (!rbext_number_p(b)) return false;
    r->v[0] = r->v[0] + rbext_float32(b);
    r->fresh = true;
    return true;
  }
  // Records add only with the exact same kind, over all count_of entries, so two Mat3s add all 9
  // components.
  if (r->kind == kNone || kind_of(mrb, b) != r->kind) return false;
  float bv[16];
  read_record(mrb, b, r->kind, bv);
  matrix_add_components(r->v, bv, count_of(r->kind), r->v);
  r->fresh = true;
  return true;
}

bool cross_step(mrb_state* mrb, Acc* r, mrb_value b) {
  // Both the running result and the next operand must be Vec3. A number first always fails, so
  // cross(1, v) is nil.
  if (r->kind != kVec3 || kind_of(mrb, b) != kVec3) return false;
  float bv[3], out[3];
  read_vec(mrb, b, 3, bv);
  matrix_cross(r->v, bv, out);
  for (int j = 0; j < 3; j++) r->v[j] = out[j];
  r->fresh = true;
  return true;
}

mrb_value f_add(mrb_state* mrb, mrb_value) { return skip_nil_fold<add_step>(mrb); }
mrb_value f_cross(mrb_state* mrb, mrb_value) { return skip_nil_fold<cross_step>(mrb); }

// ---- single-record functions ----------------------------------------------------------

Kind vector_kind_of(mrb_state* mrb, mrb_value v) {
  Kind k = kind_of(mrb, v);
  // Matrices are filtered out, so the vector functions below return nil for them.
  return k != kNone && !is_mat(k) ? k : kNone;
}

mrb_value normalize(mrb_state* mrb, bool in_place) {
  mrb_value v;
  mrb_get_args(mrb, "o", &v);
  Kind k = vector_kind_of(mrb, v);
  if (k == kNone) return mrb_nil_value();
  int n = size_of(k);
  float in[4], out[4];
  read_vec(mrb, v, n, in);
  matrix_normalize(in, n, out);
  // Only the non-bang form builds a new record; the bang form overwrites v's components and
  // returns v.
  if (!in_place) return make_record(mrb, k, out);
  if (mrb_hash_p(v)) write_vec(mrb, v, n, out);
  return v;
}

mrb_value f_normalize(mrb_state* mrb, mrb_value) { return normalize(mrb, false); }
mrb_value f_normalize_bang(mrb_state* mrb, mrb_value) { return normalize(mrb, true); }

mrb_value f_dot(mrb_state* mrb, mrb_value) {
  RbextArgs a = star_args(mrb);
  mrb_value pick[2];
  int found = 0;
  // Only the first two non-nil arguments are considered. dot(nil, v) returns v unchanged, and a
  // second operand of a different kind gives nil.
  for (mrb_int i = 0; i < a.n && found < 2; i++) {
    mrb_value v = rbext_args_at(mrb, a, i);
    if (!mrb_nil_p(v)) pick[found++] = v;
  }
  if (found == 0) return mrb_nil_value();
  if (found == 1) return pick[0];
  Kind k = vector_kind_of(mrb, pick[0]);
  if (k == kNone || kind_of(mrb, pick[1]) != k) return mrb_nil_value();
  float x[4], y[4];
  read_vec(mrb, pick[0], size_of(k), x);
  read_vec(mrb, pick[1], size_of(k), y);
  return mrb_float_value(mrb, matrix_dot(x, y, size_of(k)));
}

mrb_value f_distance(mrb_state* mrb, mrb_value) {
  mrb_value a, b;
  // "oo" raises ArgumentError unless exactly two arguments are given.
  mrb_get_args(mrb, "oo", &a, &b);
  Kind k = vector_kind_of(mrb, a);
  if (k == kNone || kind_of(mrb, b) != k) return mrb_nil_value();
  float x[4], y[4];
  read_vec(mrb, a, size_of(k), x);
  read_vec(mrb, b, size_of(k), y);
  return mrb_float_value(mrb, matrix_distance(x, y, size_of(k)));
}

mrb_value f_determinant(mrb_state* mrb, mrb_value) {
  mrb_value m;
  mrb_get_args(mrb, "o", &m);
  Kind k = kind_of(mrb, m);
  // Anything that is not a matrix gives 0.0, not nil.
  if (!is_mat(k)) return mrb_float_value(mrb, 0.0);
  float e[16];
  read_mat(mrb, m, size_of(k), e);
  return mrb_float_value(mrb, matrix_determinant(e, size_of(k)));
}

mrb_value f_inverse(mrb_state* mrb, mrb_value) {
  mrb_value m;
  mrb_get_args(mrb, "o", &m);
  switch (kind_of(mrb, m)) {
    case kMat2: {
      float e[4], out[4];
      read_mat(mrb, m, 2, e);
      // nil whenever matrix_inverse2 reports that it could not invert.
      if (!matrix_inverse2(e, out)) return mrb_nil_value();
      return make_record(mrb, kMat2, out);
    }
    case kMat3:
      mrb_raise(mrb, E_ARGUMENT_ERROR, "~inverse~ for ~mat3~ not implemented yet.");
    case kMat4:
      mrb_raise(mrb, E_ARGUMENT_ERROR, "~inverse~ for ~mat4~ not implemented yet.");
    default:
      return mrb_nil_value();
  }
}

mrb_value f_transpose(mrb_state* mrb, mrb_value) {
  mrb_value m;
  mrb_get_args(mrb, "o", &m);
  float e[9], out[9];
  // Whatever the argument is, three rows of x, y, z are read and a Mat3 is built. Absent rows or
  // components go through hash_at and rbext_float32 like any other read.
  read_mat(mrb, m, 3, e);
  matrix_transpose3(e, out);
  return make_record(mrb, kMat3, out);
}

struct MatrixRow {
  const char* name;
  mrb_func_t fn;
};

// Every entry is registered with MRB_ARGS_ANY; each function checks its own arguments.
const MatrixRow kRows[] = {
    {"vec2", f_vec2}, {"mat2", f_mat2}, {"vec3", f_vec3}, {"mat3", f_mat3},
    {"vec4", f_vec4}, {"mat4", f_mat4}, {"mul", f_mul}, {"add", f_add},
    {"normalize", f_normalize}, {"normalize!", f_normalize_bang}, {"dot", f_dot}, {"cross", f_cross},
    {"distance", f_distance}, {"determinant", f_determinant}, {"inverse", f_inverse},
    {"transpose", f_transpose},
};

}  // namespace

void matrix_register(mrb_state* mrb) {
  static const struct {
    const char* name;
    Kind kind;
  } kClasses[] = {{"Vec2", kVec2}, {"Mat2", kMat2}, {"Vec3", kVec3},
                  {"Mat3", kMat3}, {"Vec4", kVec4}, {"Mat4", kMat4}};
  mrb_value object = mrb_obj_value(mrb->object_class);
  for (const auto& c : kClasses) {
    // mrb_const_get raises when a class is not defined, and mrb_check_type raises TypeError when
    // the constant is not a class.
    mrb_value v = mrb_const_get(mrb, object, mrb_intern_cstr(mrb, c.name));
    mrb_check_type(mrb, v, MRB_TT_CLASS);
    g.cls[c.kind] = mrb_class_ptr(v);
  }
  const char* comps[4] = {"x", "y", "z", "w"};
  for (int j = 0; j < 4; j++) g.comp[j] = mrb_symbol_value(mrb_intern_cstr(mrb, comps[j]));
  g.new_ = mrb_intern_lit(mrb, "new");
  mrb_value mf = mrb_const_get(mrb, object, mrb_intern_lit(mrb, "MatrixFunctions"));
  mrb_check_type(mrb, mf, MRB_TT_MODULE);
  for (const MatrixRow& row : kRows) {
    int ai = mrb_gc_arena_save(mrb);
    // As module functions these can be called as MatrixFunctions.mul or, where the module is
    // included, as private instance methods.
    mrb_define_module_function(mrb, mrb_class_ptr(mf), row.name, row.fn, MRB_ARGS_ANY());
    mrb_gc_arena_restore(mrb, ai);
  }
}
