// The maths policies and the kernels instantiated with them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "velqo/maths.hpp"
#include "velqo/portable_maths.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vectors.hpp"

namespace velqo {
namespace {

// Copies the representation with memcpy, which is well defined where a pointer cast would break
// aliasing rules. Comparing the integers tells 0.0 from -0.0 and lets a NaN equal an identical
// NaN, neither of which == does.
std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Covers both zeros, a tiny value, both signs and a large argument, where sine and cosine need
// careful range reduction.
constexpr double kArguments[] = {0.0, -0.0, 1e-300, 0.3, -0.7, 1.0, 2.5, -3.1, 10.0, 1e6};

// Each policy function is the routine of its name and no other, bit for bit.
TEST(MathsPolicies, ForwardToTheirRoutines) {
  for (const double x : kArguments) {
    // Differs from x for every argument in the list, so a policy that swapped the operands of
    // atan2 would be noticed.
    const double y = 0.5 - x;
    // At least 0.25, which keeps log and pow inside their real domain even when x is zero or
    // negative.
    const double p = std::fabs(x) + 0.25;
    EXPECT_EQ(bits(CLibraryMaths::sin(x)), bits(std::sin(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::cos(x)), bits(std::cos(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::sincos(x).sin), bits(std::sin(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::sincos(x).cos), bits(std::cos(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::tan(x)), bits(std::tan(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::atan(x)), bits(std::atan(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::atan2(x, y)), bits(std::atan2(x, y))) << x;
    EXPECT_EQ(bits(CLibraryMaths::hypot(x, y)), bits(std::hypot(x, y))) << x;
    EXPECT_EQ(bits(CLibraryMaths::pow(p, y)), bits(std::pow(p, y))) << x;
    EXPECT_EQ(bits(CLibraryMaths::tanh(x)), bits(std::tanh(x))) << x;
    EXPECT_EQ(bits(CLibraryMaths::log(p)), bits(std::log(p))) << x;

    EXPECT_EQ(bits(PortableMaths::sin(x)), bits(portable::sin(x))) << x;
    EXPECT_EQ(bits(PortableMaths::cos(x)), bits(portable::cos(x))) << x;
    EXPECT_EQ(bits(PortableMaths::sincos(x).sin), bits(portable::sin(x))) << x;
    EXPECT_EQ(bits(PortableMaths::sincos(x).cos), bits(portable::cos(x))) << x;
    EXPECT_EQ(bits(PortableMaths::tan(x)), bits(portable::tan(x))) << x;
    EXPECT_EQ(bits(PortableMaths::atan(x)), bits(portable::atan(x))) << x;
    EXPECT_EQ(bits(PortableMaths::atan2(x, y)), bits(portable::atan2(x, y))) << x;
    EXPECT_EQ(bits(PortableMaths::hypot(x, y)), bits(portable::hypot(x, y))) << x;
    EXPECT_EQ(bits(PortableMaths::pow(p, y)), bits(portable::pow(p, y))) << x;
    EXPECT_EQ(bits(PortableMaths::tanh(x)), bits(portable::tanh(x))) << x;
    EXPECT_EQ(bits(PortableMaths::log(p)), bits(portable::log(p))) << x;
  }
  EXPECT_EQ(CLibraryMaths::kMode, Maths::kCLibrary);
  EXPECT_EQ(PortableMaths::kMode, Maths::kPortable);
}

// The functions outside velqo::kernels are the kernels with the C library;
// with velqo's own maths the kernels agree with them to a few ulps.
TEST(MathsKernels, CLibraryWrappersAndPortableInstances) {
  const MfLite tyre = make_mf_lite(TyreCoefficients{}, 210.0, 8.6);
  const double pi = 3.141592653589793;
  // The sweep crosses zero slip and includes negative and zero loads, so the edge handling of the
  // kernels is compared as well as the ordinary curve.
  for (const double slip : {-0.4, -0.05, 0.0, 0.01, 0.12, 0.6}) {
    for (const double fz : {-1.0, 0.0, 4.0, 8.6, 20.0}) {
      const double c_library = mf_lite_fy(tyre, slip, fz);
      EXPECT_EQ(bits(c_library), bits(kernels::mf_lite_fy<CLibraryMaths>(tyre, slip, fz)));
      // The tolerance is relative. Where the C library force is exactly zero it shrinks to zero
      // too, and the portable kernel must then return zero as well.
      EXPECT_NEAR(kernels::mf_lite_fy<PortableMaths>(tyre, slip, fz), c_library,
                  1e-13 * std::fabs(c_library))
          << slip << " " << fz;
      EXPECT_EQ(bits(cornering_stiffness_at_load(tyre, fz)),
                bits(kernels::cornering_stiffness_at_load<CLibraryMaths>(tyre, fz)));
      EXPECT_NEAR(kernels::peak_longitudinal_force<PortableMaths>(tyre, fz),
                  peak_longitudinal_force(tyre, fz), 1e-13 * std::fabs(fz));
    }
    // The second argument runs from -60 at slip -0.4 to 40 at slip 0.6, so both signs are
    // compared.
    const CombinedForce c_library = friction_ellipse(30.0, -20.0 + 100.0 * slip, 25.0, 30.0);
    const CombinedForce portable =
        kernels::friction_ellipse<PortableMaths>(30.0, -20.0 + 100.0 * slip, 25.0, 30.0);
    // The flag has no tolerance: both policies must take the same branch.
    EXPECT_EQ(portable.saturated, c_library.saturated);
    EXPECT_NEAR(portable.fx, c_library.fx, 1e-13 * std::fabs(c_library.fx));
    EXPECT_NEAR(portable.fy, c_library.fy, 1e-13 * std::fabs(c_library.fy));
  }
  for (const double angle : {-0.0, 0.0, 1.0, -2.0, pi, -pi, 7.0, -100.0, 1e6}) {
    const double wrapped = kernels::wrap_to_pi<PortableMaths>(angle);
    EXPECT_EQ(bits(wrap_to_pi(angle)), bits(kernels::wrap_to_pi<CLibraryMaths>(angle)));
    // The bound is absolute because large angles lose digits when whole turns are removed, and a
    // wrapped result near zero would make a relative bound too strict.
    EXPECT_NEAR(wrapped, wrap_to_pi(angle), 1e-12) << angle;
    EXPECT_LE(std::fabs(wrapped), pi) << angle;
    // Separates 0.0 from -0.0, which the tolerance above accepts as equal.
    EXPECT_EQ(std::signbit(wrapped), std::signbit(wrap_to_pi(angle))) << angle;
  }
  // An infinite angle has no remainder after whole turns, so the result must be NaN and not some
  // arbitrary angle in range.
  EXPECT_TRUE(
      std::isnan(kernels::wrap_to_pi<PortableMaths>(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace velqo
