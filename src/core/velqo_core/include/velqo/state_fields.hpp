// The state, input and diagnostics records as rows of doubles, and the name of
// every column: the one layout shared by recordings, array steps and files.
// Header-only, allocation-free, no exceptions; a row is written and read by
// plain assignments, so values pass through bit for bit.
#pragma once

#include <array>
#include <cstddef>

#include "velqo/conventions.hpp"
#include "velqo/state.hpp"

namespace velqo {

// Declaration order of VehicleState, which is also the order the trajectory
// hash folds the state in. Arrays read as name[i], vectors as name.x.
// The state is exactly kStateDoubleCount doubles (asserted in state.hpp).
inline constexpr std::size_t kStateFieldCount = kStateDoubleCount;
inline constexpr std::array<const char*, kStateFieldCount> kStateFieldNames = {
    "pos.x",        "pos.y",        "pos.z",        "yaw",          "pitch",   "roll",
    "vel_body.x",   "vel_body.y",   "vel_body.z",   "rates.x",      "rates.y", "rates.z",
    "omega_w[0]",   "omega_w[1]",   "omega_w[2]",   "omega_w[3]",   "steer",   "steer_rate",
    "soc",          "pack_v",       "Fz[0]",        "Fz[1]",        "Fz[2]",   "Fz[3]",
    "alpha_lag[0]", "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]",
};
inline constexpr std::size_t kInputFieldCount = 2;
inline constexpr std::array<const char*, kInputFieldCount> kInputFieldNames = {"steer_cmd",
                                                                               "accel_cmd"};

// Declaration order of StepDiagnostics; flags read 0.0 or 1.0, the tier as its
// number.
inline constexpr std::size_t kDiagnosticFieldCount = 41;
inline constexpr std::array<const char*, kDiagnosticFieldCount> kDiagnosticFieldNames = {
    "alpha[0]",
    "alpha[1]",
    "alpha[2]",
    "alpha[3]",
    "kappa[0]",
    "kappa[1]",
    "kappa[2]",
    "kappa[3]",
    "fx[0]",
    "fx[1]",
    "fx[2]",
    "fx[3]",
    "fy[0]",
    "fy[1]",
    "fy[2]",
    "fy[3]",
    "fz[0]",
    "fz[1]",
    "fz[2]",
    "fz[3]",
    "tyre_saturated[0]",
    "tyre_saturated[1]",
    "tyre_saturated[2]",
    "tyre_saturated[3]",
    "alpha_front",
    "alpha_rear",
    "fy_front",
    "fy_rear",
    "fz_front",
    "fz_rear",
    "ax",
    "ay",
    "load_transfer_long",
    "load_transfer_lat",
    "drive_torque",
    "pack_current",
    "steer_saturated",
    "accel_saturated",
    "speed_saturated",
    "esc_saturated",
    "tier",
};

// row[0, kStateFieldCount) = the state in declaration order.
inline void write_state_row(const VehicleState& s, double* row) {
  std::size_t k = 0;
  row[k++] = s.pos.x;
  row[k++] = s.pos.y;
  row[k++] = s.pos.z;
  row[k++] = s.yaw;
  row[k++] = s.pitch;
  row[k++] = s.roll;
  row[k++] = s.vel_body.x;
  row[k++] = s.vel_body.y;
  row[k++] = s.vel_body.z;
  row[k++] = s.rates.x;
  row[k++] = s.rates.y;
  row[k++] = s.rates.z;
  for (double w : s.omega_w) row[k++] = w;
  row[k++] = s.steer;
  row[k++] = s.steer_rate;
  row[k++] = s.soc;
  row[k++] = s.pack_v;
  for (double f : s.Fz) row[k++] = f;
  for (double a : s.alpha_lag) row[k++] = a;
}

// The inverse of write_state_row.
inline void read_state_row(const double* row, VehicleState& s) {
  std::size_t k = 0;
  s.pos.x = row[k++];
  s.pos.y = row[k++];
  s.pos.z = row[k++];
  s.yaw = row[k++];
  s.pitch = row[k++];
  s.roll = row[k++];
  s.vel_body.x = row[k++];
  s.vel_body.y = row[k++];
  s.vel_body.z = row[k++];
  s.rates.x = row[k++];
  s.rates.y = row[k++];
  s.rates.z = row[k++];
  for (double& w : s.omega_w) w = row[k++];
  s.steer = row[k++];
  s.steer_rate = row[k++];
  s.soc = row[k++];
  s.pack_v = row[k++];
  for (double& f : s.Fz) f = row[k++];
  for (double& a : s.alpha_lag) a = row[k++];
}

inline void write_input_row(const DriveInput& u, double* row) {
  row[0] = u.steer_cmd;
  row[1] = u.accel_cmd;
}

inline DriveInput read_input_row(const double* row) { return DriveInput{row[0], row[1]}; }

// row[0, kDiagnosticFieldCount) = the diagnostics in declaration order.
inline void write_diagnostics_row(const StepDiagnostics& d, double* row) {
  const auto flag = [](bool b) { return b ? 1.0 : 0.0; };
  std::size_t k = 0;
  for (double a : d.alpha) row[k++] = a;
  for (double a : d.kappa) row[k++] = a;
  for (double f : d.fx) row[k++] = f;
  for (double f : d.fy) row[k++] = f;
  for (double f : d.fz) row[k++] = f;
  for (bool b : d.tyre_saturated) row[k++] = flag(b);
  row[k++] = d.alpha_front;
  row[k++] = d.alpha_rear;
  row[k++] = d.fy_front;
  row[k++] = d.fy_rear;
  row[k++] = d.fz_front;
  row[k++] = d.fz_rear;
  row[k++] = d.ax;
  row[k++] = d.ay;
  row[k++] = d.load_transfer_long;
  row[k++] = d.load_transfer_lat;
  row[k++] = d.drive_torque;
  row[k++] = d.pack_current;
  row[k++] = flag(d.steer_saturated);
  row[k++] = flag(d.accel_saturated);
  row[k++] = flag(d.speed_saturated);
  row[k++] = flag(d.esc_saturated);
  row[k++] = static_cast<double>(d.tier);
}

}  // namespace velqo
