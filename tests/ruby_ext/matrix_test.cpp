// MatrixFunctions: constructors, the product and sum folds (the 2 x 2 and the
// 3 x 3 / 4 x 4 product orders are pinned here), normalize, dot, cross,
// distance, determinant, inverse, transpose and broken records.
#include <gtest/gtest.h>

#include "engine/ruby_ext/matrix.h"
#include "tests/support/ruby_ext_boot.h"

namespace {

// Evaluates each case in one shared interpreter, in order, and streams the code on a mismatch.
void run_table(RubyHarness& rb, const std::vector<RubyCase>& cases) {
  for (const RubyCase& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

// Includes MatrixFunctions at the top level so rows can call vec2, mul and the rest unqualified,
// and binds M to Matrix. EXPECT is used instead of ASSERT because gtest's ASSERT macros only work
// in functions that return void.
std::unique_ptr<RubyHarness> boot() {
  auto rb = ruby_ext_boot();
  EXPECT_EQ(rb->eval("include MatrixFunctions; M = Matrix; nil"), "nil");
  return rb;
}

}  // namespace

// The C functions work on flat row-major float arrays, and out has 16 slots, enough for the
// largest (4 x 4) result. For matrix_mul2 on [1,2;3,4] and [5,6;7,8], row 0 is 1*5+2*7 = 19 and
// 1*6+2*8 = 22, and row 1 is 43 and 50.
TEST(MatrixMath, PlainFunctions) {
  const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  float out[16];
  matrix_mul2(a, b, out);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{19, 22, 43, 50}));
  const float m3[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
  // The second argument multiplies from the left: the swap matrix exchanges m3's first two rows,
  // giving 4,5,6 / 1,2,3 / 7,8,9.
  matrix_mul_left(m3, swap, 3, out);
  EXPECT_EQ(std::vector<float>(out, out + 9), (std::vector<float>{4, 5, 6, 1, 2, 3, 7, 8, 9}));
  // 1*4 - 2*3 = -2.
  EXPECT_EQ(matrix_determinant(a, 2), -2.0f);
  // This permutation matrix has determinant 1.
  const float perm[16] = {0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(matrix_determinant(perm, 4), 1.0f);
  // A zero vector, one component negative zero, normalizes to zeros rather than dividing by its
  // zero length. EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of each output is not pinned.
  const float zero[4] = {0.0f, -0.0f, 0, 0};
  matrix_normalize(zero, 2, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  // 1*4 - 2*2 = 0, so the 2 x 2 inverse reports failure.
  const float sing[4] = {1, 2, 2, 4};
  EXPECT_FALSE(matrix_inverse2(sing, out));
}

// vecN returns an instance of VecN with keys x, y, z and w in order. The wrong argument count
// raises an ArgumentError naming the function and the count it needs. matN maps row indexes to
// VecN rows, so mat2(1, 2, 3, 4)[1][:x] is 3. Components are stored unconverted, as with nil and
// 'a'. A game-defined initialize runs, and the arguments are still placed after it recurses 200
// levels into Ruby. vec * mat gives a vector, while mat * vec gives nil.
TEST(MatrixConstructors, Table) {
  auto rb = boot();
  run_table(*rb, {
      {"v = vec2(1, 2); [v.class, v, v.keys]", "[Vec2, {:x=>1, :y=>2}, [:x, :y]]"},
      {"vec4(1, 2, 3, 4).keys", "[:x, :y, :z, :w]"},
      {"vec3(1, 2)", "ArgumentError: ~vec3~ must be given 3 arguments."},
      {"vec2", "ArgumentError: ~vec2~ must be given 2 arguments."},
      {"vec4(*[1] * 5)", "ArgumentError: ~vec4~ must be given 4 arguments."},
      {"mat2(1, 2, 3)", "ArgumentError: ~mat2~ must be given 4 arguments."},
      {"mat3(1)", "ArgumentError: ~mat3~ must be given 9 arguments."},
      {"mat4(*(1..15).to_a)", "ArgumentError: ~mat4~ must be given 16 arguments."},
      {"m = mat2(1, 2, 3, 4); [m[1][:x], m[0][:y], m.keys]", "[3, 2, [0, 1]]"},
      {"m = mat4(*(1..16).to_a); [m[3].class, m[3]]", "[Vec4, {:x=>13, :y=>14, :z=>15, :w=>16}]"},
      {"mat3(*(1..9).to_a).values.map(&:class)", "[Vec3, Vec3, Vec3]"},
      {"mat2(1, 2, 3, 4).values.map(&:class)", "[Vec2, Vec2]"},
      {"vec2(nil, 'a')", "{:x=>nil, :y=>\"a\"}"},
      {"[MatrixFunctions.vec2(3, 4) == Matrix.vec2(3, 4), Matrix.vec2(3, 4)]", "[true, {:x=>3, :y=>4}]"},
      {"Object.new.extend(MatrixFunctions).vec2(1, 1).class", "Vec2"},
      // an initialize defined by the game runs; arguments survive a deep call into Ruby
      {"class Vec3; def initialize; super; deep(200); end; def deep(n); n > 0 ? deep(n - 1) : 0; end; end; "
       "vec3('a', :b, 3.5)",
       "{:x=>\"a\", :y=>:b, :z=>3.5}"},
      {"mat3(*(1..9).to_a)[2]", "{:x=>7, :y=>8, :z=>9}"},
      {"vec2(1, 2) + vec2(3, 4)", "{:x=>4.0, :y=>6.0}"},
      {"vec2(1, 2) * mat2(1, 0, 0, 1)", "{:x=>1.0, :y=>2.0}"},
      {"mat2(1, 0, 0, 1) * vec2(1, 2)", "nil"},
  });
}

TEST(MatrixFolds, MulAndAdd) {
  auto rb = boot();
  run_table(*rb, {
      {"[M.mul, M.add]", "[nil, nil]"},
      {"[mul(2, 3), add(2, 3)]", "[6.0, 5.0]"},
      {"[mul(0.1, 3), add(0.1, 0.2)].map { |f| [f.class, f == 0.30000001192092896] }", "[[Float, true], [Float, true]]"},
      {"[mul(2), mul('s'), add(2)]", "[2, \"s\", 2]"},
      {"v = vec2(1, 2); r = mul(v); [r, r.equal?(v), r.class]", "[{:x=>1.0, :y=>2.0}, false, Vec2]"},
      {"v = vec2(1, 2); add(v).equal?(v)", "true"},
      {"mul(vec2(1, 2), nil)", "nil"},
      {"mul(nil, vec2(1, 2))", "nil"},
      {"add(vec2(1, 2), nil, vec2(3, 4))", "{:x=>4.0, :y=>6.0}"},
      {"[add(nil), add(nil, nil)]", "[nil, nil]"},
      {"[mul(vec2(1, 2), 2), mul(2, vec2(1, 2)), mul(mat2(1, 0, 0, 1), vec2(1, 2))]", "[nil, nil, nil]"},
      {"mul(vec2(1, 2), mat2(1, 2, 3, 4))", "{:x=>5.0, :y=>11.0}"},
      {"mul(mat2(1, 2, 3, 4), mat2(5, 6, 7, 8))", "{0=>{:x=>19.0, :y=>22.0}, 1=>{:x=>43.0, :y=>50.0}}"},
      // the 3 x 3 argument acts from the left: the row swap moves R's rows
      {"mul(mat3(1, 2, 3, 4, 5, 6, 7, 8, 9), mat3(0, 1, 0, 1, 0, 0, 0, 0, 1)).values",
       "[{:x=>4.0, :y=>5.0, :z=>6.0}, {:x=>1.0, :y=>2.0, :z=>3.0}, {:x=>7.0, :y=>8.0, :z=>9.0}]"},
      {"s = mat4(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1); m = mat4(*(1..16).to_a); mul(m, s)[0]",
       "{:x=>5.0, :y=>6.0, :z=>7.0, :w=>8.0}"},
      {"mul(vec3(1, 2, 3), mat3(0, 1, 0, 1, 0, 0, 0, 0, 1))", "{:x=>2.0, :y=>1.0, :z=>3.0}"},
      {"mul(vec4(1, 2, 3, 4), mat4(*(1..16).to_a))", "{:x=>30.0, :y=>70.0, :z=>110.0, :w=>150.0}"},
      // a vector times M1 then M2 is M2 applied to (M1 applied to the vector)
      {"mul(vec2(1, 2), mat2(0, 1, 1, 0), mat2(2, 0, 0, 3))", "{:x=>4.0, :y=>3.0}"},
      {"[mul(vec2(1, 2), vec2(3, 4)), mul(vec2(1, 2), vec3(1, 2, 3))]", "[{:x=>3.0, :y=>8.0}, nil]"},
      {"[mul(vec2(1, 2), mat3(*[1] * 9)), mul(mat2(1, 2, 3, 4), mat3(*[1] * 9))]", "[nil, nil]"},
      {"a = mat2(1, 2, 3, 4); b = mat2(1, 1, 1, 1); r = add(a, b); [r.class, r[0].class, r, a, b]",
       "[Mat2, Vec2, {0=>{:x=>2.0, :y=>3.0}, 1=>{:x=>4.0, :y=>5.0}}, {0=>{:x=>1, :y=>2}, 1=>{:x=>3, :y=>4}}, "
       "{0=>{:x=>1, :y=>1}, 1=>{:x=>1, :y=>1}}]"},
      {"[add(vec2(1, 2), vec3(1, 2, 3)), add(1, vec2(1, 1)), add(vec2(1, 1), 1), add(mat2(1, 1, 1, 1), mat3(*[1] * 9))]",
       "[nil, nil, nil, nil]"},
      {"add(1, 'x', nil)", "nil"},
      {"v = vec2(1, 2); mul(v, mat2(2, 0, 0, 2)); v", "{:x=>1, :y=>2}"},
      {"class Vec2Sub < Vec2; end; v = Vec2Sub.new; v[:x] = 1; v[:y] = 1; mul(v, vec2(2, 3)).class", "Vec2"},
      {"mul(*Array.new(20) { 2 })", "1048576.0"},
      {"add(*Array.new(20) { vec2(1, 1) })", "{:x=>20.0, :y=>20.0}"},
  });
}

// normalize of (3,4) gives float 0.6 and 0.8, a zero vector stays zero, and normalize! works in
// place and returns its argument. dot folds over its arguments, skipping nil and the symbol: 4 +
// 10 + 18 = 32. cross folds left. distance of (0,0) and (3,4) is 5. A diagonal 3 x 3 with 2, 3 and
// 4 has determinant 24, and a non-matrix gives 0.0. The 2 x 2 inverse of [1,2;3,4] is [4,-2;-3,1]
// divided by -2. Inverse for 3 x 3 and 4 x 4 raises, and the transpose of a 4 x 4 gives a Mat3 of
// its upper-left corner.
TEST(MatrixFunctions, SingleRecordFunctions) {
  auto rb = boot();
  run_table(*rb, {
      // 0.6f and 0.8f exactly: 10066330 / 2**24 and 13421773 / 2**24
      {"v = normalize(vec2(3, 4)); [v.class, v[:x] * 2**24, v[:y] * 2**24]", "[Vec2, 10066330.0, 13421773.0]"},
      {"v = normalize(vec2(0, 0)); [v, v.class]", "[{:x=>0.0, :y=>0.0}, Vec2]"},
      {"[normalize(mat2(1, 2, 3, 4)), normalize(5)]", "[nil, nil]"},
      {"v = vec3(0, 0, 0); [normalize!(v).equal?(v), v]", "[true, {:x=>0.0, :y=>0.0, :z=>0.0}]"},
      {"v = vec2(0, 2); normalize!(v); v", "{:x=>0.0, :y=>1.0}"},
      {"normalize!(5)", "nil"},
      {"normalize(vec2(1, 1), 2)", "ArgumentError: wrong number of arguments (given 2, expected 1)"},
      {"dot(vec2(1, 2), vec2(3, 4))", "11.0"},
      {"v = vec2(1, 2); dot(v).equal?(v)", "true"},
      {"[dot, dot(nil)]", "[nil, nil]"},
      {"dot(vec3(1, 2, 3), nil, vec3(4, 5, 6), :ignored)", "32.0"},
      {"dot(vec2(1, 2), vec3(1, 2, 3))", "nil"},
      {"cross(vec3(1, 0, 0), vec3(0, 1, 0))", "{:x=>0.0, :y=>0.0, :z=>1.0}"},
      {"a = vec3(1, 2, 3); b = vec3(4, 5, 6); c = vec3(7, 8, 10); cross(a, b, c) == cross(cross(a, b), c)", "true"},
      {"[cross(vec2(1, 2), vec2(3, 4)), cross(vec3(1, 2, 3)).class, cross]", "[nil, Vec3, nil]"},
      {"distance(vec2(0, 0), vec2(3, 4))", "5.0"},
      {"distance(vec2(0, 0), vec3(0, 0, 0))", "nil"},
      {"distance(vec2(0, 0))", "ArgumentError: wrong number of arguments (given 1, expected 2)"},
      {"determinant(mat2(1, 2, 3, 4))", "-2.0"},
      {"determinant(mat3(2, 0, 0, 0, 3, 0, 0, 0, 4))", "24.0"},
      {"determinant(mat4(0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0))", "1.0"},
      {"[determinant(vec2(1, 2)), determinant(nil)]", "[0.0, 0.0]"},
      {"m = inverse(mat2(1, 2, 3, 4)); [m.class, m]", "[Mat2, {0=>{:x=>-2.0, :y=>1.0}, 1=>{:x=>1.5, :y=>-0.5}}]"},
      {"[inverse(mat2(1, 2, 2, 4)), inverse(vec2(1, 2))]", "[nil, nil]"},
      {"inverse(mat3(1, 0, 0, 0, 1, 0, 0, 0, 1))", "ArgumentError: ~inverse~ for ~mat3~ not implemented yet."},
      {"inverse(mat4(*[0] * 16))", "ArgumentError: ~inverse~ for ~mat4~ not implemented yet."},
      {"transpose(mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)).values",
       "[{:x=>1.0, :y=>4.0, :z=>7.0}, {:x=>2.0, :y=>5.0, :z=>8.0}, {:x=>3.0, :y=>6.0, :z=>9.0}]"},
      {"t = transpose(mat4(*(1..16).to_a)); [t.class, t.values]",
       "[Mat3, [{:x=>1.0, :y=>5.0, :z=>9.0}, {:x=>2.0, :y=>6.0, :z=>10.0}, {:x=>3.0, :y=>7.0, :z=>11.0}]]"},
  });
}

// A missing component, a string, or a row that is not a vector reads as 0. Numbers are rounded to
// float, so 16777217 becomes 16777216. A Mat2 missing a row has determinant 0. transpose of nil,
// of 5 or of a vector gives a Mat3 of zeros, and a Mat2 is padded with zeros. In the last row :y
// is missing, so the default proc runs the collector and returns 7, giving 7 * 2 = 14.
TEST(MatrixFunctions, BrokenRecordsReadAsZeros) {
  auto rb = boot();
  run_table(*rb, {
      {"v = Vec2.new; v[:x] = 1; mul(v)", "{:x=>1.0, :y=>0.0}"},
      {"mul(vec2('abc', 16777217))", "{:x=>0.0, :y=>16777216.0}"},
      {"mul(vec2(2**40 + 1, 1.5))", "{:x=>1099511627776.0, :y=>1.5}"},
      {"m = Mat2.new; m[0] = 5; m[1] = [1, 2]; mul(m)", "{0=>{:x=>0.0, :y=>0.0}, 1=>{:x=>0.0, :y=>0.0}}"},
      {"m = mat2(1, 2, 3, 4); m.delete(1); determinant(m)", "0.0"},
      {"[transpose(nil).values, transpose(5)[0], transpose(vec3(1, 2, 3))[2]]",
       "[[{:x=>0.0, :y=>0.0, :z=>0.0}, {:x=>0.0, :y=>0.0, :z=>0.0}, {:x=>0.0, :y=>0.0, :z=>0.0}], "
       "{:x=>0.0, :y=>0.0, :z=>0.0}, {:x=>0.0, :y=>0.0, :z=>0.0}]"},
      {"transpose(mat2(1, 2, 3, 4))[0]", "{:x=>1.0, :y=>3.0, :z=>0.0}"},
      // a component with a default proc that runs the collector mid-read
      {"v = Vec2.new { |h, k| GC.start; 7 }; v[:x] = 1; mul(v, vec2(2, 2))", "{:x=>2.0, :y=>14.0}"},
  });
}
