// The frozen-state stability of a step: how far one step of the linearised
// model amplifies a small disturbance at a given state and input, and the
// largest step size that does not. The state is held fixed (frozen): along a
// trajectory the limit moves with the speed, the slip and the input, so it is
// an estimate to recompute as the state changes, not a bound for the run.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

// The spectral radius (the largest eigenvalue modulus) of the n x n matrix a,
// row-major, real or complex eigenvalues alike. 0 for n = 0; NaN when an
// entry is not finite.
double spectral_radius(const double* a, std::size_t n);

// A radius this close to 1 counts as 1: rounding in the Jacobian and the
// radius, a neutral mode, not a growing one.
inline constexpr double kStableRadiusTolerance = 1e-9;
// The range of step sizes the search looks at [s].
inline constexpr double kShortestSearchedDt = 1e-9;
inline constexpr double kLongestSearchedDt = 60.0;
// Grid points per doubling of dt: neighbours differ by 2^(1/16), 4.4 %.
inline constexpr int kSearchPointsPerOctave = 16;
// Halvings of the bracket around the first crossing: about 1e-9 relative.
inline constexpr int kSearchBisections = 30;

// Evaluates the spectral radius of the step's Jacobian A at one frozen
// (state, input), over the integrated states other than pos.x, pos.y and yaw
// (no state depends on them: their eigenvalues are exactly 1) and L2's soc
// (its row is its diagonal alone: its eigenvalue is that entry, the pack's
// slow drift of about 1e-6 per second, not a step too large).
class FrozenStepRadius {
 public:
  // The model must be differentiable (linearize_refusal() null).
  FrozenStepRadius(const VehicleModel& model, const VehicleState& state, const DriveInput& input,
                   std::size_t substeps);
  // The radius of one step of dt [s] made of the substeps; NaN when the state
  // or input is not finite.
  double operator()(double dt);

 private:
  const VehicleModel& model_;
  VehicleState state_;
  DriveInput input_;
  std::size_t substeps_;
  std::size_t n_;
  std::vector<std::size_t> dynamic_;  // indices into the tier's state columns
  std::vector<double> a_, b_, block_;
};

// The largest step dt [s] below the first crossing of the frozen-state
// spectral radius above 1 (plus kStableRadiusTolerance): the radius is
// evaluated on a geometric grid of kSearchPointsPerOctave points per octave
// from kShortestSearchedDt up, and the first grid interval where it crosses is
// bisected. inf when no grid point up to kLongestSearchedDt is unstable, 0.0
// when the shortest already is (the motion itself diverges), NaN for a state
// or input that is not finite. after_evaluation, when set, is called after
// each evaluation and may throw to stop the search (an interrupt request).
double max_stable_dt(const VehicleModel& model, const VehicleState& state, const DriveInput& input,
                     std::size_t substeps, const std::function<void()>& after_evaluation = {});

}  // namespace velqo::sim
