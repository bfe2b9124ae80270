// The double-track tier in portable maths over many cars at once. Private to
// the core: the tier's step_many calls it in that mode.
#pragma once

#include <cstddef>

#include "l2_double_track_step.hpp"
#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/state.hpp"

namespace velqo::internal {

// Steps states[0, count) in place, car i under inputs[i], each ending
// bit-identical (every state field, and the diagnostics record when
// diagnostics is not null) to the portable-maths L2 model's step with the
// same parameters, constants (l2::constants<PortableMaths>) and integrator.
// diagnostics: null, or count records. Allocates nothing; cars are stepped in
// small blocks, lane by lane.
void step_l2_portable_rows(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                           VehicleState* states, const DriveInput* inputs, std::size_t count,
                           double dt, StepDiagnostics* diagnostics);

// The same with the two-lane blocks every processor runs, whatever wider ones
// the processor offers: for tests that prove each kernel on one machine.
void step_l2_portable_rows_two_lanes(const VehicleParams& p, const l2::Constants& k,
                                     Integrator integrator, VehicleState* states,
                                     const DriveInput* inputs, std::size_t count, double dt,
                                     StepDiagnostics* diagnostics);

// The same with car i's own parameters params[i] and their constants
// constants[i] (l2::constants<PortableMaths> of them with the wheel lanes the
// processor gets, all of one revision, drive layout and differential): each
// car ends bit-identical to the step of the portable-maths L2 model made
// with its parameters.
void step_l2_portable_row_blocks(const VehicleParams* params, const l2::Constants* constants,
                                 Integrator integrator, VehicleState* states,
                                 const DriveInput* inputs, std::size_t count, double dt,
                                 StepDiagnostics* diagnostics);

// The same with the two-lane blocks every processor runs.
void step_l2_portable_row_blocks_two_lanes(const VehicleParams* params,
                                           const l2::Constants* constants, Integrator integrator,
                                           VehicleState* states, const DriveInput* inputs,
                                           std::size_t count, double dt,
                                           StepDiagnostics* diagnostics);

}  // namespace velqo::internal
