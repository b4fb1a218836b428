# Vectors and square matrices as Hash records: Vec2/Vec3/Vec4 keyed :x, :y,
# :z, :w, Mat2/Mat3/Mat4 holding row vectors under 0..n-1. The engine adds
# the constructors and the arithmetic to MatrixFunctions at boot.
module MatrixFunctions
end

class Matrix
  extend MatrixFunctions
end

class Vec2 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Mat2 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Vec3 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Mat3 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Vec4 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end

class Mat4 < Hash
  def +(other)
    Matrix.add(self, other)
  end

  def *(other)
    Matrix.mul(self, other)
  end
end
