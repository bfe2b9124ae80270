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


def derive_seeds(master_seeds, stream_index):
    """`velqo.derive_seed(master_seeds[i], stream_index)` for every i, as uint64 (N,)."""
    masters = np.atleast_1d(np.asarray(master_seeds, dtype=np.uint64))
    offset = np.uint64(((int(stream_index) + 1) * int(_GOLDEN_GAMMA)) % 2**64)
    return _mix(masters + offset)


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
