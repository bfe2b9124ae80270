#include "velqo/sim/step_stability.hpp"

#include <cmath>
#include <limits>

#include "velqo/state_columns.hpp"

namespace velqo::sim {

namespace {

// Squarings of the matrix in spectral_radius: the radius is read from
// ||A^m||^(1/m) with m = 2^kSquarings, whose factor over the true radius is
// C^(1/m) for a constant C set by A's eigenvectors (at most m^(n-1) for a
// defective A): with m = 2^40, a C of 1e30 costs 6e-11 relative.
constexpr int kSquarings = 40;

// The largest entry modulus: a norm of the matrix, cheap and exact.
double max_abs_entry(const std::vector<double>& m) {
  double largest = 0.0;
  for (const double v : m) largest = std::fmax(largest, std::fabs(v));
  return largest;
}

void square_into(const std::vector<double>& m, std::size_t n, std::vector<double>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) sum += m[i * n + k] * m[k * n + j];
      out[i * n + j] = sum;
    }
  }
}

}  // namespace

// Gelfand's formula, rho(A) = lim ||A^m||^(1/m), by repeated squaring. Each
// square is divided by its norm so nothing overflows; log_scale carries what
// was divided out: A^(2^k) = exp(log_scale) * m. Complex pairs, repeated and
// defective eigenvalues need no special case, unlike an eigenvalue solver.
double spectral_radius(const double* a, std::size_t n) {
  if (n == 0) return 0.0;
  std::vector<double> m(a, a + n * n);
  std::vector<double> squared(n * n);
  for (const double v : m) {
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  double norm = max_abs_entry(m);
  if (norm == 0.0) return 0.0;
  for (double& v : m) v /= norm;
  double log_scale = std::log(norm);
  double power = 1.0;  // m = 2^k
  for (int k = 0; k < kSquarings; ++k) {
    square_into(m, n, squared);
    norm = max_abs_entry(squared);
    if (norm == 0.0) return 0.0;  // nilpotent
    for (std::size_t i = 0; i < n * n; ++i) m[i] = squared[i] / norm;
    log_scale = 2.0 * log_scale + std::log(norm);
    power *= 2.0;
  }
  // ||m|| is 1 after the division.
  return std::exp(log_scale / power);
}

FrozenStepRadius::FrozenStepRadius(const VehicleModel& model, const VehicleState& state,
                                   const DriveInput& input, std::size_t substeps)
    : model_(model),
      state_(state),
      input_(input),
      substeps_(substeps),
      n_(model.state_dimension()),
      a_(n_ * n_),
      b_(n_ * 2) {
  const StateColumns columns = state_columns(model.tier());
  for (std::size_t i = 0; i < columns.count; ++i) {
    const std::size_t c = columns.index[i];
    if (c != state_column::kPosX && c != state_column::kPosY && c != state_column::kYaw &&
        c != state_column::kSoc) {
      dynamic_.push_back(i);
    }
  }
  block_.resize(dynamic_.size() * dynamic_.size());
}

double FrozenStepRadius::operator()(double dt) {
  model_.linearize(state_, input_, dt, a_.data(), b_.data(), substeps_);
  // A state that is not finite gives NaN for every entry.
  if (n_ > 0 && std::isnan(a_[0])) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t m = dynamic_.size();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) block_[i * m + j] = a_[dynamic_[i] * n_ + dynamic_[j]];
  }
  if (m == 0) return 1.0;
  return spectral_radius(block_.data(), m);
}

namespace {

bool unstable_radius(double radius) { return !(radius <= 1.0 + kStableRadiusTolerance); }

// The grid's k-th step size [s]: kShortestSearchedDt * 2^(k / points per octave).
double grid_dt(int k) {
  return kShortestSearchedDt *
         std::exp2(static_cast<double>(k) / static_cast<double>(kSearchPointsPerOctave));
}

}  // namespace

double max_stable_dt(const VehicleModel& model, const VehicleState& state, const DriveInput& input,
                     std::size_t substeps, const std::function<void()>& after_evaluation) {
  FrozenStepRadius frozen(model, state, input, substeps);
  const auto radius = [&](double dt) {
    const double r = frozen(dt);
    if (after_evaluation) after_evaluation();
    return r;
  };
  // Stage 1: the grid, shortest first, up to the first unstable point.
  const double first = radius(kShortestSearchedDt);
  if (std::isnan(first)) return first;
  if (unstable_radius(first)) return 0.0;
  double steady = kShortestSearchedDt;
  double unstable = std::numeric_limits<double>::infinity();
  for (int k = 1;; ++k) {
    const double dt = std::fmin(grid_dt(k), kLongestSearchedDt);
    if (unstable_radius(radius(dt))) {
      unstable = dt;
      break;
    }
    if (dt == kLongestSearchedDt) return std::numeric_limits<double>::infinity();
    steady = dt;
  }
  // Stage 2: bisection of the interval where the radius first crosses.
  for (int i = 0; i < kSearchBisections; ++i) {
    const double middle = 0.5 * (steady + unstable);
    (unstable_radius(radius(middle)) ? unstable : steady) = middle;
  }
  return steady;
}

}  // namespace velqo::sim
