// The probe arguments behind maths_fingerprint, and the fold of one mode's
// results over them. Private to velqo_sim.
#pragma once

#include <cstdint>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/hash.hpp"

namespace velqo::sim {

// Every maths routine a tier or a random stream calls, in fold order.
enum class ProbedRoutine { kSin, kCos, kSinCos, kTan, kAtan, kAtan2, kHypot, kPow, kTanh, kLog };

// One routine's arguments. Binary routines are called as atan2(first, second),
// hypot(first, second) and pow(first, second); unary ones leave second empty.
struct MathsProbe {
  ProbedRoutine routine;
  const char* name;  // folded into the fingerprint before the results
  std::vector<double> first;
  std::vector<double> second;
};

// The probe sets, one per routine in fold order, the same on every platform:
// built only from integer arithmetic and correctly rounded operations.
std::vector<MathsProbe> maths_probes();

// The bits of a result as the fingerprint folds them: every NaN as one quiet
// NaN, every other value (the sign of zero included) as it is.
std::uint64_t canonical_bits(double value);

// Folds the name of each probe set and then M's result bits, argument by
// argument (sine before cosine for sincos), into h.
template <class M>
void fold_results(const std::vector<MathsProbe>& probes, TrajectoryHash* h) {
  for (const MathsProbe& probe : probes) {
    h->update(probe.name);
    const std::vector<double>& a = probe.first;
    const std::vector<double>& b = probe.second;
    for (std::size_t i = 0; i < a.size(); ++i) {
      switch (probe.routine) {
        case ProbedRoutine::kSin: h->update_u64(canonical_bits(M::sin(a[i]))); break;
        case ProbedRoutine::kCos: h->update_u64(canonical_bits(M::cos(a[i]))); break;
        case ProbedRoutine::kSinCos: {
          const SinCos both = M::sincos(a[i]);
          h->update_u64(canonical_bits(both.sin));
          h->update_u64(canonical_bits(both.cos));
          break;
        }
        case ProbedRoutine::kTan: h->update_u64(canonical_bits(M::tan(a[i]))); break;
        case ProbedRoutine::kAtan: h->update_u64(canonical_bits(M::atan(a[i]))); break;
        case ProbedRoutine::kAtan2: h->update_u64(canonical_bits(M::atan2(a[i], b[i]))); break;
        case ProbedRoutine::kHypot: h->update_u64(canonical_bits(M::hypot(a[i], b[i]))); break;
        case ProbedRoutine::kPow: h->update_u64(canonical_bits(M::pow(a[i], b[i]))); break;
        case ProbedRoutine::kTanh: h->update_u64(canonical_bits(M::tanh(a[i]))); break;
        case ProbedRoutine::kLog: h->update_u64(canonical_bits(M::log(a[i]))); break;
      }
    }
  }
}

}  // namespace velqo::sim
