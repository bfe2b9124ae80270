// Every portable routine instantiated with lanes against the same routine
// instantiated with double, directly, over the same arguments (edge values,
// raw bit patterns, the tiers' typical ranges): every lane the scalar bits,
// in blocks where all lanes take the common path and in blocks where some take
// a rare one (which is recomputed per lane), for two lanes and, where the
// processor has it, four AVX2 lanes.
#include "instruction_set.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"

#include "velqo/maths.hpp"
#include "velqo/portable_maths.hpp"
#include "velqo/vectors.hpp"

namespace velqo {
namespace {

using test::bits_of;
using test::same_value_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Function { kAtan, kAtan2, kSin, kCos, kTanh, kPow, kHypot, kWrapToPi };

double from_bits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

double scalar(Function f, double x, double y) {
  switch (f) {
    case Function::kAtan: return portable::atan(x);
    case Function::kAtan2: return portable::atan2(x, y);
    case Function::kSin: return portable::sin(x);
    case Function::kCos: return portable::cos(x);
    case Function::kTanh: return portable::tanh(x);
    case Function::kPow: return portable::pow(x, y);
    case Function::kHypot: return portable::hypot(x, y);
    case Function::kWrapToPi: return kernels::wrap_to_pi<PortableMaths>(x);
  }
  return kNaN;
}

// out[i] = f(x[i], y[i]) through W-lane blocks; n a multiple of 4.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void apply(Function f, const double* x, const double* y, double* out,
                                        std::size_t n) {
  using D = typename portable::Lanes<W>::D;
  for (std::size_t i = 0; i < n; i += W) {
    D a;
    D b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, y + i, sizeof b);
    D r{};
    switch (f) {
      case Function::kAtan: r = portable::atan(a); break;
      case Function::kAtan2: r = portable::atan2(a, b); break;
      case Function::kSin: r = portable::sincos(a).sin; break;
      case Function::kCos: r = portable::sincos(a).cos; break;
      case Function::kTanh: r = portable::tanh(a); break;
      case Function::kPow: r = portable::pow(a, b); break;
      case Function::kHypot: r = portable::hypot(a, b); break;
      case Function::kWrapToPi: r = kernels::wrap_to_pi<PortableMaths>(a); break;
    }
    std::memcpy(out + i, &r, sizeof r);
  }
}

void apply_two_lanes(Function f, const double* x, const double* y, double* out, std::size_t n) {
  apply<2>(f, x, y, out, n);
}

#if defined(VELQO_AVX2_KERNELS)
VELQO_TARGET_AVX2 void apply_four_lanes(Function f, const double* x, const double* y, double* out,
                                        std::size_t n) {
  apply<4>(f, x, y, out, n);
}
#endif

// Random doubles of every kind: raw bit patterns (any exponent, subnormals,
// infinities, NaNs), and values in [lo, hi) where the tiers call the routine.
std::vector<double> arguments(std::uint64_t seed, double lo, double hi,
                              const std::vector<double>& edges) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> typical(lo, hi);
  std::vector<double> v = edges;
  for (int i = 0; i < 20000; ++i) v.push_back(from_bits(rng()));
  for (int i = 0; i < 20000; ++i) v.push_back(typical(rng));
  // Blocks of typical values only, so the all-common paths run too.
  while (v.size() % 4 != 0) v.push_back(typical(rng));
  return v;
}

void expect_lanes_match_scalar(Function f, const char* name, const std::vector<double>& x,
                               const std::vector<double>& y) {
  ASSERT_EQ(x.size(), y.size());
  struct Kernel {
    const char* name;
    void (*apply)(Function, const double*, const double*, double*, std::size_t);
  };
  std::vector<Kernel> kernels = {{"two lanes", &apply_two_lanes}};
#if defined(VELQO_AVX2_KERNELS)
  if (internal::processor_has_avx2()) kernels.push_back({"avx2", &apply_four_lanes});
#endif
  for (const Kernel& kernel : kernels) {
    std::vector<double> out(x.size());
    kernel.apply(f, x.data(), y.data(), out.data(), x.size());
    int failures = 0;
    for (std::size_t i = 0; i < x.size() && failures < 5; ++i) {
      const double expected = scalar(f, x[i], y[i]);
      if (!same_value_bits(out[i], expected)) {
        ++failures;
        ADD_FAILURE() << name << " (" << kernel.name << ") at " << std::hexfloat << x[i] << ", "
                      << y[i] << ": " << out[i] << " instead of " << expected;
      }
    }
  }
}

const std::vector<double> kCommonEdges = {0.0,
                                          -0.0,
                                          kInf,
                                          -kInf,
                                          kNaN,
                                          -kNaN,
                                          1.0,
                                          -1.0,
                                          0x1p-1074,
                                          -0x1p-1074,
                                          0x1p-1022,
                                          0x1.fffffffffffffp-1023,
                                          std::numeric_limits<double>::max()};

TEST(PortableLanes, AtanMatchesScalar) {
  std::vector<double> edges = kCommonEdges;
  for (double v : {0.25, 0.71875, 0x1p-40, 0x1.fffffffffffffp-41, 0x1p990, 0x1.0000000000001p990,
                   0x1p-27, 4.0, 1.0 / 0.71875, 1e300, -1e300}) {
    edges.push_back(v);
    edges.push_back(-v);
  }
  const std::vector<double> x = arguments(1, -20.0, 20.0, edges);
  expect_lanes_match_scalar(Function::kAtan, "atan", x, std::vector<double>(x.size(), 0.0));
}

// sin and cos of one sincos, and the angle wrap built on it.
TEST(PortableLanes, SineCosineAndWrapMatchScalar) {
  std::vector<double> edges = kCommonEdges;
  for (double v : {0x1p-27, 0x1.fffffffffffffp-28, 0x1p10, 0x1.fffffffffffffp9, 1e22,
                   3.141592653589793, 1.5707963267948966, 0.7853981633974483, 3.1415926535897936}) {
    edges.push_back(v);
    edges.push_back(-v);
  }
  const std::vector<double> x = arguments(2, -4.0, 4.0, edges);
  const std::vector<double> zeros(x.size(), 0.0);
  expect_lanes_match_scalar(Function::kSin, "sin", x, zeros);
  expect_lanes_match_scalar(Function::kCos, "cos", x, zeros);
  expect_lanes_match_scalar(Function::kWrapToPi, "wrap_to_pi", arguments(8, -7.0, 7.0, edges),
                            zeros);
}

TEST(PortableLanes, TanhMatchesScalar) {
  std::vector<double> edges = kCommonEdges;
  for (double v : {0.125, 0x1.fffffffffffffp-4, 1.25, 0x1.3ffffffffffffp0, 19.1,
                   0x1.3199999999999p4, 0x1p-27, 0x1.fffffffffffffp-28, 40.0}) {
    edges.push_back(v);
    edges.push_back(-v);
  }
  const std::vector<double> x = arguments(9, -3.0, 3.0, edges);
  expect_lanes_match_scalar(Function::kTanh, "tanh", x, std::vector<double>(x.size(), 0.0));
}

TEST(PortableLanes, Atan2MatchesScalar) {
  std::vector<double> edges = kCommonEdges;
  for (double v : {0x1p-800, 0x1.fffffffffffffp-801, 0x1p990, 0x1.0000000000001p990, 0.25, 4.0}) {
    edges.push_back(v);
    edges.push_back(-v);
  }
  // Every pairing of the edges (signed zeros, infinities, NaNs, octant
  // borders), then slip-angle-like and raw pairs.
  std::vector<double> y;
  std::vector<double> x;
  for (double a : edges) {
    for (double b : edges) {
      y.push_back(a);
      x.push_back(b);
    }
  }
  const std::vector<double> ry = arguments(10, -3.0, 3.0, {});
  const std::vector<double> rx = arguments(11, -20.0, 20.0, {});
  y.insert(y.end(), ry.begin(), ry.end());
  x.insert(x.end(), rx.begin(), rx.end());
  while (x.size() % 4 != 0) {
    y.push_back(0.1);
    x.push_back(5.0);
  }
  expect_lanes_match_scalar(Function::kAtan2, "atan2", y, x);
}

TEST(PortableLanes, PowMatchesScalar) {
  // Load terms: loads of a few to a few hundred newtons, exponents near 0.85,
  // load ratios near 1; then every pairing of special bases and exponents.
  std::mt19937_64 rng(3);
  std::vector<double> x = arguments(4, 0.0, 400.0, {});
  std::vector<double> y = arguments(5, 0.5, 1.0, {});
  for (std::size_t i = 0; i < 5000; ++i) {
    x[i] = from_bits(rng());
    y[i] = std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
  }
  const double special_x[] = {0.0,       -0.0,      1.0,   -1.0,   2.0,
                              -2.0,      0.5,       kInf,  -kInf,  kNaN,
                              0x1p-1074, 0x1p-1022, 1e300, 1e-300, 0.9999999999999999};
  const double special_y[] = {0.0,   -0.0, 1.0,    -1.0,    2.0, 3.0,  0.5,    0.85,   kInf,
                              -kInf, kNaN, 0x1p63, -0x1p63, 1e4, -1e4, 1100.0, -1100.0};
  for (double a : special_x) {
    for (double b : special_y) {
      x.push_back(a);
      y.push_back(b);
    }
  }
  while (x.size() % 4 != 0) {
    x.push_back(1.5);
    y.push_back(0.85);
  }
  expect_lanes_match_scalar(Function::kPow, "pow", x, y);
}

TEST(PortableLanes, HypotMatchesScalar) {
  std::vector<double> edges = kCommonEdges;
  for (double v : {0x1p450, 0x1.0000000000001p450, 0x1p-450, 0x1.fffffffffffffp-451, 3.0, 4.0}) {
    edges.push_back(v);
    edges.push_back(-v);
  }
  std::vector<double> x = arguments(6, -2.0, 2.0, edges);
  std::vector<double> y = arguments(7, -2.0, 2.0, edges);
  // Equal magnitudes, zeros beside finite values, infinities beside NaNs.
  x.insert(x.end(), {3.0, -3.0, 0.0, 5.0, kInf, kNaN, -kInf, 0x1p-1074});
  y.insert(y.end(), {-3.0, 3.0, 5.0, -0.0, kNaN, kInf, 1.0, 0x1p-1074});
  expect_lanes_match_scalar(Function::kHypot, "hypot", x, y);
}

}  // namespace
}  // namespace velqo
