// The parameters and constants of a block of cars that each have their own,
// side by side in lanes: lane i holds car i's numbers, so a tier's formulas
// run on them as on any other lanes, and each lane gives the bits of a model
// made with that car's parameters. Private to the core.
#pragma once

#include <cstddef>

#include "low_speed.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/params.hpp"
#include "velqo/portable/lanes.hpp"
#include "velqo/tyre.hpp"

namespace velqo::internal {

// f(number of a, the same number of b) for every number of two MF-lite
// tyres, or two low-speed bands, of any number types.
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

template <class BandA, class BandB, class F>
void for_each_band_number(BandA& a, BandB& b, F&& f) {
  f(a.v_lo, b.v_lo);
  f(a.v_hi, b.v_hi);
  f(a.inv_width, b.inv_width);
  f(a.tau, b.tau);
  f(a.lr_over_l, b.lr_over_l);
  f(a.lr, b.lr);
  f(a.wheelbase, b.wheelbase);
}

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
// the first car's: the single-track tier reads none of them, the
// double-track tier's blocks are of cars that agree on them.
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

}  // namespace velqo::internal
