// Which columns of the (N, 28) state layout of state_fields.hpp each tier
// integrates, in the tier's own integration order (velocity-like states first,
// then positions). The other columns are written by a tier from these, or not
// at all. Header-only, constant tables; shared by the environments and the
// derivative of the step, so that both speak of the same coordinates.
#pragma once

#include <array>
#include <cstddef>

#include "velqo/vehicle_model.hpp"

namespace velqo {

// Column numbers in kStateFieldNames.
namespace state_column {
inline constexpr std::size_t kPosX = 0;
inline constexpr std::size_t kPosY = 1;
inline constexpr std::size_t kYaw = 3;
inline constexpr std::size_t kVelBodyX = 6;
inline constexpr std::size_t kVelBodyY = 7;
inline constexpr std::size_t kYawRate = 11;
inline constexpr std::size_t kOmegaW0 = 12;
inline constexpr std::size_t kSteer = 16;
inline constexpr std::size_t kSteerRate = 17;
inline constexpr std::size_t kSoc = 18;
inline constexpr std::size_t kPackV = 19;
inline constexpr std::size_t kFz0 = 20;
inline constexpr std::size_t kAlphaLag0 = 24;
}  // namespace state_column

// L0 integrates the signed planar speed; its column is vel_body.x, which the
// step writes as v cos(beta) and which equals the speed when the car runs
// straight (the step reads the speed as hypot(vx, vy) signed by vx).
inline constexpr std::array<std::size_t, 4> kL0StateColumns = {
    state_column::kVelBodyX, state_column::kPosX, state_column::kPosY, state_column::kYaw};
inline constexpr std::array<std::size_t, 6> kL1StateColumns = {
    state_column::kVelBodyX, state_column::kVelBodyY, state_column::kYawRate,
    state_column::kPosX,     state_column::kPosY,     state_column::kYaw};
inline constexpr std::array<std::size_t, 13> kL2StateColumns = {
    state_column::kVelBodyX,      state_column::kVelBodyY,      state_column::kYawRate,
    state_column::kAlphaLag0,     state_column::kAlphaLag0 + 1, state_column::kAlphaLag0 + 2,
    state_column::kAlphaLag0 + 3, state_column::kSteerRate,     state_column::kSoc,
    state_column::kPosX,          state_column::kPosY,          state_column::kYaw,
    state_column::kSteer};

struct StateColumns {
  const std::size_t* index = nullptr;  // count column numbers in kStateFieldNames
  std::size_t count = 0;               // the tier's state_dimension(); 0 for an unbuilt tier
};

// The integrated columns of a tier; empty for a tier the factory refuses.
inline StateColumns state_columns(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic: return {kL0StateColumns.data(), kL0StateColumns.size()};
    case Tier::L1_Bicycle: return {kL1StateColumns.data(), kL1StateColumns.size()};
    case Tier::L2_DoubleTrack: return {kL2StateColumns.data(), kL2StateColumns.size()};
    case Tier::L3_Extended: return {};
  }
  return {};
}

}  // namespace velqo
