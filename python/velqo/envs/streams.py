"""velqo's random streams (SplitMix64, `derive_seed`) over arrays of cars.

The same counter and mixing as `velqo.Rng` and `velqo.derive_seed`, in numpy's
unsigned 64-bit arithmetic (which wraps as the C++ does), so that N cars draw
from N independent streams in one call and every draw equals what `velqo.Rng`
gives for that car's seed.
"""

import numpy as np

_GOLDEN_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MIX_1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX_2 = np.uint64(0x94D049BB133111EB)
_UNIT = 2.0**-53  # uniform() keeps the top 53 bits of a draw


def _mix(z):
    z = (z ^ (z >> np.uint64(30))) * _MIX_1
    z = (z ^ (z >> np.uint64(27))) * _MIX_2
    return z ^ (z >> np.uint64(31))


def derive_seeds(master_seeds, stream_indices):
    """`velqo.derive_seed(master_seed, stream_index)` elementwise over the broadcast of
    the two (integers or arrays of them), as uint64."""
    masters = np.atleast_1d(np.asarray(master_seeds, dtype=np.uint64))
    indices = np.atleast_1d(np.asarray(stream_indices, dtype=np.uint64))
    # Array arithmetic in uint64 wraps modulo 2**64, as the C++ does.
    return _mix(masters + (indices + np.uint64(1)) * _GOLDEN_GAMMA)


def draw_uniforms(states, count):
    """`count` uniforms in [0, 1) from each stream of states (uint64 (N,), advanced in
    place): an (N, count) array whose row i is what `velqo.Rng(seed_i).uniform()` gives
    count times."""
    out = np.empty((len(states), count))
    for k in range(count):
        states += _GOLDEN_GAMMA
        out[:, k] = (_mix(states) >> np.uint64(11)).astype(np.float64) * _UNIT
    return out


def entropy_seeds(count):
    """count master seeds from the operating system's entropy, for an env reset without a
    seed before any seed was given."""
    return np.random.default_rng().integers(0, 2**63, size=count, dtype=np.uint64)
