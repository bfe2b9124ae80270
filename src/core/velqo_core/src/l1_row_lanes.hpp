// The parameters and constants of a block of cars that each have their own,
// side by side in lanes: lane i holds car i's numbers, so the single-track
// formulas run on them as on any other lanes, and each lane gives the bits
// of a model made with that car's parameters. Private to the core.
#pragma once

#include <cstddef>

#include "l1_bicycle_step.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/params.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo::internal::l1 {

// f(number of a, the same number of b) for every number of two axles'
// constants, two models' constants, of any number types.
template <class MfA, class MfB, class F>
void for_each_mf_lite_number(MfA& a, MfB& b, F&& f) {
  f(a.b, b.b);
  f(a.c, b.c);
  f(a.e, b.e);
  f(a.mu_y0, b.mu_y0);
  f(a.mu_x0, b.mu_x0);
  f(a.k_mu, b.k_mu);
  f(a.fz_nom, b.fz_nom);
}

template <class ConstantsA, class ConstantsB, class F>
void for_each_constant_number(ConstantsA& a, ConstantsB& b, F&& f) {
  f(a.fz_front, b.fz_front);
  f(a.fz_rear, b.fz_rear);
  f(a.roll_force, b.roll_force);
  for (std::size_t k = 0; k < 2; ++k) {
    f(a.axle[k].minus_c_alpha, b.axle[k].minus_c_alpha);
    f(a.axle[k].fy_max, b.axle[k].fy_max);
    f(a.axle[k].minus_fy_max, b.axle[k].minus_fy_max);
    for_each_mf_lite_number(a.axle[k].mf_lite, b.axle[k].mf_lite, f);
  }
  f(a.band.v_lo, b.band.v_lo);
  f(a.band.v_hi, b.band.v_hi);
  f(a.band.inv_width, b.band.inv_width);
  f(a.band.tau, b.band.tau);
  f(a.band.lr_over_l, b.band.lr_over_l);
  f(a.band.lr, b.band.lr);
  f(a.band.wheelbase, b.band.wheelbase);
  f(a.f_max, b.f_max);
  f(a.f_max_squared, b.f_max_squared);
}

// The 32 numbers above and the two enumerations: a number added to the
// constants and not to the list would leave a lane of it unset.
static_assert(sizeof(SharedConstants) == 32 * sizeof(double) + 2 * sizeof(std::int32_t),
              "a number of SharedConstants is missing from for_each_constant_number");

// The same field of cars car(0), ..., car(W - 1) of rows, as lanes: the
// field is found in the first car's row by for_each (a field sits at the same
// place in every row) and read from each car's row at that place.
template <class T, class Row, class Lanes, class Car, class ForEach>
VELQO_PORTABLE_ALWAYS_INLINE void gather_numbers(const Row* rows, Car car, Lanes& out,
                                                 ForEach for_each) {
  const Row& first = rows[car(0)];
  for_each(first, out, [&](const double& from, T& to) {
    const std::size_t offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&from) -
                                                        reinterpret_cast<const char*>(&first));
    to = portable::detail::gather<T>([&](std::size_t i) {
      return *reinterpret_cast<const double*>(reinterpret_cast<const char*>(&rows[car(i)]) +
                                              offset);
    });
  });
}

// Cars car(0), ..., car(W - 1)'s parameters as lanes. The enumerations are
// the first car's: the single-track tier reads none of them.
template <class T, class Car>
VELQO_PORTABLE_ALWAYS_INLINE BasicVehicleParams<T> gather_params(const VehicleParams* rows,
                                                                 Car car) {
  BasicVehicleParams<T> out;
  out.layout = rows[car(0)].layout;
  out.differential = rows[car(0)].differential;
  out.provenance = rows[car(0)].provenance;
  gather_numbers<T>(rows, car, out,
                    [](const auto& a, auto& b, auto&& f) { for_each_number(a, b, f); });
  return out;
}

// The same for their constants, all of one revision and one tyre model.
template <class T, class Car>
VELQO_PORTABLE_ALWAYS_INLINE BasicSharedConstants<T> gather_constants(const SharedConstants* rows,
                                                                      Car car) {
  BasicSharedConstants<T> out;
  out.revision = rows[car(0)].revision;
  out.tyres = rows[car(0)].tyres;
  gather_numbers<T>(rows, car, out,
                    [](const auto& a, auto& b, auto&& f) { for_each_constant_number(a, b, f); });
  return out;
}

}  // namespace velqo::internal::l1
