// The single-track tier's constants of a block of cars that each have their
// own, side by side in lanes (row_lanes.hpp). Private to the core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "l1_bicycle_step.hpp"
#include "row_lanes.hpp"

namespace velqo::internal::l1 {

// f(number of a, the same number of b) for every number of two models'
// constants, of any number types.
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
  for_each_band_number(a.band, b.band, f);
  f(a.f_max, b.f_max);
  f(a.f_max_squared, b.f_max_squared);
}

// The 32 numbers above and the two enumerations: a number added to the
// constants and not to the list would leave a lane of it unset.
static_assert(sizeof(SharedConstants) == 32 * sizeof(double) + 2 * sizeof(std::int32_t),
              "a number of SharedConstants is missing from for_each_constant_number");

// Cars car(0), ..., car(W - 1)'s constants as lanes, all of one revision
// and one tyre model.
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
