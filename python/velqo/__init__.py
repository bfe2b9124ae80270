"""Deterministic vehicle dynamics for small electric cars.

A thin layer over the `_velqo` extension: every public name of the extension
is available here, with cars in files (`load_car`, `save_car`), the parameter
digest (`params_digest`), scenario files (`load_scenario`) and sweeps of a
scenario over seeds and parameters (`sweep`, `grid`), the fit of a car to
its logs (`identify`, `load_log`), closed tracks (`load_track`), racing lines
(`load_raceline`) and occupancy-grid maps (`load_map`) beside them.
Learning environments are in `velqo.envs`; where Gymnasium is installed, `import velqo`
registers them ("velqo/CarTrack-v0").
Runs from a file and their checking are the command line's `run` and `verify`.
"""

import _velqo
from _velqo import *  # noqa: F403

from . import env_registration
from .car_files import CarFileError, load_car, save_car
from .identify import (
    CommandRateWarning,
    Identification,
    LogError,
    ModelMismatchWarning,
    PoorlyDeterminedWarning,
    identify,
    load_log,
)
from .map_files import MapFileError, OccupancyMap, load_map
from .params_digest import params_digest
from .raceline_files import Raceline, RacelineFileError, load_raceline
from .scenario_files import ScenarioFileError, load_scenario
from .sweeps import SweepError, SweepIncompleteError, SweepResult, grid, sweep
from .track_files import Track, TrackFileError, load_track

env_registration.register_environments()

__version__ = _velqo.__version__
__all__ = [name for name in dir(_velqo) if not name.startswith("_")]
# Added in a form type checkers read, so these names count as exported too.
__all__ += [
    "CarFileError",
    "CommandRateWarning",
    "Identification",
    "LogError",
    "MapFileError",
    "ModelMismatchWarning",
    "OccupancyMap",
    "PoorlyDeterminedWarning",
    "Raceline",
    "RacelineFileError",
    "ScenarioFileError",
    "SweepError",
    "SweepIncompleteError",
    "SweepResult",
    "Track",
    "TrackFileError",
    "grid",
    "identify",
    "load_car",
    "load_log",
    "load_map",
    "load_raceline",
    "load_scenario",
    "load_track",
    "params_digest",
    "save_car",
    "sweep",
]
