# Vectors and square matrices as Hash records: Vec2/Vec3/Vec4 keyed :x, :y,
# :z, :w, Mat2/Mat3/Mat4 holding row vectors under 0..n-1. The engine adds
# the constructors and the arithmetic to MatrixFunctions at boot.
module MatrixFunctions
end

class Matrix
  extend MatrixFunctions
end

# Their + and * go to Matrix.add and Matrix.mul.
module MatrixOperators
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Vec2 < Hash; include MatrixOperators; end
class Vec3 < Hash; include MatrixOperators; end
class Vec4 < Hash; include MatrixOperators; end
class Mat2 < Hash; include MatrixOperators; end
class Mat3 < Hash; include MatrixOperators; end
class Mat4 < Hash; include MatrixOperators; end
