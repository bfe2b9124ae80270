"""Deterministic vehicle dynamics for small electric cars.

A thin layer over the `_velqo` extension: every public name of the extension
is available here, with cars in files (`load_car`, `save_car`), the parameter
digest (`params_digest`), scenario files (`load_scenario`) and sweeps of a
scenario over seeds and parameters (`sweep`, `grid`) and the fit of a car to
its logs (`identify`, `load_log`) beside them.
Runs from a file and their checking are the command line's `run` and `verify`.
"""

import _velqo
from _velqo import *  # noqa: F403

from .car_files import CarFileError, load_car, save_car
from .identify import Identification, LogError, PoorlyDeterminedWarning, identify, load_log
from .params_digest import params_digest
from .scenario_files import ScenarioFileError, load_scenario
from .sweeps import SweepError, SweepIncompleteError, SweepResult, grid, sweep

__version__ = _velqo.__version__
__all__ = [name for name in dir(_velqo) if not name.startswith("_")] + [
    "CarFileError",
    "Identification",
    "LogError",
    "PoorlyDeterminedWarning",
    "ScenarioFileError",
    "SweepError",
    "SweepIncompleteError",
    "SweepResult",
    "grid",
    "identify",
    "load_car",
    "load_log",
    "load_scenario",
    "params_digest",
    "save_car",
    "sweep",
]
