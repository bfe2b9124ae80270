"""The covariance of fitted values, three ways.

    "sandwich"   the default: the robust covariance clustered by segment, in its
                 jackknife form. Each segment's residuals share its fitted start and
                 whatever the model misses along it, so they are not independent
                 samples; the segments are. Leaving segment s out moves the optimum
                 by (B - H_s)^-1 g_s (B = J^T J, H_s = J_s^T J_s, g_s = J_s^T r_s),
                 and the spread of those moves, times (G - 1) / G, is the covariance.
                 Plain B^-1 (sum g_s g_s^T) B^-1 is too small for a value that few
                 segments decide (mu_y0, found only where the ramp meets the limit:
                 78 % of its 95 % intervals covered the truth); the jackknife is not.
                 It needs no noise model.
    "classic"    s^2 B^-1 with s^2 the residual variance per degree of freedom:
                 right only for white residuals of a model that fits.
    "bootstrap"  the segments resampled with replacement, RESAMPLES times from a
                 seed; each resample's fit is the Gauss-Newton step from the
                 optimum on its weighted segments (a refit's first step, which at
                 an optimum of small residual is the refit to first order).

The scores and products are sums over fixed axes, and the resampling draws from
numpy's PCG64 stream, so the same fit gives the same covariance everywhere.
"""

import math

import numpy as np

METHODS = ("sandwich", "classic", "bootstrap")


def covariance(jacobian, residuals, problem, held, method, resamples=200, seed=0):
    """(size, size) covariance of the scaled unknowns; HELD marks those held at a
    bound (their rows and columns inf, the others' covariance that with them fixed)."""
    size = jacobian.shape[1]
    normal = _products(jacobian, jacobian)
    active = [j for j in range(size) if not held[j] and normal[j, j] > 0.0]
    result = np.full((size, size), math.inf)
    if not active:
        return result
    try:
        inverse = np.linalg.inv(normal[np.ix_(active, active)])
    except np.linalg.LinAlgError:
        return result
    if method == "classic":
        freedom = max(sum(int(b.valid.sum()) for b in problem.batches) - size, 1)
        variance = math.fsum((residuals * residuals).tolist()) / freedom
        block = inverse * variance
    else:
        scores, hessians = _segment_parts(jacobian[:, active], residuals, problem.batches)
        if method == "sandwich":
            block = _jackknife(normal[np.ix_(active, active)], scores, hessians)
        else:
            block = _bootstrap(scores, hessians, resamples, seed)
    result[np.ix_(active, active)] = block
    # A direction the logs do not see at all leaves a useless, perhaps negative, diagonal.
    diagonal = np.diag(result)
    bad = ~np.isfinite(diagonal) | (diagonal <= 0.0)
    result[bad, :] = math.inf
    result[:, bad] = math.inf
    return result


def _products(a, b):
    """A^T B summed with math.fsum, column pair by column pair."""
    out = np.empty((a.shape[1], b.shape[1]))
    for i in range(a.shape[1]):
        for j in range(b.shape[1]):
            out[i, j] = math.fsum((a[:, i] * b[:, j]).tolist())
    return out


def _segment_parts(jacobian, residuals, batches):
    """Per segment, J_s^T r_s (G, k) and J_s^T J_s (G, k, k): the segment's rows are
    its channels' samples (C, S, n) and its three start residuals (S, 3)."""
    width = jacobian.shape[1]
    scores, hessians = [], []
    begin = 0
    for batch in batches:
        channels, count, steps = batch.valid.shape
        size = channels * count * steps
        rows = jacobian[begin : begin + size].reshape(channels, count, steps, width)
        values = residuals[begin : begin + size].reshape(channels, count, steps)
        begin += size
        start_rows = jacobian[begin : begin + 3 * count].reshape(count, 3, width)
        start_values = residuals[begin : begin + 3 * count].reshape(count, 3)
        begin += 3 * count
        # (S, n C, k) and (S, n C) with the start rows after the samples
        stacked = np.concatenate(
            [rows.transpose(1, 0, 2, 3).reshape(count, channels * steps, width), start_rows],
            axis=1,
        )
        weights = np.concatenate(
            [values.transpose(1, 0, 2).reshape(count, channels * steps), start_values], axis=1
        )
        scores.append((stacked * weights[:, :, np.newaxis]).sum(axis=1))
        hessians.append((stacked[:, :, :, np.newaxis] * stacked[:, :, np.newaxis, :]).sum(axis=1))
    return np.concatenate(scores), np.concatenate(hessians)


def _jackknife(normal, scores, hessians):
    """(G - 1) / G times the spread of the moves of the optimum as each of the G
    segments is left out in turn, each move one Gauss-Newton step."""
    count, width = scores.shape
    moves = np.empty((count, width))
    for s in range(count):
        try:
            moves[s] = np.linalg.solve(normal - hessians[s], scores[s])
        except np.linalg.LinAlgError:  # the segment alone decides a value
            return np.full((width, width), math.inf)
    centred = moves - moves.mean(axis=0)
    return _products(centred, centred) * ((count - 1) / count)


def _bootstrap(scores, hessians, resamples, seed):
    count, width = scores.shape
    stream = np.random.Generator(np.random.PCG64(seed))
    steps = np.empty((resamples, width))
    for b in range(resamples):
        weights = np.bincount(stream.integers(0, count, count), minlength=count).astype(float)
        normal = (hessians * weights[:, None, None]).sum(axis=0)
        gradient = (scores * weights[:, None]).sum(axis=0)
        steps[b] = np.linalg.solve(normal, gradient)
    centred = steps - steps.mean(axis=0)
    return _products(centred, centred) / max(resamples - 1, 1)
