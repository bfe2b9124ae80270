// The parameter digest of a run manifest, and the one list of the fields it
// covers. Private to velqo_sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velqo/params.hpp"

namespace velqo::sim {

// 16 hex digits over every field of p, in the order of visit_params_fields.
std::string params_digest(const VehicleParams& p);

// Every field of a and b the same to the bit: unlike equal digests, -0.0
// differs from 0.0 here, so two models with identical parameters compute
// identical bits.
bool identical_params(const VehicleParams& a, const VehicleParams& b);

// Calls visit(name, field) for every coefficient of a tyre, in declaration order.
template <class Tyre, class Visit>
constexpr void visit_tyre_fields(Tyre& t, Visit&& visit) {
  visit("mu_y0", t.mu_y0);
  visit("mu_x0", t.mu_x0);
  visit("k_mu", t.k_mu);
  visit("relax_length", t.relax_length);
  visit("shape_c", t.shape_c);
  visit("curvature_e", t.curvature_e);
}

// Calls visit(name, field) for every field of a parameter set, in the order
// the digest folds them: declaration order, except that v_eps comes before
// provenance (the published digests were made that way). A tyre set is one
// field here; visit_tyre_fields lists its coefficients.
template <class Params, class Visit>
constexpr void visit_params_fields(Params& p, Visit&& visit) {
  visit("mass", p.mass);
  visit("izz", p.izz);
  visit("ixx", p.ixx);
  visit("iyy", p.iyy);
  visit("lf", p.lf);
  visit("lr", p.lr);
  visit("track_front", p.track_front);
  visit("track_rear", p.track_rear);
  visit("h_cog", p.h_cog);
  visit("wheel_radius", p.wheel_radius);
  visit("c_alpha_f", p.c_alpha_f);
  visit("c_alpha_r", p.c_alpha_r);
  visit("mu_clip", p.mu_clip);
  visit("tyre_front", p.tyre_front);
  visit("tyre_rear", p.tyre_rear);
  visit("c_kappa", p.c_kappa);
  visit("accel_max", p.accel_max);
  visit("decel_max", p.decel_max);
  visit("v_max", p.v_max);
  visit("layout", p.layout);
  visit("differential", p.differential);
  visit("lsd_preload", p.lsd_preload);
  visit("torque_stall", p.torque_stall);
  visit("omega_free", p.omega_free);
  visit("torque_per_amp", p.torque_per_amp);
  visit("drive_efficiency", p.drive_efficiency);
  visit("current_max", p.current_max);
  visit("regen_current_max", p.regen_current_max);
  visit("pack_nominal_v", p.pack_nominal_v);
  visit("pack_v_full", p.pack_v_full);
  visit("pack_v_empty", p.pack_v_empty);
  visit("pack_capacity_ah", p.pack_capacity_ah);
  visit("pack_internal_resistance", p.pack_internal_resistance);
  visit("steer_max", p.steer_max);
  visit("steer_rate_max", p.steer_rate_max);
  visit("steer_bandwidth", p.steer_bandwidth);
  visit("steer_damping", p.steer_damping);
  visit("drag_coeff", p.drag_coeff);
  visit("roll_resist", p.roll_resist);
  visit("v_eps", p.v_eps);
  visit("provenance", p.provenance);
}

// The bytes the lists above cover, for the checks below.
constexpr std::size_t listed_tyre_bytes() {
  TyreCoefficients t{};
  std::size_t total = 0;
  visit_tyre_fields(t, [&total](const char*, const auto& field) { total += sizeof(field); });
  return total;
}
constexpr std::size_t listed_params_bytes() {
  VehicleParams p{};
  std::size_t total = 0;
  visit_params_fields(p, [&total](const char*, const auto& field) { total += sizeof(field); });
  return total;
}

// A field added to a struct but not to its list leaves the listed bytes short
// of the struct's size. VehicleParams holds four bytes of padding after
// provenance, hence the rounding up to its alignment; only a field small
// enough to hide in padding could escape, and the digest test, with one row
// per field, names every field as well.
static_assert(listed_tyre_bytes() == sizeof(TyreCoefficients),
              "a TyreCoefficients field is missing from visit_tyre_fields");
static_assert((listed_params_bytes() + alignof(VehicleParams) - 1) / alignof(VehicleParams) *
                      alignof(VehicleParams) ==
                  sizeof(VehicleParams),
              "a VehicleParams field is missing from visit_params_fields");

}  // namespace velqo::sim
