"""Fitting a car to its logs: parameter identification with uncertainty.

    result = velqo.identify(["ramp.parquet", "free.parquet"], "cars/default_1_10",
                            free="c_alpha_f,c_alpha_r,izz")
    print(result.table())
    result.save_car("cars/identified")

`load_log` reads and checks one log; `logs` tells the log format.
"""

from .fit import PoorlyDeterminedWarning, identify
from .logs import CommandRateWarning, LogError, load_log
from .result import Identification, ParameterEstimate
from .verdict import ChannelVerdict, ModelMismatchWarning

__all__ = [
    "ChannelVerdict",
    "CommandRateWarning",
    "Identification",
    "LogError",
    "ModelMismatchWarning",
    "ParameterEstimate",
    "PoorlyDeterminedWarning",
    "identify",
    "load_log",
]
