#include "velqo/sim/maths_fingerprint.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "maths_probes.hpp"
#include "velqo/sim/rng.hpp"

namespace velqo::sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMaxSubnormal = 0x0.fffffffffffffp-1022;
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kQuarterPi = 0x1.921fb54442d18p-1;  // pi/4 rounded to nearest

double from_bits(std::uint64_t bits) {
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Arguments drawn from one SplitMix64 stream: the draws are integers, and
// every double made from them is exact or rounded once, so the arguments are
// the same bits on every platform.
class ProbeBuilder {
 public:
  explicit ProbeBuilder(std::uint64_t seed) : rng_(seed) {}

  // n values uniform in [lo, hi).
  void uniform(std::vector<double>* out, double lo, double hi, int n) {
    for (int i = 0; i < n; ++i) out->push_back(rng_.uniform(lo, hi));
  }

  // n values 2^e (1 + f) with e uniform in [e_lo, e_hi] (e_lo = -1023 gives
  // subnormals: zero exponent bits) and a random fraction f; random signs
  // when signed.
  void spread(std::vector<double>* out, int e_lo, int e_hi, bool signed_values, int n) {
    const auto span = static_cast<std::uint64_t>(e_hi - e_lo + 1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t draw = rng_.next_u64();
      const auto biased = static_cast<std::uint64_t>(e_lo + 1023) + (draw >> 12) % span;
      const std::uint64_t sign = signed_values ? (draw & 1u) << 63 : 0u;
      const std::uint64_t fraction = rng_.next_u64() >> 12;
      out->push_back(from_bits(sign | (biased << 52) | fraction));
    }
  }

  // Pairs: first uniform in [lo1, hi1), second uniform in [lo2, hi2).
  void uniform_pairs(MathsProbe* p, double lo1, double hi1, double lo2, double hi2, int n) {
    for (int i = 0; i < n; ++i) {
      p->first.push_back(rng_.uniform(lo1, hi1));
      p->second.push_back(rng_.uniform(lo2, hi2));
    }
  }

  // Pairs, each member spread as spread() does.
  void spread_pairs(MathsProbe* p, int e_lo, int e_hi, bool signed_values, int n) {
    std::vector<double> a;
    std::vector<double> b;
    spread(&a, e_lo, e_hi, signed_values, n);
    spread(&b, e_lo, e_hi, signed_values, n);
    p->first.insert(p->first.end(), a.begin(), a.end());
    p->second.insert(p->second.end(), b.begin(), b.end());
  }

  double uniform(double lo, double hi) { return rng_.uniform(lo, hi); }

 private:
  Rng rng_;
};

// centre and its neighbours, ulps of them on each side (nextafter is exact).
void around(std::vector<double>* out, double centre, int ulps) {
  double below = centre;
  double above = centre;
  out->push_back(centre);
  for (int i = 0; i < ulps; ++i) {
    below = std::nextafter(below, -kInf);
    above = std::nextafter(above, kInf);
    out->push_back(below);
    out->push_back(above);
  }
}

// Zeros, subnormals, the smallest normal, one, the largest finite, infinities
// and a NaN, of both signs.
const double kSpecials[] = {
    0.0, -0.0, kMinSubnormal, -kMinSubnormal, kMaxSubnormal, kMinNormal, -kMinNormal,
    1.0, -1.0, kMax,          -kMax,          kInf,          -kInf,      kNaN};

void specials(std::vector<double>* out) {
  out->insert(out->end(), std::begin(kSpecials), std::end(kSpecials));
}

// Every pair of special values.
void special_pairs(MathsProbe* p) {
  for (const double a : kSpecials) {
    for (const double b : kSpecials) {
      p->first.push_back(a);
      p->second.push_back(b);
    }
  }
}

// sin, cos and tan: angles as the tiers meet them (headings, steer and slip
// angles), every magnitude up to 2^1023 (the reduction of large arguments),
// the neighbourhoods of multiples of pi/4 where reductions and quadrant
// choices change, and an argument famously close to a multiple of pi/2.
std::vector<double> trigonometric_arguments() {
  ProbeBuilder b(0x7e57a11a5u);
  std::vector<double> x;
  b.uniform(&x, -4.0, 4.0, 1536);
  b.uniform(&x, -0.5, 0.5, 256);
  b.spread(&x, -60, 1023, true, 768);
  for (int k = 1; k <= 32; ++k) around(&x, static_cast<double>(k) * kQuarterPi, 3);
  for (int k = 1; k <= 8; ++k) around(&x, -static_cast<double>(k) * kQuarterPi, 3);
  x.push_back(std::ldexp(6381956970095103.0, 797));
  x.push_back(1e22);
  specials(&x);
  return x;
}

// atan: the tyre's slip terms, every magnitude, and the neighbourhoods of k/16,
// where table-driven arctangents change their breakpoint.
std::vector<double> arctangent_arguments() {
  ProbeBuilder b(0xa7a9u);
  std::vector<double> x;
  b.uniform(&x, -20.0, 20.0, 1024);
  b.uniform(&x, -2.0, 2.0, 1024);
  b.spread(&x, -60, 80, true, 768);
  for (int k = 1; k <= 64; ++k) around(&x, static_cast<double>(k) / 16.0, 2);
  specials(&x);
  return x;
}

// atan2: slip angles (lateral over longitudinal speed, forwards and
// backwards), points in every quadrant, every ratio of magnitudes, the
// diagonals and axes, and every pair of special values.
MathsProbe atan2_arguments() {
  ProbeBuilder b(0xa7a92u);
  MathsProbe p{ProbedRoutine::kAtan2, "atan2", {}, {}};
  b.uniform_pairs(&p, -3.0, 3.0, 0.5, 10.0, 1024);
  b.uniform_pairs(&p, -3.0, 3.0, -10.0, -0.5, 256);
  b.uniform_pairs(&p, -1.0, 1.0, -1.0, 1.0, 768);
  b.spread_pairs(&p, -40, 40, true, 512);
  for (int i = 0; i < 64; ++i) {
    std::vector<double> diagonal;
    const double x = b.uniform(0.5, 2.0);
    around(&diagonal, i % 2 == 0 ? x : -x, 2);
    for (const double y : diagonal) {
      p.first.push_back(y);
      p.second.push_back(i % 4 < 2 ? x : -x);
    }
  }
  for (int k = 1; k <= 64; ++k) {
    const double x = b.uniform(0.5, 2.0);
    p.first.push_back(std::ldexp(x, -k));
    p.second.push_back(k % 2 == 0 ? 1.0 : -1.0);
  }
  special_pairs(&p);
  return p;
}

// hypot: the friction ellipse's normalised demands, velocity components, every
// ratio of magnitudes down to the subnormals, and every pair of special values.
MathsProbe hypot_arguments() {
  ProbeBuilder b(0x4790u);
  MathsProbe p{ProbedRoutine::kHypot, "hypot", {}, {}};
  b.uniform_pairs(&p, -2.0, 2.0, -2.0, 2.0, 1536);
  b.uniform_pairs(&p, -10.0, 10.0, -3.0, 3.0, 512);
  b.spread_pairs(&p, -1023, 1023, true, 512);
  b.spread_pairs(&p, -30, 30, true, 256);
  special_pairs(&p);
  return p;
}

// pow: tyre loads raised to the load exponent (1 - k_mu and k_mu), bases next
// to 1 with large exponents, every magnitude, integral exponents of negative
// bases, and every pair of special values.
MathsProbe pow_arguments() {
  ProbeBuilder b(0x90eu);
  MathsProbe p{ProbedRoutine::kPow, "pow", {}, {}};
  for (int i = 0; i < 1024; ++i) {
    p.first.push_back(b.uniform(0.5, 40.0));
    p.second.push_back(i % 2 == 0 ? 0.85 : 0.15);
  }
  b.uniform_pairs(&p, 0.01, 50.0, 0.0, 1.5, 1024);
  std::vector<double> near_one;
  around(&near_one, 1.0, 64);
  for (const double x : near_one) {
    p.first.push_back(x);
    p.second.push_back(0.85);
  }
  for (int i = 0; i < 128; ++i) {
    p.first.push_back(b.uniform(1.0 - 0x1p-20, 1.0 + 0x1p-20));
    p.second.push_back(b.uniform(-0x1p30, 0x1p30));
  }
  std::vector<double> bases;
  b.spread(&bases, -200, 200, false, 512);
  for (const double x : bases) {
    p.first.push_back(x);
    p.second.push_back(b.uniform(-8.0, 8.0));
  }
  for (int i = 0; i < 256; ++i) {
    p.first.push_back(b.uniform(-10.0, 10.0));
    p.second.push_back(static_cast<double>(i % 21 - 10));
  }
  special_pairs(&p);
  return p;
}

// tanh: the rolling resistance's speed over v_eps, every small magnitude,
// the neighbourhoods of k/8 and of where tanh rounds to 1.
std::vector<double> tanh_arguments() {
  ProbeBuilder b(0x7a9u);
  std::vector<double> x;
  b.uniform(&x, -40.0, 40.0, 1024);
  b.uniform(&x, -3.0, 3.0, 1024);
  b.spread(&x, -60, 6, true, 512);
  for (int k = 1; k <= 40; ++k) around(&x, static_cast<double>(k) / 8.0, 1);
  for (const double edge : {19.0, 19.1, 22.0}) around(&x, edge, 2);
  specials(&x);
  return x;
}

// log: the Gaussian draws' s in (0, 1), every positive magnitude with the
// subnormals, next to 1 and next to powers of two, and the special values.
std::vector<double> log_arguments() {
  ProbeBuilder b(0x109u);
  std::vector<double> x;
  b.uniform(&x, 0.0, 1.0, 1536);
  b.spread(&x, -1023, 1023, false, 768);
  around(&x, 1.0, 64);
  for (int k = -20; k <= 20; ++k) around(&x, std::ldexp(1.0, k), 1);
  specials(&x);
  return x;
}

template <class M>
std::string fingerprint_of() {
  TrajectoryHash h;
  fold_results<M>(maths_probes(), &h);
  return h.hex();
}

}  // namespace

std::uint64_t canonical_bits(double value) {
  if (std::isnan(value)) return 0x7ff8000000000000u;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<MathsProbe> maths_probes() {
  const std::vector<double> trigonometric = trigonometric_arguments();
  std::vector<MathsProbe> probes;
  probes.push_back({ProbedRoutine::kSin, "sin", trigonometric, {}});
  probes.push_back({ProbedRoutine::kCos, "cos", trigonometric, {}});
  probes.push_back({ProbedRoutine::kSinCos, "sincos", trigonometric, {}});
  probes.push_back({ProbedRoutine::kTan, "tan", trigonometric, {}});
  probes.push_back({ProbedRoutine::kAtan, "atan", arctangent_arguments(), {}});
  probes.push_back(atan2_arguments());
  probes.push_back(hypot_arguments());
  probes.push_back(pow_arguments());
  probes.push_back({ProbedRoutine::kTanh, "tanh", tanh_arguments(), {}});
  probes.push_back({ProbedRoutine::kLog, "log", log_arguments(), {}});
  return probes;
}

std::string maths_fingerprint(Maths maths) {
  // Function-local statics: computed once, on first use, safely under threads.
  switch (maths) {
    case Maths::kCLibrary: {
      static const std::string fingerprint = fingerprint_of<CLibraryMaths>();
      return fingerprint;
    }
    case Maths::kPortable: {
      static const std::string fingerprint = fingerprint_of<PortableMaths>();
      return fingerprint;
    }
  }
  throw std::invalid_argument("velqo_sim: unknown maths mode");
}

}  // namespace velqo::sim
