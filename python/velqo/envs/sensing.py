"""What the cars of an environment sense: a range finder, what their observation
holds, noise on it and the map the range finder scans. Options of `CarEnv`,
`CarVectorEnv` and `RaceEnv`, checked here and handed to the engine, which scans and
draws the noise inside its step (no Python loop over cars or beams).

lidar: a `velqo.Lidar` or None. Each car scans from its pose after every reset and
step: against the map when the environment has one (`map=`), else against the
track's boundaries, and in `RaceEnv` against the bodies of the other cars still
racing too. Its `noise_std` [m] is drawn per beam from the car's own stream, the
range kept in [0, max_range]. Without a lidar, a lidar observation scans with
`DEFAULT_LIDAR` (`DEFAULT_LIDAR_BEAMS` beams over 270 degrees, 10 m).

observation: what each observation row holds, one flat Box (a documented
concatenation rather than a Dict space, so that Stable-Baselines3's MLP policies,
SuperSuit's wrappers and the vector environments' batched arrays take it as it is):
    "track"        the track's columns (`velqo.envs.car_batch`), the default without
                   a lidar
    "lidar"        the scan's ranges, "range_<i>" [m] for beam i, each in
                   [0, max_range]
    "track+lidar"  the track's columns, then the ranges: the default with a lidar
`observation_fields` names the columns in order. With observation "track" and a
lidar the cars still scan: the environment's pictures draw the beams, and
`scans` holds them.

obs_noise: one standard deviation per observation column (in the column's unit), or
None. Gaussian noise is added to each column after the scan's own noise, drawn from
the car's stream (after the scan's), and the column is clipped to its bounds again.
The noise comes from the same stream as the starts: a car's episodes depend on its
seed alone, on every machine and at every thread count.

map: None, the name of a shipped map (`velqo.map_files.MAP_NAMES`), the path of a
map's YAML file or a `velqo.OccupancyMap`: the range finder walks its blocked cells
cell by cell instead of the track's boundaries; the pictures draw it under the
track. The car still follows the track (its centre line, its width and its ends).
"""

from typing import NamedTuple

import _velqo
import numpy as np

from ..map_files import load_map

OBSERVATIONS = ("track", "lidar", "track+lidar")
DEFAULT_LIDAR_BEAMS = 108  # every 2.5 degrees
# [m] the cells of the grid a scan of the track's boundaries walks: a few
# boundary segments each.
SCAN_WALL_CELL = 0.5


def default_lidar():
    """The range finder of a lidar observation given none: DEFAULT_LIDAR_BEAMS beams."""
    return _velqo.Lidar(beams=DEFAULT_LIDAR_BEAMS)


class Sensors(NamedTuple):
    lidar: "_velqo.Lidar | None"
    observation: str
    obs_noise: "np.ndarray | None"
    map: object


def checked_sensors(lidar, observation, obs_noise, map_):
    """The sensor options as given, checked: ValueError naming the argument for a lidar
    that is no velqo.Lidar, an unknown observation, an obs_noise that is not a 1-D
    array of finite numbers >= 0, or a map that cannot be read (its length against
    the columns is checked by the engine)."""
    if lidar is not None and not isinstance(lidar, _velqo.Lidar):
        raise ValueError(f"lidar must be a velqo.Lidar or None, got {lidar!r}")
    if observation is None:
        observation = "track" if lidar is None else "track+lidar"
    if not isinstance(observation, str) or observation not in OBSERVATIONS:
        names = ", ".join(repr(name) for name in OBSERVATIONS)
        raise ValueError(f"observation must be one of {names}, got {observation!r}")
    if observation != "track" and lidar is None:
        lidar = default_lidar()
    return Sensors(lidar, observation, _checked_noise(obs_noise), _checked_map(map_))


def _checked_noise(obs_noise):
    if obs_noise is None:
        return None
    try:
        noise = np.array(obs_noise, dtype=np.float64)
    except (TypeError, ValueError):
        noise = None
    if noise is None or noise.ndim != 1 or not np.all(np.isfinite(noise)) or np.any(noise < 0):
        raise ValueError(
            "obs_noise must be a 1-D sequence of finite standard deviations >= 0, one per "
            f"observation column, got {obs_noise!r}"
        )
    return noise


def _checked_map(map_):
    if map_ is None:
        return None
    try:
        return load_map(map_)
    except OSError as error:
        raise ValueError(f"map: {error}") from None


def engine_sensors(sensors):
    """The engine's sensors argument: None where nothing is sensed, so that the
    observations are the track's columns exactly as without sensors."""
    if sensors.lidar is None and sensors.obs_noise is None and sensors.observation == "track":
        return None
    return {
        "observation": sensors.observation,
        "lidar": sensors.lidar,
        "wall_cell_size": SCAN_WALL_CELL,
        "map": sensors.map if sensors.lidar is not None else None,
        "obs_noise": sensors.obs_noise,
    }


def pickled_sensors(state):
    """The sensor options of a pickled batch (none before batches had sensors)."""
    sensors = state.get("sensors")
    if sensors is None:
        return {}
    return {
        "lidar": sensors.lidar,
        "observation": sensors.observation,
        "obs_noise": sensors.obs_noise,
        "map": sensors.map,
    }
