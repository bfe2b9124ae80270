// The double-track tier's constants of a block of cars that each have their
// own, side by side in lanes (row_lanes.hpp). Private to the core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "l2_double_track_step.hpp"
#include "row_lanes.hpp"

namespace velqo::internal::l2 {

// f(number of a, the same number of b) for every number of two models'
// constants, of any number types.
template <class ConstantsA, class ConstantsB, class F>
void for_each_constant_number(ConstantsA& a, ConstantsB& b, F&& f) {
  for_each_band_number(a.band, b.band, f);
  for (std::size_t i = 0; i < kWheelCount; ++i) f(a.statics.fz[i], b.statics.fz[i]);
  f(a.statics.fz_front, b.statics.fz_front);
  f(a.statics.fz_rear, b.statics.fz_rear);
  f(a.statics.transfer_long, b.statics.transfer_long);
  f(a.statics.transfer_lat, b.statics.transfer_lat);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    f(a.static_terms[i].fx_max, b.static_terms[i].fx_max);
    f(a.static_terms[i].fy_max, b.static_terms[i].fy_max);
    f(a.static_terms[i].c_kappa, b.static_terms[i].c_kappa);
  }
  f(a.wheels.v_eps, b.wheels.v_eps);
  f(a.wheels.v_floor, b.wheels.v_floor);
  f(a.wheels.c_kappa, b.wheels.c_kappa);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    f(a.wheels.offset_x[i], b.wheels.offset_x[i]);
    f(a.wheels.offset_y[i], b.wheels.offset_y[i]);
    f(a.wheels.relax_length[i], b.wheels.relax_length[i]);
    f(a.wheels.b[i], b.wheels.b[i]);
    f(a.wheels.c[i], b.wheels.c[i]);
    f(a.wheels.e[i], b.wheels.e[i]);
    f(a.wheels.exponent[i], b.wheels.exponent[i]);
    f(a.wheels.long_scale[i], b.wheels.long_scale[i]);
    f(a.wheels.lat_scale[i], b.wheels.lat_scale[i]);
    f(a.wheels.fz_nom[i], b.wheels.fz_nom[i]);
  }
}

// The numbers above (7 of the band, 8 of the static loads and their flag,
// 12 static terms, 3 + 40 of the wheels), the two revisions, the drive
// shares and the wheel lanes: a number added to the constants and not to the
// list would leave a lane of it unset.
static_assert(sizeof(Constants) == (7 + 8 + 1 + 12 + 3 + 40 + 1 + 1 + 2 + 1) * sizeof(double),
              "a number of Constants is missing from for_each_constant_number");

// Cars car(0), ..., car(W - 1)'s constants as lanes, all of one revision and
// one drive layout (so the drive shares and the wheel lanes are the first
// car's).
template <class T, class Car>
VELQO_PORTABLE_ALWAYS_INLINE BasicConstants<T> gather_constants(const Constants* rows, Car car) {
  const Constants& first = rows[car(0)];
  BasicConstants<T> out;
  out.revision = first.revision;
  out.wheels.revision = first.wheels.revision;
  out.drive_share = first.drive_share;
  out.lanes = first.lanes;
  out.statics.wheel_lifted = portable::detail::gather<T>([&](std::size_t i) {
                               return rows[car(i)].statics.wheel_lifted ? 1.0 : 0.0;
                             }) > 0.5;
  gather_numbers<T>(rows, car, out,
                    [](const auto& a, auto& b, auto&& f) { for_each_constant_number(a, b, f); });
  return out;
}

}  // namespace velqo::internal::l2
