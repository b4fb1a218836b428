// Single-precision vector and matrix arithmetic for the MatrixFunctions
// natives. Vectors are float arrays of n = 2, 3 or 4 components; matrices are
// n x n float arrays in row-major order (m[i * n + j] is row i, column j).
// Every product is a float multiply and every sum is added in index order.
#pragma once

// Formula a: out_i = sum_j m[i][j] * v_j (the matrix applied to a column vector).
void matrix_apply(const float* m, const float* v, int n, float* out);
// 2 x 2 product A * B: C[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j].
void matrix_mul2(const float* a, const float* b, float* out);
// 3 x 3 and 4 x 4 product with the argument on the left: C[i][j] = sum_k B[i][k] * A[k][j].
void matrix_mul_left(const float* a, const float* b, int n, float* out);
// Componentwise products.
void matrix_mul_components(const float* a, const float* b, int n, float* out);
void matrix_add_components(const float* a, const float* b, int count, float* out);
float matrix_dot(const float* a, const float* b, int n);
// Unit vector; an all-zero vector (-0.0 counts, NaN does not) gives zeros.
void matrix_normalize(const float* v, int n, float* out);
void matrix_cross(const float* a, const float* b, float* out);
// Differences in float, squares summed and rooted in double, narrowed to float.
float matrix_distance(const float* a, const float* b, int n);
// Expansion along row 0 (n = 2, 3, 4).
float matrix_determinant(const float* m, int n);
// false when the determinant is exactly 0 (a NaN determinant is not zero).
bool matrix_inverse2(const float* m, float* out);
void matrix_transpose3(const float* m, float* out);
