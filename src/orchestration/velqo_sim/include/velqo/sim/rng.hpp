// A SplitMix64 random stream with uniform and Gaussian draws, and the mixing
// of a master seed into per-agent stream seeds. Written out in full: the
// standard library's distributions are not specified to agree across
// implementations. A plain value; draws allocate nothing. One user at a time.
// The Gaussian draws take their logarithm from the stream's maths mode, so a
// policy's noise follows the simulation's maths as the models do.
#pragma once

#include <cmath>
#include <cstdint>

#include "velqo/maths_mode.hpp"

namespace velqo::sim {

namespace detail {

// The natural logarithm of s in the maths mode: the portable routine for
// kPortable, else the C library's. Out of line (rng.cpp), so that the
// stream's users compile without the maths routines.
double stream_log(Maths maths, double s);

inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 output function (everything after the counter increment).
inline constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace detail

class Rng {
 public:
  // The seed is taken as the counter, unmixed. maths picks the logarithm of
  // normal(); any value other than kPortable means the C library's.
  explicit Rng(std::uint64_t seed, Maths maths = Maths::kCLibrary) : state_(seed), maths_(maths) {}

  std::uint64_t next_u64() {
    state_ += detail::kGoldenGamma;
    return detail::splitmix64_mix(state_);
  }

  // In [0, 1 - 2^-53]: the top 53 bits, exactly representable, times 2^-53.
  double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Between lo and hi; no order or finiteness check (hi < lo mirrors).
  double uniform(double lo, double hi) {
    const double d = hi - lo;
    const double u = uniform();
    return lo + u * d;
  }

  // Marsaglia polar method; the second value of each pair is kept as a spare
  // and returned by the next call without consuming the stream.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    do {
      // u always comes from the first draw of the attempt.
      const double x = uniform();
      u = (x + x) - 1.0;
      const double y = uniform();
      v = (y + y) - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double log_s = detail::stream_log(maths_, s);
    const double factor = std::sqrt((log_s * -2.0) / s);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }

  // A negative stddev is not refused; it mirrors the draw.
  double normal(double mean, double stddev) {
    const double z = normal();
    return mean + stddev * z;
  }

  std::uint64_t state() const { return state_; }
  Maths maths() const { return maths_; }

 private:
  std::uint64_t state_;     // SplitMix64 counter
  Maths maths_;             // the logarithm's routine
  double spare_ = 0.0;      // second value of the last Gaussian pair
  bool has_spare_ = false;  // spare_ holds an unreturned value
};

// Stream seed of agent stream_index: the (stream_index + 1)-th output of
// Rng(master_seed). Mixed rather than added, so adjacent agents do not get
// correlated streams.
inline constexpr std::uint64_t derive_seed(std::uint64_t master_seed, std::uint64_t stream_index) {
  return detail::splitmix64_mix(master_seed + (stream_index + 1) * detail::kGoldenGamma);
}

}  // namespace velqo::sim
