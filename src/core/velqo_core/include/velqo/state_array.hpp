// Arrays of states and inputs as arrays of doubles, used in place: a row of
// kStateFieldCount doubles in the column order of state_fields.hpp is a
// VehicleState, and a row [steer_cmd, accel_cmd] is a DriveInput, so a batch
// step can run on a caller's array without copying it. Header-only; the
// layout is checked at compile time, field by field.
#pragma once

#include <cstddef>
#include <type_traits>

#include "velqo/state.hpp"
#include "velqo/state_fields.hpp"

namespace velqo {

static_assert(std::is_standard_layout_v<VehicleState> && std::is_trivially_copyable_v<VehicleState>,
              "a state row is used in place only if the state is plain data");
static_assert(alignof(VehicleState) == alignof(double), "a row of doubles must align a state");
// Each field at the column its name has in kStateFieldNames.
static_assert(offsetof(VehicleState, pos) == 0 * sizeof(double));
static_assert(offsetof(VehicleState, yaw) == 3 * sizeof(double));
static_assert(offsetof(VehicleState, pitch) == 4 * sizeof(double));
static_assert(offsetof(VehicleState, roll) == 5 * sizeof(double));
static_assert(offsetof(VehicleState, vel_body) == 6 * sizeof(double));
static_assert(offsetof(VehicleState, rates) == 9 * sizeof(double));
static_assert(offsetof(VehicleState, omega_w) == 12 * sizeof(double));
static_assert(offsetof(VehicleState, steer) == 16 * sizeof(double));
static_assert(offsetof(VehicleState, steer_rate) == 17 * sizeof(double));
static_assert(offsetof(VehicleState, soc) == 18 * sizeof(double));
static_assert(offsetof(VehicleState, pack_v) == 19 * sizeof(double));
static_assert(offsetof(VehicleState, Fz) == 20 * sizeof(double));
static_assert(offsetof(VehicleState, alpha_lag) == 24 * sizeof(double));
static_assert(sizeof(Vec3) == 3 * sizeof(double) && offsetof(Vec3, z) == 2 * sizeof(double));

static_assert(std::is_standard_layout_v<DriveInput> && std::is_trivially_copyable_v<DriveInput>);
static_assert(sizeof(DriveInput) == kInputFieldCount * sizeof(double) &&
              offsetof(DriveInput, steer_cmd) == 0 &&
              offsetof(DriveInput, accel_cmd) == sizeof(double));

// rows holds count * kStateFieldCount doubles; the states are those rows.
inline VehicleState* states_in_rows(double* rows) { return reinterpret_cast<VehicleState*>(rows); }
inline const VehicleState* states_in_rows(const double* rows) {
  return reinterpret_cast<const VehicleState*>(rows);
}

// rows holds count * kInputFieldCount doubles; the inputs are those rows.
inline const DriveInput* inputs_in_rows(const double* rows) {
  return reinterpret_cast<const DriveInput*>(rows);
}

}  // namespace velqo
