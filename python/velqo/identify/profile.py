"""Profile-likelihood intervals for chosen free parameters.

The standard errors come from a straight-line view of the model at the optimum;
where the residuals bend in a parameter (a friction coefficient found only
where the car meets its limit, a stiffness at the edge of what the logs excite)
the true interval is lopsided and the straight-line one misses it. The profile
follows the fit itself: for a value v of parameter j, every other unknown is
refitted with j held at v, and the interval is where the cost rises by the
threshold d above its least value,

    C(v) = min over the others of |r|^2 with theta_j = v,    C(v) - C(theta_j*) = d.

The residuals of one segment are not independent samples (uncertainty.py), so a
threshold of chi^2(1, 95 %) = Z_95^2 would give intervals as narrow as the
classic covariance's. Near the optimum C(v) - C* = (v - theta_j*)^2 / (B^-1)_jj
with B = J^T J, so the threshold d = Z_95^2 V_jj / (B^-1)_jj, V the covariance
of the chosen method, makes the profile interval the method's own where the
model is straight and follows the residuals where it bends (a sandwich-adjusted
profile likelihood).

The refit at each v is Gauss-Newton on the others from the nearest point already
found, and each end is found by the secant method on sqrt(C(v) - C*) - sqrt(d),
which is about straight in v; both are a fixed sequence of evaluations, so the
same fit gives the same interval everywhere.
"""

import math

import numpy as np

from .result import Z_95

_REFIT_STEPS = 4  # Gauss-Newton steps on the others at each profiled value
_REFIT_TOLERANCE = 1e-9  # relative change of the cost that ends a refit early
_SECANT_STEPS = 8
_SECANT_TOLERANCE = 1e-3  # [standard errors] how close an end is found


def profile_intervals(problem, theta, covariance, names):
    """Free parameter name -> (low, high) 95 % profile interval [its unit], for each
    of NAMES, at the optimum THETA of PROBLEM with COVARIANCE (scaled unknowns). An
    end the cost does not reach before the parameter's bound is that bound."""
    jacobian = problem.jacobian(theta)
    residuals = problem.residuals(theta)
    least = float(residuals @ residuals)
    try:
        naive = np.linalg.inv(jacobian.T @ jacobian)
    except np.linalg.LinAlgError:
        naive = None
    intervals = {}
    for name in names:
        j = next(k for k, f in enumerate(problem.free) if f.name == name)
        variance = covariance[j, j]
        if naive is None or not (math.isfinite(variance) and variance > 0.0 < naive[j, j]):
            intervals[name] = (-math.inf, math.inf)
            continue
        threshold = Z_95 * Z_95 * variance / naive[j, j]
        profile = _Profile(problem, theta, j, least, threshold)
        error = math.sqrt(variance)
        ends = [profile.end(direction, error) for direction in (-1.0, 1.0)]
        scale = problem.parameter_scale[j]
        intervals[name] = (ends[0] * scale, ends[1] * scale)
    return intervals


class _Profile:
    """The profiled cost of unknown J of PROBLEM about its optimum THETA."""

    def __init__(self, problem, theta, j, least, threshold):
        self.problem, self.theta, self.j = problem, theta, j
        self.least, self.threshold = least, threshold
        parameter = problem.free[j]
        scale = problem.parameter_scale[j]
        self.bounds = (parameter.lower / scale, parameter.upper / scale)
        self.others = [k for k in range(theta.size) if k != j]
        self.found = {}  # scaled value -> the refitted unknowns there

    def end(self, direction, error):
        """The scaled value where the cost rises by the threshold, on the side DIRECTION."""
        bound = self.bounds[1] if direction > 0.0 else self.bounds[0]
        centre = self.theta[self.j]
        points = [(centre, -math.sqrt(self.threshold))]
        value = min(max(centre + direction * Z_95 * error, min(self.bounds)), max(self.bounds))
        for _ in range(_SECANT_STEPS):
            gap = self._gap(value)
            if value == bound and gap < 0.0:
                return bound  # the cost stays below the threshold up to the bound
            points.append((value, gap))
            (v0, g0), (v1, g1) = points[-2], points[-1]
            if abs(v1 - v0) < _SECANT_TOLERANCE * error or g1 == g0:
                break
            step = -g1 * (v1 - v0) / (g1 - g0)
            value = min(max(v1 + step, min(self.bounds)), max(self.bounds))
        return points[-1][0]

    def _gap(self, value):
        """sqrt(C(value) - C*) - sqrt(threshold)."""
        rise = max(self._cost(value) - self.least, 0.0)
        return math.sqrt(rise) - math.sqrt(self.threshold)

    def _cost(self, value):
        """C(value): the cost with every other unknown refitted, Gauss-Newton from
        the refitted unknowns of the nearest value found so far."""
        nearest = min(self.found, key=lambda v: abs(v - value), default=None)
        at = (self.theta if nearest is None else self.found[nearest]).copy()
        at[self.j] = value
        residuals = self.problem.residuals(at)
        cost = float(residuals @ residuals)
        for _ in range(_REFIT_STEPS):
            jacobian = self.problem.jacobian(at)[:, self.others]
            try:
                step = np.linalg.lstsq(jacobian, -residuals, rcond=None)[0]
            except np.linalg.LinAlgError:
                break
            trial = at.copy()
            trial[self.others] += step
            trial_residuals = self.problem.residuals(trial)
            trial_cost = float(trial_residuals @ trial_residuals)
            if not trial_cost < cost:
                break
            done = cost - trial_cost <= _REFIT_TOLERANCE * cost
            at, residuals, cost = trial, trial_residuals, trial_cost
            if done:
                break
        self.found[value] = at
        return cost
