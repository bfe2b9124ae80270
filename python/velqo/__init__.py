"""Deterministic vehicle dynamics for small electric cars.

A thin layer over the `_velqo` extension: every public name of the extension
is available here.
"""

import _velqo
from _velqo import *  # noqa: F401,F403

__version__ = _velqo.__version__
__all__ = [name for name in dir(_velqo) if not name.startswith("_")]
