"""Sweep files: a scenario and the runs to make of it, in TOML.

    scenario = "step_steer.toml"   # relative to this file
    seed = 7                       # the sweep seed (default: the scenario's master_seed)
    repeats = 10                   # runs per grid point, each with its own seed (default 1)
    chunk_size = 4                 # runs sent to a worker at once (default: chosen)
    agent = "bicycle"              # the agent the metrics describe (default: the first)
    metric = "max_sideslip"        # what the picture shows (default: max_lateral_acceleration)

    [grid]                         # every combination, the first key varying slowest
    "cars.bicycle.tyres.front.mu_y0" = [0.8, 1.0, 1.2]

or, instead of [grid], a list of runs, each a table of overrides: [[runs]].
Every problem of the file, of its scenario and of its overrides is reported,
each with its key path.
"""

import dataclasses
import pathlib

from velqo_schema import problems as p
from velqo_schema.files import TOMLDecodeError, parse_toml

from ..scenario_files import ScenarioFileError, load_scenario
from . import running
from .metrics import METRICS

_KEYS = {
    "scenario": str,
    "seed": int,
    "repeats": int,
    "chunk_size": int,
    "agent": str,
    "metric": str,
    "grid": dict,
    "runs": list,
}

_TYPE_WORDS = {str: "a string", int: "an integer", dict: "a table", list: "an array of tables"}


class SweepFileError(p.FileProblemsError):
    """A sweep file with problems. `problems` lists every one (velqo_schema.Problem)."""


@dataclasses.dataclass
class SweepFile:
    file: pathlib.Path
    text: str  # the file as written, for the sweep manifest
    scenario: object  # the Scenario
    variations: list  # override mappings, one per run
    seed: object  # int or None
    chunk_size: object  # int or None
    agent: object  # str or None
    metric: str


def load_sweep(path):
    """The SweepFile at PATH. Raises SweepFileError listing every problem, OSError when
    the file cannot be read."""
    file = pathlib.Path(path)
    text = file.read_text(encoding="utf-8")
    try:
        document = parse_toml(file)
    except TOMLDecodeError as error:
        raise SweepFileError(
            file, [p.Problem(str(file), "", p.UNREADABLE, f"not valid TOML: {error}")]
        ) from error
    problems = _shape_problems(document, file)
    scenario = None
    if isinstance(document.get("scenario"), str):
        try:
            scenario = load_scenario(file.parent / document["scenario"])
        except ScenarioFileError as error:
            problems += error.problems
        except OSError as error:
            problems.append(
                p.Problem(
                    str(file),
                    "scenario",
                    p.UNREADABLE,
                    f"cannot read {p.show(document['scenario'])}: {error.strerror or error}",
                )
            )
    agent = document.get("agent") if isinstance(document.get("agent"), str) else None
    if (
        scenario is not None
        and agent is not None
        and agent not in [a.name for a in scenario.agents]
    ):
        problems.append(
            p.Problem(
                str(file), "agent", p.OUT_OF_RANGE, f"no agent {p.show(agent)} in the scenario"
            )
        )
        agent = None
    metric = document.get("metric", "max_lateral_acceleration")
    if isinstance(metric, str) and metric not in METRICS:
        problems.append(
            p.Problem(
                str(file),
                "metric",
                p.OUT_OF_RANGE,
                f"{p.show(metric)} is not one of {', '.join(METRICS)}",
            )
        )
    variations, where = _variations(document)
    seed = document.get("seed")
    seed = seed if isinstance(seed, int) and not isinstance(seed, bool) and seed >= 0 else None
    chunk_size = document.get("chunk_size")
    chunk_size = chunk_size if isinstance(chunk_size, int) and chunk_size >= 1 else None
    if scenario is not None:
        sweep_plan = running.plan(scenario, seed, agent)
        sweep_plan = dataclasses.replace(sweep_plan, file=str(file))
        try:
            running.check(sweep_plan, variations, where)
        except running.SweepError as error:
            problems += error.problems
    if problems:
        raise SweepFileError(file, problems)
    return SweepFile(file, text, scenario, variations, seed, chunk_size, agent, metric)


def _shape_problems(document, file):
    problems = []

    def problem(key, kind, message):
        problems.append(p.Problem(str(file), key, kind, message))

    for key, value in document.items():
        if key not in _KEYS:
            problem(
                p.key_path((key,)), p.UNKNOWN_KEY, f"unknown key; known keys: {', '.join(_KEYS)}"
            )
        elif not isinstance(value, _KEYS[key]) or (isinstance(value, bool) and _KEYS[key] is int):
            problem(key, p.WRONG_TYPE, f"{p.show(value)} should be {_TYPE_WORDS[_KEYS[key]]}")
    if "scenario" not in document:
        problem("scenario", p.MISSING_KEY, "missing: the scenario file to sweep")
    for key, least in (("repeats", 1), ("chunk_size", 1), ("seed", 0)):
        value = document.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and value < least:
            problem(key, p.OUT_OF_RANGE, f"{value} is below {least}")
    if ("grid" in document) == ("runs" in document):
        problem("", p.IMPOSSIBLE, "give exactly one of [grid] and [[runs]]")
    for key, values in (
        (document.get("grid") or {}).items() if isinstance(document.get("grid"), dict) else ()
    ):
        if not isinstance(values, list) or not values:
            problem(
                p.key_path(("grid", key)),
                p.WRONG_TYPE,
                f"{p.show(values)} should be a non-empty array of values",
            )
    if isinstance(document.get("runs"), list):
        for index, entry in enumerate(document["runs"]):
            if not isinstance(entry, dict):
                problem(
                    p.key_path(("runs", index)),
                    p.WRONG_TYPE,
                    f"{p.show(entry)} should be a table of overrides",
                )
    return problems


def _variations(document):
    """The override mappings and, for messages, where each run's overrides are written."""
    repeats = document.get("repeats", 1)
    repeats = repeats if isinstance(repeats, int) and repeats >= 1 else 1
    grid = document.get("grid")
    if isinstance(grid, dict):
        axes = {key: values for key, values in grid.items() if isinstance(values, list) and values}
        points = running.grid(**axes)
        return ([dict(point) for point in points for _ in range(repeats)], lambda index: ("grid",))
    entries = document.get("runs") if isinstance(document.get("runs"), list) else []
    entries = [entry for entry in entries if isinstance(entry, dict)]
    return (
        [dict(entry) for entry in entries for _ in range(repeats)],
        lambda index: ("runs", index // repeats),
    )
