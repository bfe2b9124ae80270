#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velqo/sim/step_stability.hpp"

namespace {

using velqo::sim::spectral_radius;

struct RadiusCase {
  const char* what;
  std::vector<double> a;  // row-major, square
  double radius;
};

TEST(SpectralRadius, KnownMatrices) {
  const double c = 0.9 * std::cos(0.7), s = 0.9 * std::sin(0.7);
  // x^3 - 1.9 x^2 + 2.14 x - 0.72 = (x - 0.5)(x^2 - 1.4 x + 1.44): a pair of
  // modulus 1.2 above a real 0.5, as a companion matrix.
  const std::vector<RadiusCase> cases = {
      {"diagonal, negative largest", {0.5, 0.0, 0.0, -2.0}, 2.0},
      {"rotation: a complex pair", {c, -s, s, c}, 0.9},
      {"defective: a Jordan block", {1.0, 1.0, 0.0, 1.0}, 1.0},
      {"companion: a pair above a real root", {0, 1, 0, 0, 0, 1, 0.72, -2.14, 1.9}, 1.2},
      {"nilpotent", {0.0, 3.0, 0.0, 0.0}, 0.0},
      {"non-normal, large transient", {0.99, 1e4, 0.0, 0.98}, 0.99},
  };
  for (const RadiusCase& rc : cases) {
    const auto n = static_cast<std::size_t>(std::lround(std::sqrt(rc.a.size())));
    EXPECT_NEAR(spectral_radius(rc.a.data(), n), rc.radius, 1e-9 * std::fmax(rc.radius, 1.0))
        << rc.what;
  }
  EXPECT_EQ(spectral_radius(nullptr, 0), 0.0);
  const double nan_entry[] = {1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0};
  EXPECT_TRUE(std::isnan(spectral_radius(nan_entry, 2)));
}

}  // namespace
