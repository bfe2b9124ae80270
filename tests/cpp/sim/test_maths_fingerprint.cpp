// The maths fingerprint: its probe sets, what it folds, and its values.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "maths_probes.hpp"
#include "velqo/sim/maths_fingerprint.hpp"

namespace velqo::sim {
namespace {

// velqo's own routines give the same bits everywhere, so their fingerprint is
// one value on every platform (the cross-platform check prints it too).
constexpr const char* kPortableFingerprint = "400987d00e9011e6";

std::string fold_hex(void (*fold)(const std::vector<MathsProbe>&, TrajectoryHash*)) {
  TrajectoryHash h;
  fold(maths_probes(), &h);
  return h.hex();
}

TEST(MathsFingerprint, Values) {
  const std::string portable = maths_fingerprint(Maths::kPortable);
  EXPECT_EQ(portable, kPortableFingerprint) << "portable maths fingerprint " << portable;
  const std::string c_library = maths_fingerprint(Maths::kCLibrary);
  EXPECT_EQ(c_library.size(), 16u);
  EXPECT_EQ(c_library.find_first_not_of("0123456789abcdef"), std::string::npos) << c_library;
  EXPECT_NE(c_library, portable);
  // What it folds: the probe results of the mode's policy.
  EXPECT_EQ(fold_hex(&fold_results<PortableMaths>), portable);
  EXPECT_EQ(fold_hex(&fold_results<CLibraryMaths>), c_library);
  EXPECT_THROW(maths_fingerprint(static_cast<Maths>(2)), std::invalid_argument);
}

TEST(MathsFingerprint, SameFromEveryThread) {
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = maths_fingerprint(i % 2 == 0 ? Maths::kCLibrary : Maths::kPortable);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], maths_fingerprint(i % 2 == 0 ? Maths::kCLibrary : Maths::kPortable));
  }
}

// A policy one ulp away from velqo's own on one probe argument of one routine.
struct NudgedLog : PortableMaths {
  static double log(double x) {
    const double value = PortableMaths::log(x);
    return x == 1.0 ? std::nextafter(value, 1.0) : value;
  }
};

TEST(MathsFingerprint, OneUlpOnOneProbeChangesIt) {
  EXPECT_NE(fold_hex(&fold_results<NudgedLog>), fold_hex(&fold_results<PortableMaths>));
}

TEST(MathsProbes, EveryRoutineAFewThousandArguments) {
  const std::vector<MathsProbe> probes = maths_probes();
  const char* const names[] = {"sin",   "cos",   "sincos", "tan",  "atan",
                               "atan2", "hypot", "pow",    "tanh", "log"};
  ASSERT_EQ(probes.size(), std::size(names));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const MathsProbe& p = probes[i];
    EXPECT_STREQ(p.name, names[i]);
    EXPECT_EQ(static_cast<std::size_t>(p.routine), i);
    EXPECT_GE(p.first.size(), 2000u) << p.name;
    EXPECT_LE(p.first.size(), 5000u) << p.name;
    const bool binary = p.routine == ProbedRoutine::kAtan2 || p.routine == ProbedRoutine::kHypot ||
                        p.routine == ProbedRoutine::kPow;
    EXPECT_EQ(p.second.size(), binary ? p.first.size() : 0u) << p.name;
    // The special values are among the arguments.
    bool negative_zero = false;
    bool infinity = false;
    bool nan = false;
    for (const double x : p.first) {
      negative_zero = negative_zero || (x == 0.0 && std::signbit(x));
      infinity = infinity || std::isinf(x);
      nan = nan || std::isnan(x);
    }
    EXPECT_TRUE(negative_zero && infinity && nan) << p.name;
  }
  // The trigonometric reduction is probed up to the largest magnitudes.
  double largest = 0.0;
  for (const double x : probes[0].first) {
    if (std::isfinite(x)) largest = std::fmax(largest, std::fabs(x));
  }
  EXPECT_EQ(largest, std::numeric_limits<double>::max());
  // The same arguments on every call.
  const std::vector<MathsProbe> again = maths_probes();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    ASSERT_EQ(again[i].first.size(), probes[i].first.size());
    for (std::size_t k = 0; k < probes[i].first.size(); ++k) {
      EXPECT_EQ(canonical_bits(again[i].first[k]), canonical_bits(probes[i].first[k]));
    }
  }
}

TEST(MathsProbes, CanonicalBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(canonical_bits(nan), 0x7ff8000000000000u);
  EXPECT_EQ(canonical_bits(-nan), 0x7ff8000000000000u);
  EXPECT_EQ(canonical_bits(std::nan("0x123")), 0x7ff8000000000000u);
  EXPECT_EQ(canonical_bits(0.0), 0u);
  EXPECT_EQ(canonical_bits(-0.0), 0x8000000000000000u);
  EXPECT_EQ(canonical_bits(1.0), 0x3ff0000000000000u);
}

}  // namespace
}  // namespace velqo::sim
