// Single-precision vector and matrix arithmetic (matrix.h).
#include "engine/ruby_ext/matrix.h"

#include <cmath>

// Carries out the vector and row-major n x n matrix arithmetic of matrix.h in float. Each float
// sum starts from its first product instead of zero, and matrix_distance alone sums in double.
// Determinants expand along row 0: the 4 x 4 case builds each 3 x 3 minor with minor4 and
// evaluates it with det3. The 2 x 2 inverse scales the swapped and negated entries by one over
// that determinant.
void matrix_apply(const float* m, const float* v, int n, float* out) {
  for (int i = 0; i < n; i++) {
    // Starting from the first product, not 0.0f, keeps a lone -0.0 product negative, since 0.0f +
    // -0.0f is +0.0.
    float s = m[i * n] * v[0];
    for (int j = 1; j < n; j++) s = s + m[i * n + j] * v[j];
    out[i] = s;
  }
}

void matrix_mul2(const float* a, const float* b, float* out) {
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) out[i * 2 + j] = a[i * 2] * b[j] + a[i * 2 + 1] * b[2 + j];
  }
}

void matrix_mul_left(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      // Row i of b against column j of a, so the result is B times A.
      float s = b[i * n] * a[j];
      for (int k = 1; k < n; k++) s = s + b[i * n + k] * a[k * n + j];
      out[i * n + j] = s;
    }
  }
}

void matrix_mul_components(const float* a, const float* b, int n, float* out) {
  for (int j = 0; j < n; j++) out[j] = a[j] * b[j];
}

void matrix_add_components(const float* a, const float* b, int count, float* out) {
  for (int j = 0; j < count; j++) out[j] = a[j] + b[j];
}

float matrix_dot(const float* a, const float* b, int n) {
  float s = a[0] * b[0];
  for (int j = 1; j < n; j++) s = s + a[j] * b[j];
  return s;
}

void matrix_normalize(const float* v, int n, float* out) {
  bool zero = true;
  // -0.0 == 0.0 holds, so it counts as zero, while any NaN compares unequal and goes on to the
  // division.
  for (int j = 0; j < n; j++) zero = zero && v[j] == 0.0f;
  if (zero) {
    for (int j = 0; j < n; j++) out[j] = 0.0f;
    return;
  }
  float sq = v[0] * v[0];
  for (int j = 1; j < n; j++) sq = sq + v[j] * v[j];
  float len = std::sqrt(sq);
  for (int j = 0; j < n; j++) out[j] = v[j] / len;
}

void matrix_cross(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

float matrix_distance(const float* a, const float* b, int n) {
  double sum = 0.0;
  for (int j = 0; j < n; j++) {
    // The difference is rounded in float before it is widened to double.
    double d = static_cast<double>(a[j] - b[j]);
    sum += d * d;
  }
  return static_cast<float>(std::sqrt(sum));
}

namespace {

float det3(float m00, float m01, float m02, float m10, float m11, float m12, float m20, float m21, float m22) {
  float first = m00 * (m11 * m22 - m12 * m21);
  float second = m01 * (m10 * m22 - m12 * m20);
  float third = m02 * (m10 * m21 - m11 * m20);
  // Grouped as (first - second) + third, so the roundings follow the cofactor order.
  return (first - second) + third;
}

// Determinant of the 3 x 3 block of a 4 x 4 matrix without row 0 and column `skip`.
float minor4(const float* m, int skip) {
  float e[9];
  int k = 0;
  for (int i = 1; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      // With skip = 1 the block keeps columns 0, 2 and 3 of rows 1 to 3.
      if (j != skip) e[k++] = m[i * 4 + j];
    }
  }
  return det3(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8]);
}

}  // namespace

float matrix_determinant(const float* m, int n) {
  if (n == 2) return m[0] * m[3] - m[1] * m[2];
  if (n == 3) return det3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
  if (n == 4) {
    float s = m[0] * minor4(m, 0) - m[1] * minor4(m, 1);
    s = s + m[2] * minor4(m, 2);
    return s - m[3] * minor4(m, 3);
  }
  // Any size other than 2, 3 or 4 gives 0.
  return 0.0f;
}

bool matrix_inverse2(const float* m, float* out) {
  float det = matrix_determinant(m, 2);
  if (det == 0.0f) return false;
  float inv = 1.0f / det;
  out[0] = m[3] * inv;
  out[1] = -m[1] * inv;
  out[2] = -m[2] * inv;
  out[3] = m[0] * inv;
  return true;
}

void matrix_transpose3(const float* m, float* out) {
  for (int i = 0; i < 3; i++) {
    // Writing into m itself would overwrite entries not yet read, so out is a separate array.
    for (int j = 0; j < 3; j++) out[j * 3 + i] = m[i * 3 + j];
  }
}
