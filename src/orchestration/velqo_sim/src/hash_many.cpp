// The trajectory hash of many states at once. FNV-1a is a chain of dependent
// multiplications per state, one per byte; chains of different states are
// independent, so wide integer vectors fold many side by side. Integer
// arithmetic only: every path gives the bits update() gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "velqo/sim/hash.hpp"
#include "velqo/state.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELQO_WIDE_FOLD 1
#define VELQO_TARGET_AVX512DQ __attribute__((target("avx512f,avx512dq")))
#endif

namespace velqo::sim {
namespace {

// States side by side in narrow lanes (update_lanes), where no wide path runs.
// Four chains and their fields fit the registers; eight are slower, measured.
constexpr std::size_t kNarrowLanes = 4;

#if defined(VELQO_WIDE_FOLD)

// 64-bit lanes of one 512-bit vector.
constexpr std::size_t kWideLanes = 8;
// Vectors folded in turn: a vector multiply takes about fifteen cycles before
// its result can be used and issues about every one and a half, so eight
// independent chains keep the multiplier busy.
constexpr std::size_t kWideVectors = 8;
// States of one wide block.
constexpr std::size_t kWideBlock = kWideLanes * kWideVectors;
// A wide block costs the same however few of its lanes are used; below this
// many states the narrow lanes are quicker.
constexpr std::size_t kWideMinimum = 24;

// Whether the processor multiplies 64-bit integers in 512-bit vectors and the
// operating system saves those registers; asked once, then cached.
bool processor_folds_wide() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
  }();
  return available;
}

// Folds states[i] into values[i] (running FNV-1a values) for i below count,
// count at most kWideBlock. prime_powers[n] is the prime to the power n.
// Field by field: the bytes of a field every lane holds at zero below some
// byte are a multiplication by a power of the prime, as in update_u64.
VELQO_TARGET_AVX512DQ void fold_wide(std::uint64_t* values, const VehicleState* states,
                                     std::size_t count, const std::uint64_t* prime_powers) {
  // Lane k of a vector reads the state k records further on.
  constexpr long long kRecord = kStateDoubleCount;  // doubles of one state
  const __m512i record_offsets = _mm512_setr_epi64(
      0, kRecord, 2 * kRecord, 3 * kRecord, 4 * kRecord, 5 * kRecord, 6 * kRecord, 7 * kRecord);
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(prime_powers[1]));
  const __m512i low_byte = _mm512_set1_epi64(0xff);
  // Every bit but the sign: both zeros fold as the integer 0.
  const __m512i magnitude = _mm512_set1_epi64(0x7fffffffffffffffLL);
  // The masked shifts: the unmasked ones trip the compiler's uninitialised
  // value warning inside its own header.
  constexpr __mmask8 kEveryLane = 0xff;

  // Vectors past count have no live lane; they read nothing and store nothing.
  // Every loop over the vectors is unrolled, so that they stay in registers.
  __m512i hash[kWideVectors];
  __mmask8 live[kWideVectors];
  const double* first[kWideVectors];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kWideVectors; ++v) {
    const std::size_t begin = v * kWideLanes;
    const std::size_t lanes = begin < count ? std::min(kWideLanes, count - begin) : 0;
    live[v] = static_cast<__mmask8>((1U << lanes) - 1U);
    hash[v] =
        lanes > 0 ? _mm512_maskz_loadu_epi64(live[v], values + begin) : _mm512_setzero_si512();
    first[v] = reinterpret_cast<const double*>(states + (lanes > 0 ? begin : 0));
  }
  for (std::size_t field = 0; field < kStateDoubleCount; ++field) {
    __m512i bits[kWideVectors];
    __m512i any_bit = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kWideVectors; ++v) {
      const __m512i raw = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), live[v],
                                                      record_offsets, first[v] + field, 8);
      bits[v] = _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(raw, magnitude), raw);
      any_bit = _mm512_or_si512(any_bit, bits[v]);
    }
    alignas(64) std::uint64_t any_lane[kWideLanes];
    _mm512_store_si512(any_lane, any_bit);
    std::uint64_t common = 0;
    for (const std::uint64_t lane : any_lane) common |= lane;
    // Low bytes that are zero in every lane.
    const int zero_bytes = common == 0 ? 8 : __builtin_ctzll(common) / 8;
    if (zero_bytes > 0) {
      const __m512i power = _mm512_set1_epi64(static_cast<long long>(prime_powers[zero_bytes]));
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kWideVectors; ++v) hash[v] = _mm512_mullo_epi64(hash[v], power);
    }
    if (zero_bytes == 8) continue;
    const __m128i skipped = _mm_cvtsi32_si128(8 * zero_bytes);
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kWideVectors; ++v) {
      bits[v] = _mm512_maskz_srl_epi64(kEveryLane, bits[v], skipped);
    }
    for (int byte = zero_bytes; byte < 8; ++byte) {
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kWideVectors; ++v) {
        const __m512i fed = _mm512_xor_si512(hash[v], _mm512_and_si512(bits[v], low_byte));
        hash[v] = _mm512_mullo_epi64(fed, prime);
        bits[v] = _mm512_maskz_srli_epi64(kEveryLane, bits[v], 8);
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kWideVectors; ++v) {
    if (live[v] != 0) _mm512_mask_storeu_epi64(values + v * kWideLanes, live[v], hash[v]);
  }
}

#endif

}  // namespace

void TrajectoryHash::update_many(TrajectoryHash* hashes, const VehicleState* states,
                                 std::size_t count) {
  std::size_t i = 0;
#if defined(VELQO_WIDE_FOLD)
  if (processor_folds_wide()) {
    while (count - i >= kWideMinimum) {
      const std::size_t n = std::min(kWideBlock, count - i);
      std::uint64_t values[kWideBlock];
      for (std::size_t k = 0; k < n; ++k) values[k] = hashes[i + k].state_;
      fold_wide(values, states + i, n, kPrimePowers);
      for (std::size_t k = 0; k < n; ++k) hashes[i + k].state_ = values[k];
      i += n;
    }
  }
#endif
  for (; i + kNarrowLanes <= count; i += kNarrowLanes) {
    TrajectoryHash* lane_hashes[kNarrowLanes];
    const VehicleState* lane_states[kNarrowLanes];
    for (std::size_t k = 0; k < kNarrowLanes; ++k) {
      lane_hashes[k] = &hashes[i + k];
      lane_states[k] = &states[i + k];
    }
    update_lanes<kNarrowLanes>(lane_hashes, lane_states);
  }
  for (; i < count; ++i) hashes[i].update(states[i]);
}

}  // namespace velqo::sim
