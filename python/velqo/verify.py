"""Checking a run directory someone else made: re-run its scenario and compare.

    python -m velqo verify DIR

The stored manifest must give, from its own fields, the configuration digest it
records (manifest_digests): a field edited, removed or of the wrong type after
the run makes DIR unusable. The same trajectory hash and, when DIR holds one,
the same recorded trajectory (every array of trajectory.npz: step, time,
states, inputs, diagnostics and agents, row for row, with exactly the rows the
run records) of a finite run is "reproduced", exit 0. Otherwise the stored
manifest and the new one are compared field by field through ENTITLEMENTS: a
difference in the velqo version, the build, the C library, a parameter digest
or the configuration means the two runs were never entitled to agree; when all
of them agree the disagreement is a fault, located at the first recorded step
and field where the trajectories part, unless run.json is missing, without
which an edit of the scenario cannot be told from a fault. Exit 1 either way;
exit 2 when DIR cannot be used at all (one line says why).
"""

import dataclasses
import json
import pathlib

import _velqo
import numpy
from velqo_schema.files import open_regular

from . import manifest_digests
from .array_files import ArrayFileError, load_npz
from .runs import MANIFEST, RUN_RECORD, TRAJECTORY, execute, first_non_finite
from .scenario_files import SCENARIO_FILE_NAME, ScenarioFileError, load_scenario

_LARGEST_RECORD = 64 * 2**20  # [bytes] of manifest.json or run.json
# The arrays of trajectory.npz that are compared, with the column names of each.
_COLUMNS = {
    "states": _velqo.STATE_FIELDS,
    "inputs": _velqo.INPUT_FIELDS,
    "diagnostics": _velqo.DIAGNOSTIC_FIELDS,
}

REPRODUCED, DIFFERENT, UNUSABLE = 0, 1, 2


class UnusableRunError(Exception):
    """A run directory that cannot be checked: one line says why."""


@dataclasses.dataclass(frozen=True)
class Entitlement:
    """What two runs must share to be entitled to agree: a group of values read from a
    run's record ({"manifest": manifest.json, "run": run.json}) as {label: value}."""

    group: str
    read: object  # record -> {label: value}; a value None is unknown and not compared


def _fields(*paths):
    """Reads the manifest fields at PATHS (each a tuple of keys), labelled by their last key."""

    def read(record):
        values = {}
        for path in paths:
            value = record["manifest"]
            for key in path:
                value = value.get(key) if isinstance(value, dict) else None
            values[path[-1]] = value
        return values

    return read


def _per_agent(key):
    def read(record):
        return {
            f"{key} of {agent.get('name')!r}": agent.get(key)
            for agent in record["manifest"].get("agents", [])
        }

    return read


def _scenario_digest(record):
    return {"scenario digest (scenario.toml, input logs)": record["run"].get("scenario_digest")}


# One row per group of fields; a later field that decides whether two runs may
# agree is one more row.
ENTITLEMENTS = (
    Entitlement("velqo version", _fields(("velqo_core_version",))),
    Entitlement("build", _fields(*(("build", key) for key in manifest_digests.BUILD_KEYS))),
    Entitlement("C library", _fields(("build", "libc_id"), ("build", "libc_version"))),
    Entitlement("maths", _fields(("build", "maths"), ("build", "maths_fingerprint"))),
    Entitlement("model revision", _fields(("build", "model_revision"))),
    Entitlement("parameter digests", _per_agent("params_digest")),
    Entitlement(
        "configuration",
        lambda record: {
            **_fields(
                ("schema_version",),
                ("run", "dt"),
                ("run", "steps"),
                ("run", "integrator"),
                ("run", "master_seed"),
            )(record),
            "agents": [
                (agent.get("name"), agent.get("tier"), agent.get("seed"))
                for agent in record["manifest"].get("agents", [])
            ],
            **_scenario_digest(record),
        },
    ),
)


def differences(stored, here):
    """[(group, label, stored value, value here)] for every entitled field that differs."""
    found = []
    for entitlement in ENTITLEMENTS:
        old, new = entitlement.read(stored), entitlement.read(here)
        for label in list(old) + [label for label in new if label not in old]:
            if old.get(label) is None:  # not recorded by the stored run
                continue
            if old.get(label) != new.get(label):
                found.append((entitlement.group, label, old.get(label), new.get(label)))
    return found


def verify(directory, out, err=None):
    """Re-runs the run in DIRECTORY, prints the verdict to OUT (and a progress bar for a
    long run to ERR) and returns the exit status. Raises UnusableRunError when the
    directory cannot be checked."""
    # (directory) => the stored records, checked against their own digest
    directory = pathlib.Path(directory)
    stored = {"manifest": _read_manifest(directory), "run": _read_run_record(directory)}
    try:
        notes = manifest_digests.check(stored["manifest"], directory / MANIFEST)
    except manifest_digests.ManifestFieldError as error:
        raise UnusableRunError(str(error)) from None
    scenario = _read_scenario(directory)
    stored_trajectory = _read_trajectory(directory, scenario)

    # (scenario) => the run again, compared with the records
    try:
        simulation, recording = execute(scenario, err=err)
    except ValueError as error:
        raise UnusableRunError(f"cannot re-run: {error}") from error
    manifest = json.loads(simulation.manifest().to_json())
    here = {"manifest": manifest, "run": {"scenario_digest": scenario.digest()}}
    comparison = _Comparison(
        agents=len(scenario.agents),
        steps=manifest["run"]["steps"],
        recorded_steps=len(recording["step"]),
        stored_hash=stored["manifest"].get("trajectory_hash"),
        new_hash=manifest["trajectory_hash"],
        trajectory_stored=stored_trajectory is not None,
        run_record_stored=bool(stored["run"]),
        parting=(
            first_parting(stored_trajectory, recording, scenario)
            if stored_trajectory is not None
            else None
        ),
        found=differences(stored, here),
        diverged=first_non_finite(scenario, simulation, recording),
    )
    status = _print_verdict(comparison, out)
    for note in notes:
        print(f"note: {note}", file=out)
    return status


@dataclasses.dataclass(frozen=True)
class _Comparison:
    """A stored run beside the same run made again."""

    agents: int
    steps: int
    recorded_steps: int
    stored_hash: str
    new_hash: str
    trajectory_stored: bool
    run_record_stored: bool
    parting: "str | None"  # where the stored trajectory parts from the new one
    found: list  # differences(): the entitled fields that differ
    diverged: "str | None"  # first_non_finite() of the new run


def _print_verdict(c, out):
    """Prints the verdict on comparison C to OUT; returns the exit status."""
    stored_hash, new_hash, parting, found = c.stored_hash, c.new_hash, c.parting, c.found
    if stored_hash == new_hash and parting is None and c.diverged is None:
        compared = (
            f"; {TRAJECTORY} agrees at all {c.recorded_steps} recorded steps"
            if c.trajectory_stored
            else f"; no {TRAJECTORY} is stored, so only the hash was compared"
        )
        print(
            f"reproduced: trajectory hash {new_hash} ({c.agents} agents, "
            f"{c.steps} steps){compared}",
            file=out,
        )
        if found:
            print("note: reproduced although these differ: " + _listed(found), file=out)
        return REPRODUCED
    if c.diverged is not None:
        print(
            f"not reproduced: the run is not finite: {c.diverged}; velqo vouches only for "
            "finite trajectories",
            file=out,
        )
        return DIFFERENT
    if found:
        print("not entitled to agree: " + _listed(found), file=out)
        print(f"trajectory hash: stored {stored_hash}, here {new_hash}", file=out)
        if parting is not None:
            print(f"the trajectories part {parting}", file=out)
        return DIFFERENT
    if stored_hash == new_hash:
        print(
            f"disagreement: {TRAJECTORY} was changed after the run: the trajectory hash "
            f"{new_hash} is reproduced, but the stored trajectory parts from the run {parting}",
            file=out,
        )
        return DIFFERENT
    if not c.run_record_stored:
        print(
            f"not reproduced: trajectory hash {new_hash}, the stored run {stored_hash}; "
            f"without {RUN_RECORD} the scenario and its input logs cannot be checked, so "
            "an edit of them cannot be told from a fault",
            file=out,
        )
        if parting is not None:
            print(f"first difference {parting}", file=out)
        return DIFFERENT
    print(
        "disagreement: this is a fault: the same velqo version, build, C library, "
        f"parameters and configuration gave trajectory hash {new_hash}, the stored run "
        f"{stored_hash}",
        file=out,
    )
    if parting is not None:
        print(f"first difference {parting}", file=out)
    elif c.trajectory_stored:
        print(
            f"{TRAJECTORY} agrees with this run at every recorded step: the stored hash does "
            "not belong to the stored trajectory",
            file=out,
        )
    else:
        print(f"no {TRAJECTORY} is stored, so the first differing step is not known", file=out)
    return DIFFERENT


def first_parting(stored, recording, scenario):
    """Where the stored trajectory first differs from RECORDING, as a phrase, or None
    when every array agrees row for row. -0.0 agrees with 0.0, as in the hash."""
    names = [agent.name for agent in scenario.agents]
    stored_names = [str(name) for name in stored["agents"]]
    if stored_names != names:
        return f"in the agents: {TRAJECTORY} names {stored_names}, this run {names}"
    old_steps, new_steps = stored["step"], recording["step"]
    if old_steps.shape != new_steps.shape:
        return (
            f"in the rows: {TRAJECTORY} holds {len(old_steps)} recorded steps, this run "
            f"records {len(new_steps)}"
        )
    for name in ("step", "time"):
        differing = numpy.flatnonzero(_bits(stored[name]) != _bits(recording[name]))
        if differing.size:
            row = int(differing[0])
            return (
                f"in the {name} of row {row}: stored {stored[name][row].item()!r}, "
                f"here {recording[name][row].item()!r}"
            )
    for name, columns in _COLUMNS.items():
        old, new = stored[name], recording[name]
        differing = numpy.argwhere(_bits(old) != _bits(new))
        if differing.size:
            row, agent, field = (int(value) for value in differing[0])
            step = int(new_steps[row])
            return (
                f"at step {step} (t = {step * scenario.dt:g} s), agent {names[agent]!r}, "
                f"{'field' if name == 'states' else name[:-1]} {columns[field]}: "
                f"stored {float(old[row, agent, field])!r}, here {float(new[row, agent, field])!r}"
            )
    return None


def _bits(values):
    # Bit patterns, both zeros as +0.0: NaNs compare by payload, -0.0 equals 0.0.
    if values.dtype.kind in "iu":
        return values.astype(numpy.int64)
    values = numpy.where(values == 0.0, 0.0, values)
    return numpy.ascontiguousarray(values, dtype=numpy.float64).view(numpy.uint64)


def _listed(found):
    groups = {}
    for group, label, old, new in found:
        groups.setdefault(group, []).append(f"{label}: stored {old!r}, here {new!r}")
    return "; ".join(f"{group} ({', '.join(items)})" for group, items in groups.items())


def _read_json(file):
    with open_regular(file, _LARGEST_RECORD) as stream:
        return json.loads(stream.read().decode("utf-8"))


def _read_manifest(directory):
    file = directory / MANIFEST
    if not directory.is_dir():
        raise UnusableRunError(f"{directory} is not a directory")
    try:
        manifest = _read_json(file)
    except FileNotFoundError:
        raise UnusableRunError(f"{directory} holds no {MANIFEST}: not a run directory") from None
    except OSError as error:
        raise UnusableRunError(f"cannot read {file}: {error.strerror or error}") from error
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise UnusableRunError(f"cannot read {file}: {error}") from error
    if not isinstance(manifest, dict) or not isinstance(manifest.get("trajectory_hash"), str):
        raise UnusableRunError(f"{file} is not a run manifest: it has no trajectory_hash")
    agents = manifest.get("agents", [])
    if not isinstance(agents, list) or not all(isinstance(agent, dict) for agent in agents):
        raise UnusableRunError(f"{file} is not a run manifest: its agents are not a list of agents")
    return manifest


def _read_run_record(directory):
    file = directory / RUN_RECORD
    try:
        record = _read_json(file)
    except FileNotFoundError:
        return {}  # a manifest alone: the scenario digest is not compared
    except OSError as error:
        raise UnusableRunError(f"cannot read {file}: {error.strerror or error}") from error
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise UnusableRunError(f"cannot read {file}: {error}") from error
    return record if isinstance(record, dict) else {}


def _read_scenario(directory):
    file = directory / SCENARIO_FILE_NAME
    try:
        return load_scenario(file)
    except ScenarioFileError as error:
        more = len(error.problems) - 1
        raise UnusableRunError(
            f"cannot re-run: {error.problems[0]}" + (f" (and {more} more)" if more else "")
        ) from error
    except OSError as error:
        raise UnusableRunError(f"cannot read {file}: {error.strerror or error}") from error


def _read_trajectory(directory, scenario):
    """The arrays of trajectory.npz, checked for kind and shape, or None when there is
    no such file."""
    file = directory / TRAJECTORY
    if not file.exists():
        return None
    try:
        arrays = load_npz(file, ("step", "time", "agents", *_COLUMNS))
    except OSError as error:
        raise UnusableRunError(f"cannot read {file}: {error.strerror or error}") from error
    except ArrayFileError as error:
        raise UnusableRunError(str(error)) from error
    rows = len(arrays["step"]) if arrays["step"].ndim == 1 else -1
    agents = len(scenario.agents)
    wanted = {
        "step": ("iu", (rows,)),
        "time": ("f", (rows,)),
        "agents": ("U", (agents,)),
        **{name: ("f", (rows, agents, len(columns))) for name, columns in _COLUMNS.items()},
    }
    for name, (kinds, shape) in wanted.items():
        array = arrays[name]
        if array.dtype.kind not in kinds or array.shape != shape:
            raise UnusableRunError(
                f"{file} is not a recording of this scenario: {name} holds {array.dtype} "
                f"of shape {array.shape}; expected shape {shape}"
            )
    return arrays
