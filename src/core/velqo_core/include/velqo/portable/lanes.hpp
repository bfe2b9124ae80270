// The value types every portable routine is written over, so that one source
// serves one car and many: `double`, and `Lanes<W>::D`, W doubles side by
// side in one vector register (GCC/Clang vector extensions). Each has a mask
// type (what a comparison gives: bool, or all ones per true lane), a bits type
// (its 64-bit patterns), and the same small set of helpers: select, any, all,
// gather, splat, the exact sign operations. Every IEEE operation rounds the
// same in a lane as in a scalar register, so a routine written once gives
// each lane the bits `double` gives. Without the vector extensions (or with
// VELQO_NO_VECTOR_EXTENSIONS defined) there are no lane types: the block
// kernels then run one car at a time on `double`, the same bits.
// Header-only, allocation-free, thread-safe.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "velqo/portable/compiler.hpp"

#if !defined(VELQO_NO_VECTOR_EXTENSIONS) && (defined(__GNUC__) || defined(__clang__))
#define VELQO_VECTOR_LANES 1
#endif
#if defined(VELQO_VECTOR_LANES) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqo::portable {

#if defined(VELQO_VECTOR_LANES)
// W doubles side by side, their bit patterns, and comparison masks (all ones
// or all zeros per lane).
template <std::size_t W>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * W)));
  typedef std::uint64_t U __attribute__((vector_size(8 * W)));
  typedef std::int64_t I __attribute__((vector_size(8 * W)));
};
#else
template <std::size_t W>
struct Lanes;  // none without vector extensions
#endif

// The value type of W lanes, double for one; and the widest lanes every
// processor of the architecture runs: two (one SSE2 or NEON register), or one
// without vector extensions.
template <std::size_t W>
struct LaneTypeOf {
  using type = typename Lanes<W>::D;
};
template <>
struct LaneTypeOf<1> {
  using type = double;
};
template <std::size_t W>
using LaneType = typename LaneTypeOf<W>::type;
#if defined(VELQO_VECTOR_LANES)
constexpr std::size_t kBaselineLanes = 2;
#else
constexpr std::size_t kBaselineLanes = 1;
#endif

namespace detail {

// The mask, bits and width of a value type (width 0: not one of them).
template <class T>
struct ValueTraits {
  static constexpr std::size_t kWidth = 0;
};

template <>
struct ValueTraits<double> {
  using Mask = bool;
  using Bits = std::uint64_t;
  static constexpr std::size_t kWidth = 1;
};

#if defined(VELQO_VECTOR_LANES)
template <std::size_t W>
struct LaneTraits {
  using Mask = typename Lanes<W>::I;
  using Bits = typename Lanes<W>::U;
  static constexpr std::size_t kWidth = W;
};
template <>
struct ValueTraits<Lanes<2>::D> : LaneTraits<2> {};
template <>
struct ValueTraits<Lanes<4>::D> : LaneTraits<4> {};
#endif

template <class T>
using Mask = typename ValueTraits<T>::Mask;
template <class T>
using Bits = typename ValueTraits<T>::Bits;
template <class T>
constexpr std::size_t kWidth = ValueTraits<T>::kWidth;
template <class T>
constexpr bool kIsLanes = kWidth<T> > 1;

// Whether V is a vector-extension type: lanes, their bits or their masks.
template <class V>
constexpr bool kIsVector =
    !std::is_arithmetic_v<V> && !std::is_class_v<V> && !std::is_pointer_v<V> && !std::is_enum_v<V>;

// ---------------------------------------------------------------------------
// Bits

VELQO_PORTABLE_ALWAYS_INLINE std::uint64_t to_bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

template <class T = double>
VELQO_PORTABLE_ALWAYS_INLINE T from_bits(Bits<T> u) {
  T x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

#if defined(VELQO_VECTOR_LANES)
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE Bits<T> to_bits(T x) {
  return __builtin_bit_cast(Bits<T>, x);
}
#endif

// ---------------------------------------------------------------------------
// Masks

// m ? a : b, per lane for lanes (a blend: exact for every value, NaNs too).
// Also for bits.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE T select(M m, T a, T b) {
  return m ? a : b;
}

VELQO_PORTABLE_ALWAYS_INLINE bool any(bool m) { return m; }
VELQO_PORTABLE_ALWAYS_INLINE bool all(bool m) { return m; }
VELQO_PORTABLE_ALWAYS_INLINE bool mask_not(bool m) { return !m; }

#if defined(VELQO_VECTOR_LANES)
template <class M, std::enable_if_t<kIsVector<M>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE M mask_not(M m) {
  return ~m;
}

// Whether any lane of a mask is set: the halves or'ed together in registers
// down to one lane (a loop over the lanes goes through memory).
template <class M, std::enable_if_t<kIsVector<M>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE bool any(M m) {
  constexpr std::size_t w = sizeof(M) / sizeof(std::int64_t);
  static_assert(w == 2 || w == 4, "two or four lanes");
  if constexpr (w == 4) {
    return any(__builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3));
  } else {
    const M folded = m | __builtin_shufflevector(m, m, 1, 0);
    return folded[0] != 0;
  }
}

template <class M, std::enable_if_t<kIsVector<M>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE bool all(M m) {
  return !any(~m);
}
#endif

// ---------------------------------------------------------------------------
// Lanes one by one

// Lane i of x (x itself for double).
VELQO_PORTABLE_ALWAYS_INLINE double lane(double x, std::size_t) { return x; }
VELQO_PORTABLE_ALWAYS_INLINE std::uint64_t lane(std::uint64_t x, std::size_t) { return x; }
VELQO_PORTABLE_ALWAYS_INLINE bool lane(bool x, std::size_t) { return x; }
VELQO_PORTABLE_ALWAYS_INLINE void set_lane(double& x, std::size_t, double v) { x = v; }

#if defined(VELQO_VECTOR_LANES)
template <class V, std::enable_if_t<kIsVector<V>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE auto lane(const V& x, std::size_t i) {
  return x[i];
}
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE void set_lane(T& x, std::size_t i, double v) {
  x[i] = v;
}
#endif

// The value of f(0), ..., f(W - 1), built in one go (writing lanes one by one
// makes compilers go through memory).
template <class T, class F, std::size_t... L>
VELQO_PORTABLE_ALWAYS_INLINE T gather_lanes(F&& f, std::index_sequence<L...>) {
  if constexpr (kIsLanes<T>) {
    return T{f(L)...};
  } else {
    return f(0);
  }
}

template <class T, class F>
VELQO_PORTABLE_ALWAYS_INLINE T gather(F&& f) {
  return gather_lanes<T>(f, std::make_index_sequence<kWidth<T>>{});
}

// v in every lane (exactly, -0 included).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T splat(double v) {
  return gather<T>([v](std::size_t) { return v; });
}

// A parameter, or a constant derived from parameters, as the value type T: a
// double is splat, one already of type T (parameters carrying derivatives)
// is itself.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T splat_param(const P& x) {
  if constexpr (std::is_same_v<T, P>) {
    return x;
  } else {
    return splat<T>(x);
  }
}

// Recomputes the lanes where `where` is set with the scalar routine f of the
// same lanes of args. Out of line and cold: the common path keeps its
// registers. Lanes by reference, so no vector passes by value between
// differently compiled functions.
template <class T, class F, class... A>
VELQO_PORTABLE_NOINLINE VELQO_PORTABLE_COLD void recompute_lanes(T& result, const Mask<T>& where,
                                                                 F f, const A&... args) {
  for (std::size_t i = 0; i < kWidth<T>; ++i) {
    if (lane(where, i) != 0) set_lane(result, i, f(lane(args, i)...));
  }
}

// The rare lanes of a routine's result, recomputed: where `rare` is set, the
// scalar routine f of the same lanes of args. Nothing for double, whose rare
// path has already taken over before the common path ran.
template <class T, class F, class... A>
VELQO_PORTABLE_ALWAYS_INLINE void recompute_rare_lanes(T& result, Mask<T> rare, F f,
                                                       const A&... args) {
  if constexpr (kIsLanes<T>) {
    if (VELQO_PORTABLE_UNLIKELY(any(rare))) recompute_lanes(result, rare, f, args...);
  }
}

// sqrt(x), correctly rounded (IEEE-754) on every conforming processor.
VELQO_PORTABLE_ALWAYS_INLINE double square_root(double x) { return std::sqrt(x); }

#if defined(VELQO_VECTOR_LANES)
// On x86-64, SSE2's sqrtpd (in the baseline): IEEE's square root of each lane,
// std::sqrt's bits, without the check for a negative argument that
// std::sqrt makes per lane to set errno. Four lanes are two such halves.
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE T square_root(T x) {
#if defined(__SSE2__)
  if constexpr (kWidth<T> == 2) {
    return _mm_sqrt_pd(x);
  } else {
    const Lanes<2>::D low = _mm_sqrt_pd(__builtin_shufflevector(x, x, 0, 1));
    const Lanes<2>::D high = _mm_sqrt_pd(__builtin_shufflevector(x, x, 2, 3));
    return __builtin_shufflevector(low, high, 0, 1, 2, 3);
  }
#else
  return gather<T>([&](std::size_t i) { return std::sqrt(x[i]); });
#endif
}
#endif

// ---------------------------------------------------------------------------
// Exact sign operations: they only read or write the sign bit (IEEE-754's
// quiet sign-bit operations), so they behave the same for zeros, infinities
// and NaNs on every processor, and compile to single register instructions.

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// |x|, also for -0 and NaN.
VELQO_PORTABLE_ALWAYS_INLINE double magnitude(double x) { return std::fabs(x); }

// True for -0, negative numbers and NaNs with the sign bit set.
VELQO_PORTABLE_ALWAYS_INLINE bool sign_bit(double x) { return std::signbit(x); }

// x with its sign flipped when `flip` is true.
VELQO_PORTABLE_ALWAYS_INLINE double flip_sign_if(double x, bool flip) { return flip ? -x : x; }

// |x| with the sign of s.
VELQO_PORTABLE_ALWAYS_INLINE double with_sign_of(double x, double s) { return std::copysign(x, s); }

#if defined(VELQO_VECTOR_LANES)
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE T magnitude(T x) {
  return from_bits<T>(to_bits(x) & ~kSignBit);
}

template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE T with_sign_of(T x, T s) {
  return from_bits<T>((to_bits(x) & ~kSignBit) | (to_bits(s) & kSignBit));
}

// The sign bit as a mask, by a double comparison (-0 and NaNs included):
// 64-bit integer comparisons need SSE4.2.
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE Mask<T> sign_bit(T x) {
  return with_sign_of(splat<T>(1.0), x) < 0.0;
}

// -x where flip is set: a flip of the sign bit, as scalar negation is.
template <class T, std::enable_if_t<kIsLanes<T>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE T flip_sign_if(T x, Mask<T> flip) {
  return from_bits<T>(to_bits(x) ^ (__builtin_bit_cast(Bits<T>, flip) & kSignBit));
}
#endif

// The sign bit as a mask from bits b (only bit 63 is read): for lanes the
// bits themselves (flip_sign_if reads only that bit), without a comparison.
VELQO_PORTABLE_ALWAYS_INLINE bool sign_mask_of_bits(std::uint64_t b) { return (b >> 63) != 0; }

// All ones where bit 0 of b is set: a select by bits for lanes (a ternary
// would compare with zero first).
VELQO_PORTABLE_ALWAYS_INLINE bool low_bit_set(std::uint64_t b) { return (b & 1u) != 0; }

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T select_low_bit(std::uint64_t b, T a, T c) {
  return low_bit_set(b) ? a : c;
}

#if defined(VELQO_VECTOR_LANES)
template <class U, std::enable_if_t<kIsVector<U>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE auto sign_mask_of_bits(U b) {
  return __builtin_bit_cast(decltype(b != b), b);
}

template <class T, class U, std::enable_if_t<kIsVector<U>, int> = 0>
VELQO_PORTABLE_ALWAYS_INLINE T select_low_bit(U b, T a, T c) {
  const U m = -(b & std::uint64_t{1});
  return from_bits<T>((to_bits(a) & m) | (to_bits(c) & ~m));
}
#endif

}  // namespace detail
}  // namespace velqo::portable
