// The numeric fields of a parameter set, numbered: the parameters a
// derivative is taken with respect to (VehicleModel::linearize_params_many)
// are named by these numbers. The numbering is the table's order
// (velqo/params_table.hpp): the set's own numeric fields, its tyre sets
// expanded in place, each coefficient named "tyre_front.mu_y0".
#pragma once

#include <cstddef>
#include <string_view>

#include "velqo/params.hpp"

namespace velqo {

// How many numeric fields a parameter set has, its tyres' included.
inline constexpr std::size_t kParamNumberCount = 48;

// The number of the numeric field called name, or kParamNumberCount for a
// name that is no field or a field that is no number (layout, provenance, a
// whole tyre set).
std::size_t param_number(std::string_view name);

// The name of field number (a static text), or null past the last.
const char* param_number_name(std::size_t number);

// Field number of p, which must be below kParamNumberCount.
const double& param_field(const VehicleParams& p, std::size_t number);
inline double& param_field(VehicleParams& p, std::size_t number) {
  return const_cast<double&>(param_field(static_cast<const VehicleParams&>(p), number));
}

// f(field of a, the same field of b) for every numeric field of two
// parameter sets of any number types, in the order of their declaration
// (not the numbering: param_field finds a numbered field, by its address).
// Sets are BasicVehicleParams (for_each_number) or BasicTyreCoefficients
// (for_each_tyre_number), either possibly const.
template <class TyresA, class TyresB, class F>
void for_each_tyre_number(TyresA& a, TyresB& b, F&& f) {
  f(a.mu_y0, b.mu_y0);
  f(a.mu_x0, b.mu_x0);
  f(a.k_mu, b.k_mu);
  f(a.relax_length, b.relax_length);
  f(a.shape_c, b.shape_c);
  f(a.curvature_e, b.curvature_e);
}

template <class SetA, class SetB, class F>
void for_each_number(SetA& a, SetB& b, F&& f) {
  f(a.mass, b.mass);
  f(a.izz, b.izz);
  f(a.ixx, b.ixx);
  f(a.iyy, b.iyy);
  f(a.lf, b.lf);
  f(a.lr, b.lr);
  f(a.track_front, b.track_front);
  f(a.track_rear, b.track_rear);
  f(a.h_cog, b.h_cog);
  f(a.wheel_radius, b.wheel_radius);
  f(a.c_alpha_f, b.c_alpha_f);
  f(a.c_alpha_r, b.c_alpha_r);
  f(a.mu_clip, b.mu_clip);
  for_each_tyre_number(a.tyre_front, b.tyre_front, f);
  for_each_tyre_number(a.tyre_rear, b.tyre_rear, f);
  f(a.c_kappa, b.c_kappa);
  f(a.accel_max, b.accel_max);
  f(a.decel_max, b.decel_max);
  f(a.v_max, b.v_max);
  f(a.lsd_preload, b.lsd_preload);
  f(a.torque_stall, b.torque_stall);
  f(a.omega_free, b.omega_free);
  f(a.torque_per_amp, b.torque_per_amp);
  f(a.drive_efficiency, b.drive_efficiency);
  f(a.current_max, b.current_max);
  f(a.regen_current_max, b.regen_current_max);
  f(a.pack_nominal_v, b.pack_nominal_v);
  f(a.pack_v_full, b.pack_v_full);
  f(a.pack_v_empty, b.pack_v_empty);
  f(a.pack_capacity_ah, b.pack_capacity_ah);
  f(a.pack_internal_resistance, b.pack_internal_resistance);
  f(a.steer_max, b.steer_max);
  f(a.steer_rate_max, b.steer_rate_max);
  f(a.steer_bandwidth, b.steer_bandwidth);
  f(a.steer_damping, b.steer_damping);
  f(a.drag_coeff, b.drag_coeff);
  f(a.roll_resist, b.roll_resist);
  f(a.v_eps, b.v_eps);
}

}  // namespace velqo
