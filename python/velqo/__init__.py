"""Deterministic vehicle dynamics for small electric cars.

A thin layer over the `_velqo` extension: every public name of the extension
is available here, with cars in files (`load_car`, `save_car`) and the
parameter digest (`params_digest`) beside them.
"""

import _velqo
from _velqo import *  # noqa: F401,F403

from .car_files import CarFileError, load_car, save_car
from .params_digest import params_digest

__version__ = _velqo.__version__
__all__ = [name for name in dir(_velqo) if not name.startswith("_")] + [
    "CarFileError", "load_car", "params_digest", "save_car",
]
