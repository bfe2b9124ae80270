"""Running a sweep: its plan, the scenario of each run, the executor and the table."""

import concurrent.futures
import copy
import dataclasses
import functools
import itertools
import json
import math
import os
import pathlib
import platform
import socket

import _velqo
import numpy
from velqo_schema import problems as p
from velqo_schema import schemas
from velqo_schema.car_documents import document_problems, params_from_document
from velqo_schema.checking import car_file
from velqo_schema.files import parse_toml

from .. import runs
from ..scenario_files import INPUT_LOG, Agent, Scenario, load_scenario, manoeuvres
from .metrics import METRICS

_RUNS_PER_WORKER = 4  # chunks per worker by default: few enough to be cheap, enough to balance


class SweepError(p.FileProblemsError):
    """Overrides that cannot be applied. `problems` lists every one (velqo_schema.Problem)."""


class SweepIncompleteError(RuntimeError):
    """Some runs produced no row. `missing` lists their indices, `errors` maps a run
    index to the error its chunk ended with."""

    def __init__(self, missing, errors, total):
        self.missing = sorted(missing)
        self.errors = dict(errors)
        first = self.errors.get(self.missing[0])
        shown = ", ".join(str(index) for index in self.missing[:40])
        more = "" if len(self.missing) <= 40 else f", ... ({len(self.missing)} in all)"
        super().__init__(
            f"{len(self.missing)} of {total} runs did not finish (runs {shown}{more}); "
            f"first error: {first!r}"
        )


def grid(**axes):
    """Every combination of the values of AXES, a key path each, as a list of override
    mappings. The order is fixed: the first key varies slowest, the last fastest
    (as nested loops written in the order the keys are given)."""
    keys = list(axes)
    values = [list(axis) for axis in axes.values()]
    return [dict(zip(keys, combination)) for combination in itertools.product(*values)]


@dataclasses.dataclass(frozen=True)
class SweepPlan:
    """What a worker needs to build any run of the sweep: plain, picklable values."""

    file: str  # the scenario file, for messages
    document: dict  # the scenario document, defaults filled in
    cars: dict  # agent name -> its car document
    car_files: dict  # agent name -> its car file, for messages
    inputs: dict  # agent name -> its input log (steps, 2), for agents that replay one
    sweep_seed: int
    metrics_agent: str


def plan(scenario, sweep_seed=None, metrics_agent=None):
    """The SweepPlan of a Scenario (or a scenario file): its documents read once."""
    if not isinstance(scenario, Scenario):
        scenario = load_scenario(scenario)
    cars, files = {}, {}
    read = {}  # car file -> its document, each read once
    for agent in scenario.agents:
        file = car_file(agent.car)
        if file not in read:
            read[file] = parse_toml(file)
        cars[agent.name], files[agent.name] = read[file], str(file)
    inputs = {agent.name: agent.inputs for agent in scenario.agents if agent.inputs is not None}
    names = [agent.name for agent in scenario.agents]
    if metrics_agent is not None and metrics_agent not in names:
        raise ValueError(f"no agent {metrics_agent!r} in {scenario.file}; agents: {names}")
    seed = scenario.document["master_seed"] if sweep_seed is None else sweep_seed
    return SweepPlan(
        str(scenario.file),
        _plain(scenario.document),
        cars,
        files,
        inputs,
        int(seed),
        metrics_agent or names[0],
    )


def _plain(document):
    return json.loads(json.dumps(document))  # a deep copy of plain values


class OverrideError(ValueError):
    """An override whose key path names nothing in the sweep's documents."""


def apply_overrides(sweep_plan, overrides):
    """The scenario document and car documents (by agent name) with OVERRIDES applied.
    Raises OverrideError for a key path that names nothing."""
    document = copy.deepcopy(sweep_plan.document)
    cars = {name: copy.deepcopy(car) for name, car in sweep_plan.cars.items()}
    for key, value in overrides.items():
        parts = str(key).split(".")
        if parts[0] in ("cars", "agents") and len(parts) >= 3:
            names = list(cars) if parts[1] == "*" else [parts[1]]
            for name in names:
                if name not in cars:
                    raise OverrideError(f"no agent {name!r}; agents: {', '.join(cars)}")
                target = cars[name] if parts[0] == "cars" else _agent_entry(document, name)
                _set(target, parts[2:], value)
        else:
            _set(document, parts, value)
    return document, cars


def _agent_entry(document, name):
    return next(entry for entry in document["agents"] if entry["name"] == name)


def _set(table, parts, value):
    for depth, part in enumerate(parts[:-1]):
        child = table.get(part) if isinstance(table, dict) else None
        if not isinstance(child, dict):
            raise OverrideError(f"{'.'.join(parts[: depth + 1])} is not a table")
        table = child
    table[parts[-1]] = value


def run_seed(sweep_plan, index, overrides):
    """Run INDEX's master seed: its override, or one derived from the sweep seed."""
    if "master_seed" in overrides:
        return int(overrides["master_seed"])
    return int(_velqo.derive_seed(sweep_plan.sweep_seed, index))


def override_problems(sweep_plan, overrides, where=()):
    """Every problem OVERRIDES make in the documents, each at the override's key path
    (under WHERE, the key path of the overrides in a sweep file)."""
    problems = []
    for key, value in overrides.items():
        at = p.key_path(tuple(where) + (str(key),))
        try:
            document, cars = apply_overrides(sweep_plan, {key: value})
        except OverrideError as error:
            problems.append(p.Problem(sweep_plan.file, at, p.UNKNOWN_KEY, str(error)))
            continue
        found = schemas.document_problems(document, "scenario", sweep_plan.file)
        for name, car in cars.items():
            if car != sweep_plan.cars[name]:
                found += document_problems(car, sweep_plan.car_files[name])
        problems += [
            p.Problem(
                problem.file,
                at,
                problem.kind,
                f"{problem.key or '(whole file)'}: {problem.message}",
            )
            for problem in found
        ]
    return problems


def scenario_for(sweep_plan, overrides, seed):
    """The Scenario of one run. Raises SweepError when the overridden documents have
    problems together that none has alone."""
    document, cars = apply_overrides(sweep_plan, overrides)
    document["master_seed"] = seed
    problems = schemas.document_problems(document, "scenario", sweep_plan.file)
    params = {}
    for name, car in cars.items():
        text = json.dumps(car, sort_keys=True)
        found = _car_problems(text, sweep_plan.car_files[name])
        problems += found
        params[name] = None if found else _car_params(text)
    if problems:
        raise SweepError(sweep_plan.file, problems)
    document = schemas.with_defaults(document, schemas.schema("scenario"))
    agents = tuple(_agent(entry, params[entry["name"]], sweep_plan) for entry in document["agents"])
    return Scenario(pathlib.Path(sweep_plan.file), document["name"], document, agents)


# Per process: a car document is read into parameters once, however many runs use it.
@functools.lru_cache(maxsize=256)
def _car_problems(text, file):
    return tuple(document_problems(json.loads(text), file))


@functools.lru_cache(maxsize=256)
def _car_params(text):
    return params_from_document(json.loads(text))


def _agent(entry, params, sweep_plan):
    drive = next(key for key in entry if key in manoeuvres() or key == INPUT_LOG)
    if drive == INPUT_LOG:
        settings, inputs = {"file": entry[INPUT_LOG]}, sweep_plan.inputs[entry["name"]]
    else:
        settings, inputs = dict(schemas.with_defaults(entry[drive], manoeuvres()[drive])), None
    return Agent(
        entry["name"],
        entry["tier"],
        pathlib.Path(entry["car"]),
        params,
        dict(entry["initial"]),
        drive,
        settings,
        inputs,
    )


def environment(manifest):
    """What a run's result may depend on beside its configuration."""
    found = {
        "velqo_version": manifest.velqo_core_version,
        "build": f"{manifest.compiler_id} {manifest.compiler_version} {manifest.build_type} "
        f"{manifest.git_sha}".strip(),
        "c_library": f"{manifest.libc_id} {manifest.libc_version}".strip(),
        "system": f"{manifest.system_name} {manifest.system_processor}",
        "python": platform.python_version(),
    }
    if hasattr(manifest, "maths_fingerprint"):
        found["maths_fingerprint"] = str(manifest.maths_fingerprint)
    return found


def run_one(sweep_plan, index, overrides):
    """Runs run INDEX; returns its row (a dict) and its environment."""
    seed = run_seed(sweep_plan, index, overrides)
    scenario = scenario_for(sweep_plan, overrides, seed)
    simulation, recording = runs.execute(scenario)
    manifest = simulation.manifest()
    agent = [a.name for a in scenario.agents].index(sweep_plan.metrics_agent)
    summary = runs.summarise(scenario, simulation, recording)[agent]
    states = recording["states"][:, agent, :]
    pack_v = states[:, _velqo.STATE_FIELDS.index("pack_v")]
    yaw_rate = states[:, _velqo.STATE_FIELDS.index("rates.z")]
    env = environment(manifest)
    row = {
        "run": index,
        **{str(key): value for key, value in overrides.items()},
        "seed": seed,
        "trajectory_hash": manifest.trajectory_hash,
        "configuration_digest": manifest.configuration_digest(),
        "scenario_digest": scenario.digest(),
        "worker_host": socket.gethostname(),
        "final_speed": summary.final_speed,
        "max_lateral_acceleration": summary.max_lateral_acceleration,
        "max_sideslip": summary.max_sideslip,
        "min_pack_voltage": float(numpy.min(pack_v)) if pack_v.size else math.nan,
        "max_yaw_rate": float(numpy.max(numpy.abs(yaw_rate))) if yaw_rate.size else math.nan,
    }
    if "maths_fingerprint" in env:
        row["maths_fingerprint"] = env["maths_fingerprint"]
    return row, env


def run_chunk(sweep_plan, chunk):
    """Runs the (index, overrides) pairs of CHUNK in a worker; returns their rows and
    environments. Module-level so that every executor can send it by reference."""
    return [run_one(sweep_plan, index, overrides) for index, overrides in chunk]


@dataclasses.dataclass
class SweepResult:
    """A finished sweep: one row per run, in run-index order."""

    rows: list  # dicts: run, the overrides, seed, hashes, digests, worker_host, metrics
    parameters: list  # the override keys, in the order first seen
    sweep_hash: str
    environments: list  # the distinct environments the runs reported
    scenario_file: str = ""

    @property
    def fingerprints_differ(self):
        """True when the workers reported more than one maths fingerprint."""
        seen = {env.get("maths_fingerprint") for env in self.environments}
        return len(seen - {None}) > 1

    def to_dataframe(self):
        """The table as a pandas DataFrame, a row per run, indexed by nothing."""
        import pandas

        return pandas.DataFrame(self.rows, columns=self.columns())

    def columns(self):
        names = (
            ["run"]
            + self.parameters
            + ["seed", "trajectory_hash", "configuration_digest", "scenario_digest", "worker_host"]
            + list(METRICS)
        )
        extra = [key for key in self.rows[0] if key not in names] if self.rows else []
        return names + extra

    def write(self, path):
        """Writes the table: Parquet for a .parquet path, CSV otherwise."""
        path = pathlib.Path(path)
        frame = self.to_dataframe()
        if path.suffix == ".parquet":
            frame.to_parquet(path, index=False)
        else:
            frame.to_csv(path, index=False)
        return path

    def plot(self, path, metric="max_lateral_acceleration", parameter=None):
        """Draws METRIC against PARAMETER (default: the first swept key other than the
        seed), or its distribution over the runs when no such key is swept."""
        from .plots import plot_sweep

        return plot_sweep(self, path, metric, parameter)


def sweep_hash(rows):
    """The run hashes folded in run-index order, with the number of runs."""
    folded = _velqo.TrajectoryHash()
    folded.update_text(f"velqo sweep of {len(rows)} runs\n")
    for row in sorted(rows, key=lambda row: row["run"]):
        folded.update_text(f"{row['run']} {row['trajectory_hash']}\n")
    return folded.hex()


class SerialExecutor(concurrent.futures.Executor):
    """Runs each call as it is submitted, in this process: the reference that every
    other executor's table must equal."""

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as error:  # handed to the caller through the future
            future.set_exception(error)
        return future


def default_chunk_size(runs_count, workers):
    return max(1, math.ceil(runs_count / (_RUNS_PER_WORKER * max(1, workers))))


def sweep(
    scenario,
    variations,
    executor=None,
    chunk_size=None,
    *,
    seed=None,
    metrics_agent=None,
    progress=None,
):
    """Runs SCENARIO (a Scenario or a scenario file) once per override mapping of
    VARIATIONS (see grid) and returns a SweepResult.

    EXECUTOR is any concurrent.futures.Executor (a Dask cluster's through
    `distributed.Client(address).get_executor()`); by default a process pool on
    every core. Runs go in chunks of CHUNK_SIZE. SEED is the sweep seed the runs'
    seeds derive from (default: the scenario's master_seed); METRICS_AGENT the
    agent the metrics describe (default: the first). PROGRESS(done, total) is
    called as runs finish. Raises SweepError for overrides that cannot be applied,
    before anything runs, and SweepIncompleteError when some runs produced no row.
    """
    sweep_plan = plan(scenario, seed, metrics_agent)
    variations = [dict(overrides) for overrides in variations]
    check(sweep_plan, variations)
    owned = executor is None
    workers = os.cpu_count() or 1
    if owned:
        executor = concurrent.futures.ProcessPoolExecutor(max_workers=workers)
    size = chunk_size or default_chunk_size(len(variations), workers)
    chunks = [
        list(enumerate(variations))[start : start + size]
        for start in range(0, len(variations), size)
    ]
    try:
        rows, environments = _gather(executor, sweep_plan, chunks, len(variations), progress)
    finally:
        if owned:
            executor.shutdown(wait=True, cancel_futures=True)
    parameters = list(dict.fromkeys(str(key) for overrides in variations for key in overrides))
    result = SweepResult(rows, parameters, sweep_hash(rows), environments, sweep_plan.file)
    if result.fingerprints_differ:
        majority = _most_common([row.get("maths_fingerprint") for row in rows])
        for row in rows:
            row["maths_fingerprint_differs"] = row.get("maths_fingerprint") != majority
    return result


def check(sweep_plan, variations, where=lambda index: ("runs", index)):
    """Raises SweepError listing every override that cannot be applied."""
    problems, seen = [], set()
    for index, overrides in enumerate(variations):
        for key, value in overrides.items():
            mark = (key, json.dumps(value, sort_keys=True, default=repr))
            if mark in seen:
                continue
            seen.add(mark)
            problems += override_problems(sweep_plan, {key: value}, where(index))
    if problems:
        raise SweepError(
            sweep_plan.file,
            problems,
            heading=f"{len(problems)} problem{'s' if len(problems) != 1 else ''} "
            f"in the sweep of {sweep_plan.file}",
        )


def _gather(executor, sweep_plan, chunks, total, progress):
    futures = {executor.submit(run_chunk, sweep_plan, chunk): chunk for chunk in chunks}
    rows, errors, environments = [None] * total, {}, []
    done = 0
    try:
        for future in concurrent.futures.as_completed(futures):
            chunk = futures[future]
            try:
                results = future.result()
            except Exception as error:  # any failure of the run or of its worker
                errors.update((index, error) for index, _ in chunk)
                continue
            for row, env in results:
                rows[row["run"]] = row
                if env not in environments:
                    environments.append(env)
            done += len(chunk)
            if progress is not None:
                progress(done, total)
    finally:
        for future in futures:
            future.cancel()
    missing = [index for index, row in enumerate(rows) if row is None]
    if missing:
        raise SweepIncompleteError(missing, errors, total)
    environments.sort(key=lambda env: json.dumps(env, sort_keys=True))
    return rows, environments


def _most_common(values):
    counts = {}
    for value in values:
        counts[value] = counts.get(value, 0) + 1
    return max(counts, key=lambda value: (counts[value], str(value)))
