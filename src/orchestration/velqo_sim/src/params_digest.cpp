#include "params_digest.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "velqo/sim/hash.hpp"

namespace velqo::sim {
namespace {

// Folds each field by its kind: doubles as doubles (so -0.0 digests like 0.0),
// enumerators as their value widened with sign extension, a tyre set
// coefficient by coefficient.
struct DigestFold {
  TrajectoryHash& hash;

  void operator()(const char*, double value) const { hash.update(value); }
  void operator()(const char*, const TyreCoefficients& tyre) const {
    visit_tyre_fields(tyre, *this);
  }
  template <class Enum, class = std::enable_if_t<std::is_enum_v<Enum>>>
  void operator()(const char*, Enum e) const {
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, std::int32_t>);
    const auto value = static_cast<std::int32_t>(e);
    hash.update_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
};

// Appends each field's bit pattern (an enumerator's value) in visit order.
struct FieldBits {
  std::vector<std::uint64_t>& bits;

  void operator()(const char*, double value) const {
    std::uint64_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    bits.push_back(pattern);
  }
  void operator()(const char*, const TyreCoefficients& tyre) const {
    visit_tyre_fields(tyre, *this);
  }
  template <class Enum, class = std::enable_if_t<std::is_enum_v<Enum>>>
  void operator()(const char*, Enum e) const {
    bits.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(e)));
  }
};

std::vector<std::uint64_t> field_bits(const VehicleParams& p) {
  std::vector<std::uint64_t> bits;
  visit_params_fields(p, FieldBits{bits});
  return bits;
}

}  // namespace

bool identical_params(const VehicleParams& a, const VehicleParams& b) {
  return field_bits(a) == field_bits(b);
}

std::string params_digest(const VehicleParams& p) {
  TrajectoryHash h;
  visit_params_fields(p, DigestFold{h});
  return h.hex();
}

}  // namespace velqo::sim
