"""Sweeps: one scenario run many times with overrides, on any executor, one table.

A sweep is a scenario and a list of runs, each run a mapping of overrides:

    master_seed                    the run's master seed
    cars.AGENT.KEY.PATH            a key of the car file of agent AGENT ("*": every agent)
    agents.AGENT.KEY.PATH          a key of agent AGENT's entry (tier, initial.speed,
                                   step_steer.steer, ...)
    KEY.PATH                       any other key of the scenario document (integrator, dt, ...)

Run i's master seed is its `master_seed` override, or else derive_seed(sweep seed, i):
it never depends on which worker ran it or when. The runs go to an executor in
chunks; the rows come back in any order and are put in run-index order, and the
sweep hash folds the run hashes in that order, so the table and the hash are the
same whatever ran them. Every document a worker needs travels with the chunk
(a remote worker needs no files), and each worker process reads a car document
into parameters once.
"""

from .metrics import METRIC_UNITS, METRICS
from .running import (
    SerialExecutor,
    SweepError,
    SweepIncompleteError,
    SweepResult,
    grid,
    sweep,
)

__all__ = [
    "METRICS",
    "METRIC_UNITS",
    "SerialExecutor",
    "SweepError",
    "SweepIncompleteError",
    "SweepResult",
    "grid",
    "sweep",
]
