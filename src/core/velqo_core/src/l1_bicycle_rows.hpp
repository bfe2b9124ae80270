// The single-track tier in portable maths over many cars at once. Private to
// the core: VehicleModel::step_many calls it for that tier and mode.
#pragma once

#include <cstddef>

#include "l1_bicycle_step.hpp"
#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"

namespace velqo::internal {

// Steps states[0, count) in place, car i under inputs[i], each ending
// bit-identical (every state field, and the diagnostics record when
// diagnostics is not null) to the portable-maths L1 model's step with the
// same parameters, integrator and revision, and linear tyres. diagnostics: null, or count records.
// Allocates nothing; cars are stepped in small blocks, lane by lane.
void step_l1_portable_rows(const VehicleParams& p, Integrator integrator, Revision revision,
                           VehicleState* states, const DriveInput* inputs, std::size_t count,
                           double dt, StepDiagnostics* diagnostics);

// The same for the model's own constants (any tyres): what its step_many calls.
void step_l1_portable_blocks(const VehicleParams& p, const l1::SharedConstants& sc,
                             Integrator integrator, VehicleState* states, const DriveInput* inputs,
                             std::size_t count, double dt, StepDiagnostics* diagnostics);

// The same with car i's own parameters params[i] and their constants
// constants[i] (shared_constants of them in portable maths, all of one
// revision and tyre model): each car ends bit-identical to the step of the
// portable-maths L1 model made with its parameters.
void step_l1_portable_row_blocks(const VehicleParams* params, const l1::SharedConstants* constants,
                                 Integrator integrator, VehicleState* states,
                                 const DriveInput* inputs, std::size_t count, double dt,
                                 StepDiagnostics* diagnostics);

// The same with the two-lane blocks every processor runs.
void step_l1_portable_row_blocks_two_lanes(const VehicleParams* params,
                                           const l1::SharedConstants* constants,
                                           Integrator integrator, VehicleState* states,
                                           const DriveInput* inputs, std::size_t count, double dt,
                                           StepDiagnostics* diagnostics);

// The same with the two-lane blocks every processor runs.
void step_l1_portable_blocks_two_lanes(const VehicleParams& p, const l1::SharedConstants& sc,
                                       Integrator integrator, VehicleState* states,
                                       const DriveInput* inputs, std::size_t count, double dt,
                                       StepDiagnostics* diagnostics);

// The same with the two-lane blocks every processor runs, whatever wider ones
// the processor offers (step_l1_portable_rows picks four AVX2 lanes where it
// can): for tests that prove each kernel on one machine.
void step_l1_portable_rows_two_lanes(const VehicleParams& p, Integrator integrator,
                                     Revision revision, VehicleState* states,
                                     const DriveInput* inputs, std::size_t count, double dt,
                                     StepDiagnostics* diagnostics);

}  // namespace velqo::internal
