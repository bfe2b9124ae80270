// Small vector types and scalar helpers. Header-only, allocation-free.
// Every operation is evaluated in the written order with each step rounded on
// its own, so results are bit-identical for the same build and C library.
// Helpers that call a maths routine are templates on the maths policy
// (velqo/maths.hpp) in velqo::kernels; the functions of the same name in
// velqo compute with the C library.
#pragma once

#include <cmath>

#include "velqo/c_library_maths.hpp"
#include "velqo/portable/compiler.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo {

struct Vec2 {
  double x = 0.0;
  double y = 0.0;

  double dot(const Vec2& b) const { return x * b.x + y * b.y; }
  double cross(const Vec2& b) const { return x * b.y - y * b.x; }  // scalar z
  double norm() const { return std::hypot(x, y); }
  double squared_norm() const { return x * x + y * y; }

  Vec2& operator+=(const Vec2& b) {
    x += b.x;
    y += b.y;
    return *this;
  }
  Vec2& operator-=(const Vec2& b) {
    x -= b.x;
    y -= b.y;
    return *this;
  }
  Vec2& operator*=(double s) {
    x *= s;
    y *= s;
    return *this;
  }
};

inline Vec2 operator+(const Vec2& a, const Vec2& b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(const Vec2& a, const Vec2& b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(const Vec2& a, double s) { return {a.x * s, a.y * s}; }
inline Vec2 operator-(const Vec2& a) { return {-a.x, -a.y}; }

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  double dot(const Vec3& b) const { return x * b.x + y * b.y + z * b.z; }
  Vec3 cross(const Vec3& b) const {
    return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x};
  }
  // Summed as (x*x + y*y) + z*z, unlike Vec2, which uses hypot.
  double norm() const { return std::sqrt((x * x + y * y) + z * z); }
  double squared_norm() const { return x * x + y * y + z * z; }
  Vec2 xy() const { return {x, y}; }

  Vec3& operator+=(const Vec3& b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  Vec3& operator-=(const Vec3& b) {
    x -= b.x;
    y -= b.y;
    z -= b.z;
    return *this;
  }
  Vec3& operator*=(double s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
};

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }

// lo when v < lo, else hi when hi < v, else v. A NaN v passes through
// unchanged; an inverted pair of bounds is not detected.
inline double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (hi < v) return hi;
  return v;
}

namespace kernels {

// Result in the closed interval [-pi, pi]; both ends are kept, -0.0 stays -0.0,
// non-finite angles give NaN.
// T: double, or lanes with PortableMaths.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE T wrap_to_pi(T angle) {
  const SinCos<T> both = M::sincos(angle);
  return M::atan2(both.sin, both.cos);
}

}  // namespace kernels

// kernels::wrap_to_pi with the C library.
inline double wrap_to_pi(double angle) { return kernels::wrap_to_pi<CLibraryMaths>(angle); }

}  // namespace velqo
