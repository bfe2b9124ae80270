// Tier factories for the model factory, and the diagnostics reset every tier
// calls before it fills a record. Private to the core.
#pragma once

#include <cstddef>
#include <memory>

#include "velqo/maths.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

// Each builds its tier holding a copy of p, instantiated with the policy of
// maths, stepping with the formulas of revision and the tyres asked for;
// none validates (the factory does, and refuses unknown modes, revisions and
// tyres a tier does not have).
std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres tyres);
std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres tyres);
std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres tyres);

// Builds TierModel<CLibraryMaths> or TierModel<PortableMaths>; null for a
// value outside Maths. Every mode is named, so a new one fails the build
// (-Wswitch under -Werror) until each tier can build it.
template <template <class> class TierModel>
std::unique_ptr<VehicleModel> make_in_maths(const VehicleParams& p, Integrator integ, Maths maths,
                                            Revision revision) {
  switch (maths) {
    case Maths::kCLibrary: return std::make_unique<TierModel<CLibraryMaths>>(p, integ, revision);
    case Maths::kPortable: return std::make_unique<TierModel<PortableMaths>>(p, integ, revision);
  }
  return nullptr;
}

// A tier's batch loop: the tier's own step, called directly rather than
// through the interface so the compiler may inline it, car after car. Each
// car sees exactly the calls a loop over step would make. A tier's step_many
// override is also the place for a kernel over blocks of cars (structure of
// arrays, lanes doing the same operations in the same order) where its maths
// can be vectorised: the portable maths can, the C library's is called one
// value at a time. The threaded batch step hands each thread one contiguous
// slice of cars, so such a kernel sees long runs.
template <class Model>
void step_car_by_car(const Model& model, VehicleState* states, const DriveInput* inputs,
                     std::size_t count, double dt, StepDiagnostics* diagnostics) {
  if (diagnostics == nullptr) {
    for (std::size_t i = 0; i < count; ++i) model.Model::step(states[i], inputs[i], dt, nullptr);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      model.Model::step(states[i], inputs[i], dt, &diagnostics[i]);
    }
  }
}

// Whether every field of the state and the input is finite.
bool all_finite(const VehicleState& state, const DriveInput& input);

// Every entry of an n x n a and an n x 2 b: quiet NaN.
void fill_not_a_number(std::size_t n, double* a, double* b);

// Every double that a tier may leave unwritten becomes quiet NaN, every flag
// false, and tier its numeric value.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace velqo::internal
