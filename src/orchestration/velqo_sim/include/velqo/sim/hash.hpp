// FNV-1a 64 over the bit patterns of state doubles, and the same hash over a
// text. Trivial to reimplement elsewhere, which is the point: every binding
// must agree digit for digit. Detects divergence; not cryptographic.
// Only hex() and hash_text() allocate. One user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "velqo/state.hpp"

// Unrolls the loop over a fold's lanes where the compiler takes the hint.
#if defined(__GNUC__) || defined(__clang__)
#define VELQO_HASH_UNROLL _Pragma("GCC unroll 16")
#else
#define VELQO_HASH_UNROLL
#endif

namespace velqo::sim {

class TrajectoryHash {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  // Both zeros fold as the integer 0, so -0.0 and 0.0 agree. NaNs keep their
  // own sign and payload.
  void update(double v) { update_u64(bits_of(v)); }

  // Least significant byte first, whatever the host byte order.
  void update_u64(std::uint64_t bits) {
    // Folding a zero byte is a plain multiplication by the prime, so a run of
    // low zero bytes (a zero, or the unused low mantissa bytes of a round
    // number) folds as one multiplication by a power of it: the same value,
    // without the byte-by-byte dependency chain.
    const int zero_bytes = low_zero_bytes(bits);
    state_ *= kPrimePowers[zero_bytes];
    if (zero_bytes == 8) return;
    bits >>= 8 * zero_bytes;
    for (int i = zero_bytes; i < 8; ++i) {
      feed(static_cast<unsigned char>(bits & 0xffU));
      bits >>= 8;
    }
  }

  // The bytes before the terminating NUL; no length, no terminator. A null
  // pointer is the empty text.
  void update(const char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) feed(static_cast<unsigned char>(*text));
  }

  // Like the NUL-terminated form: stops at the first NUL inside the string.
  void update(const std::string& text) { update(text.c_str()); }

  // All kStateDoubleCount doubles in declaration order, whatever the tier
  // writes: the state is exactly that array of doubles (see state.hpp).
  void update(const VehicleState& s) {
    double values[kStateDoubleCount];
    std::memcpy(values, &s, sizeof values);
    for (const double v : values) update(v);
  }

  // Folds states[k] into hashes[k] for every k below kLanes, each exactly as
  // hashes[k]->update(*states[k]) would. A state's fold is one long chain of
  // dependent multiplications; the lanes' chains are independent, and
  // interleaved (unrolled, so that each lane's value stays in a register) the
  // processor runs them side by side. The low bytes of a field that are zero
  // in every lane fold as one multiplication by a power of the prime, as in
  // update_u64; the other zero bytes are fed one by one, the same values.
  template <std::size_t kLanes>
  static void update_lanes(TrajectoryHash* const (&hashes)[kLanes],
                           const VehicleState* const (&states)[kLanes]) {
    std::uint64_t lane[kLanes];
    double values[kLanes][kStateDoubleCount];
    VELQO_HASH_UNROLL
    for (std::size_t k = 0; k < kLanes; ++k) {
      lane[k] = hashes[k]->state_;
      std::memcpy(values[k], states[k], sizeof values[k]);
    }
    for (std::size_t v = 0; v < kStateDoubleCount; ++v) {
      std::uint64_t bits[kLanes];
      std::uint64_t any_bit = 0;
      VELQO_HASH_UNROLL
      for (std::size_t k = 0; k < kLanes; ++k) {
        bits[k] = bits_of(values[k][v]);
        any_bit |= bits[k];
      }
      const int zero_bytes = low_zero_bytes(any_bit);
      VELQO_HASH_UNROLL
      for (std::size_t k = 0; k < kLanes; ++k) lane[k] *= kPrimePowers[zero_bytes];
      if (zero_bytes == 8) continue;
      VELQO_HASH_UNROLL
      for (std::size_t k = 0; k < kLanes; ++k) bits[k] >>= 8 * zero_bytes;
      for (int byte = zero_bytes; byte < 8; ++byte) {
        VELQO_HASH_UNROLL
        for (std::size_t k = 0; k < kLanes; ++k) {
          lane[k] = (lane[k] ^ (bits[k] & 0xffU)) * kPrime;
          bits[k] >>= 8;
        }
      }
    }
    VELQO_HASH_UNROLL
    for (std::size_t k = 0; k < kLanes; ++k) hashes[k]->state_ = lane[k];
  }

  // Folds states[i] into hashes[i] for every i below count, each exactly as
  // hashes[i].update(states[i]) would; the arrays may not overlap. Where the
  // processor multiplies 64-bit integers in 512-bit vectors (chosen at run
  // time), 64 states at a time in eight interleaved vectors, else
  // update_lanes four at a time. Allocates nothing.
  static void update_many(TrajectoryHash* hashes, const VehicleState* states, std::size_t count);

  std::uint64_t value() const { return state_; }

  // 16 lower-case hex digits, most significant first, leading zeros kept.
  std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    std::uint64_t v = state_;
    for (int i = 15; i >= 0; --i) {
      out[static_cast<std::size_t>(i)] = kDigits[v & 0xfU];
      v >>= 4;
    }
    return out;
  }

 private:
  void feed(unsigned char b) { state_ = (state_ ^ b) * kPrime; }

  // How many of the low bytes of bits are zero, 0 to 8.
  static int low_zero_bytes(std::uint64_t bits) {
    if (bits == 0) return 8;
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(bits) / 8;
#else
    int n = 0;
    while ((bits & 0xffU) == 0) {
      ++n;
      bits >>= 8;
    }
    return n;
#endif
  }

  // The integer a double folds as.
  static std::uint64_t bits_of(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Zero but for the sign: an integer test, as a floating-point comparison
    // with 0 would be, without its branch on the unordered case.
    return (bits << 1) == 0 ? 0 : bits;
  }

  // kPrimePowers[n] = kPrime^n modulo 2^64.
  static constexpr std::uint64_t kPrimePowers[9] = {
      1ULL,
      kPrime,
      kPrime* kPrime,
      kPrime* kPrime* kPrime,
      kPrime* kPrime* kPrime* kPrime,
      kPrime* kPrime* kPrime* kPrime* kPrime,
      kPrime* kPrime* kPrime* kPrime* kPrime* kPrime,
      kPrime* kPrime* kPrime* kPrime* kPrime* kPrime* kPrime,
      kPrime* kPrime* kPrime* kPrime* kPrime* kPrime* kPrime* kPrime,
  };

  std::uint64_t state_ = kOffsetBasis;  // running FNV-1a value
};

// hex() of a fresh hash fed with text, up to its first NUL.
inline std::string hash_text(const std::string& text) {
  TrajectoryHash h;
  h.update(text);
  return h.hex();
}

}  // namespace velqo::sim

#undef VELQO_HASH_UNROLL
