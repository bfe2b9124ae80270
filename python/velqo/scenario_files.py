"""Scenarios in files: `scenario.toml` describes a whole run.

The layout, unit, range and default of every key are the scenario schema of
velqo_schema (`schemas/scenario.schema.json`): top-level keys marked `config`
fill the SimulationConfig field of that name, manoeuvre tables marked
`manoeuvre` fill the spec class of that name and drive the agent through the
native policy of the table's name. This module reads the document, finds every
problem in it (the cars' own included), and builds the Simulation it describes.
"""

import dataclasses
import functools
import hashlib
import json
import math
import pathlib
import re

import _velqo
import numpy
from velqo_schema import problems as p
from velqo_schema import schemas
from velqo_schema.files import TOMLDecodeError, parse_toml

from .array_files import ArrayFileError, load_npy
from .car_files import CarFileError, load_car

SCENARIO_FILE_NAME = "scenario.toml"
INPUT_LOG = "input_log"  # the agent key that replays logged inputs
FOLLOW_TRACK = "follow_track"  # the manoeuvre that needs the scenario's track
# Keys newer than the first scenarios, left out of the digest at these values.
_NEWER_DEFAULTS = {"revision": 1, "contact": "off", "restitution": 0.2, "contact_friction": 0.5}
_NEWER_AGENT_DEFAULTS = {"body_length": 0.45, "body_width": 0.22}
_NONE = object()


class ScenarioFileError(p.FileProblemsError):
    """A scenario file with problems, its cars' included. `problems` lists every one
    (velqo_schema.Problem)."""


@dataclasses.dataclass(frozen=True)
class Agent:
    """One agent of a scenario, its car read and its drive chosen."""

    name: str
    tier: str  # a Tier member name
    car: pathlib.Path  # the car directory
    params: object  # the VehicleParams read from it
    initial: dict  # x, y [m], yaw [rad], speed [m/s]
    drive: str  # a manoeuvre's name, or INPUT_LOG
    settings: dict  # the manoeuvre's parameters, or {"file": path of the input log}
    inputs: object = None  # the (steps, 2) log, when drive is INPUT_LOG
    body: tuple = (0.45, 0.22)  # (length, width) [m] of the body contact sees


@dataclasses.dataclass(frozen=True)
class Scenario:
    """A scenario file as read: its document with every default filled in, and its agents."""

    file: pathlib.Path
    name: str
    document: dict
    agents: tuple
    track: object = None  # the velqo Track of the key track, or None

    @property
    def dt(self):
        return self.document["dt"]

    @property
    def steps(self):
        """The step count the duration rounds to, as Simulation.run_for rounds it."""
        return _whole_steps(self.document["duration"], self.document["dt"])

    @property
    def record_every(self):
        return self.document["record_every"]

    def simulation(self):
        """A new Simulation of this scenario, unrun, with the track's walls when it has
        a track. Every policy is native."""
        config = self.config()
        simulation = _velqo.Simulation(config)
        if self.track is not None:
            simulation.set_track(self.track)
        for agent in self.agents:
            simulation.add_agent(_agent_spec(agent, self.dt, self.track, config.maths))
        return simulation

    def config(self):
        config = _velqo.SimulationConfig()
        for key, node in _config_keys():
            value = self.document[key]
            if "members" in node:
                enumeration = type(getattr(config, node["config"]))
                value = getattr(enumeration, node["members"][str(value)])
            setattr(config, node["config"], value)
        return config

    def digest(self):
        """A digest of everything the run depends on beside the cars' parameters (which
        the manifest's parameter digests cover): the document and the logged inputs."""
        digest = hashlib.sha256()
        document = dict(self.document)
        # Scenarios written before there were revisions, contact or bodies keep their
        # digest: keys at their defaults are left out.
        for key, default in _NEWER_DEFAULTS.items():
            if document.get(key) == default:
                del document[key]
        document["agents"] = [
            {k: v for k, v in entry.items() if _NEWER_AGENT_DEFAULTS.get(k, _NONE) != v}
            for entry in document["agents"]
        ]
        # The step-size check reads states only: it changes no result.
        document.pop("step_check", None)
        digest.update(json.dumps(document, sort_keys=True).encode("utf-8"))
        for agent in self.agents:
            if agent.inputs is not None:
                digest.update(numpy.ascontiguousarray(agent.inputs, dtype="<f8").tobytes())
        return digest.hexdigest()[:16]


def scenario_file(path):
    """The scenario file PATH means: PATH/scenario.toml for a directory, else PATH itself."""
    path = pathlib.Path(path)
    return path / SCENARIO_FILE_NAME if path.is_dir() else path


def load_scenario(path):
    """The Scenario a scenario file (or a directory holding scenario.toml) describes.

    Raises ScenarioFileError listing every problem of the file and of the car
    files and input logs it names; OSError if the scenario file cannot be read.
    """
    file = scenario_file(path)
    try:
        document = parse_toml(file)
    except TOMLDecodeError as error:
        unreadable = p.Problem(str(file), "", p.UNREADABLE, f"not valid TOML: {error}")
        raise ScenarioFileError(file, [unreadable]) from error
    problems = schemas.document_problems(document, "scenario", file)
    if problems:
        raise ScenarioFileError(file, problems)
    document = schemas.with_defaults(
        {"name": _default_name(file), **document}, schemas.schema("scenario")
    )
    steps = _whole_steps(document["duration"], document["dt"])
    agents, problems = [], _duplicate_names(document, file)
    cars = {}  # car path as written -> its parameters and problems: a fleet shares a few cars
    for index, entry in enumerate(document["agents"]):
        agent, agent_problems = _read_agent(entry, index, file, steps, cars)
        agents.append(agent)
        problems += agent_problems
    track, track_problems = _read_track(document, file, agents)
    problems += track_problems
    if problems:
        raise ScenarioFileError(file, problems)
    return Scenario(file, document["name"], document, tuple(agents), track)


def _read_track(document, file, agents):
    """The Track of the key track (a shipped name or a file beside the scenario), or None,
    and the problems: one that cannot be read, or a follow_track with no track."""
    from .track_files import TRACK_NAMES, TrackFileError, load_track

    problems = []
    if "track" not in document:
        for index, agent in enumerate(agents):
            if agent.drive == FOLLOW_TRACK:
                problems.append(
                    p.Problem(str(file), p.key_path(("agents", index, FOLLOW_TRACK)),
                              p.IMPOSSIBLE, "follow_track needs the scenario's key track")
                )  # fmt: skip
        return None, problems
    name = document["track"]
    source = (
        name if name in TRACK_NAMES and not (file.parent / name).exists() else file.parent / name
    )
    try:
        return load_track(source), problems
    except (TrackFileError, OSError) as error:
        problems.append(
            p.Problem(str(file), p.key_path(("track",)), p.UNREADABLE,
                      f"cannot read the track {p.show(name)}: {error}")
        )  # fmt: skip
        return None, problems


def _whole_steps(duration, dt):
    """duration / dt rounded half away from zero, as the simulation rounds it (Python's
    round() would round a half to even)."""
    steps = duration / dt
    whole = math.floor(steps)
    return int(whole) + (1 if steps - whole >= 0.5 else 0)


def _default_name(file):
    """The name of a scenario that gives none: its file's (its directory's for a
    scenario.toml), made a plain name as the schema asks of a given one."""
    stem = file.parent.resolve().name if file.name == SCENARIO_FILE_NAME else file.stem
    plain = re.sub(r"[^A-Za-z0-9_.-]", "_", stem).lstrip(".-")
    return plain or "scenario"


def manoeuvres():
    """The manoeuvre library as the scenario schema lists it: name -> schema node."""
    agent = schemas.schema("scenario")["properties"]["agents"]["items"]
    return {name: node for name, node in agent["properties"].items() if "manoeuvre" in node}


@functools.cache
def _config_keys():
    return [
        (key, node)
        for key, node in schemas.schema("scenario")["properties"].items()
        if "config" in node
    ]


def _duplicate_names(document, file):
    seen, problems = {}, []
    for index, entry in enumerate(document["agents"]):
        name = entry["name"]
        if name in seen:
            problems.append(
                p.Problem(
                    str(file),
                    p.key_path(("agents", index, "name")),
                    p.IMPOSSIBLE,
                    f"{p.show(name)} is also the name of agents[{seen[name]}]; "
                    "names must be unique",
                )
            )
        seen.setdefault(name, index)
    return problems


def _read_agent(entry, index, file, steps, cars):
    """The Agent an entry of `agents` describes, and the problems found in it. CARS
    holds the cars read so far, by path."""
    where = ("agents", index)
    problems = []
    drives = [key for key in entry if key in manoeuvres() or key == INPUT_LOG]
    if len(drives) != 1:
        choices = ", ".join(list(manoeuvres()) + [INPUT_LOG])
        said = (
            "nothing drives this agent"
            if not drives
            else ("more than one drive: " + ", ".join(drives))
        )
        problems.append(
            p.Problem(
                str(file), p.key_path(where), p.IMPOSSIBLE, f"{said}; give exactly one of {choices}"
            )
        )
    car = file.parent / entry["car"]
    if car not in cars:
        cars[car] = _read_car(car)
    params, car_problems, unreadable = cars[car]
    problems += car_problems
    if unreadable is not None:
        problems.append(
            p.Problem(
                str(file),
                p.key_path(where + ("car",)),
                p.UNREADABLE,
                f"cannot read the car {p.show(entry['car'])}: {unreadable}",
            )
        )
    drive = drives[0] if len(drives) == 1 else ""
    settings, inputs = {}, None
    if drive == INPUT_LOG:
        log_file = file.parent / entry[INPUT_LOG]
        settings = {"file": log_file}
        inputs, problem = _read_log(log_file, where + (INPUT_LOG,), file)
        if problem is None and len(inputs) < steps:
            problem = p.Problem(
                str(file),
                p.key_path(where + (INPUT_LOG,)),
                p.OUT_OF_RANGE,
                f"holds {len(inputs)} steps; the run takes {steps}",
            )
        problems += [problem] if problem else []
    elif drive:
        settings = dict(schemas.with_defaults(entry[drive], manoeuvres()[drive]))
    agent = Agent(
        entry["name"],
        entry["tier"],
        car,
        params,
        dict(entry["initial"]),
        drive,
        settings,
        inputs,
        (entry["body_length"], entry["body_width"]),
    )
    return agent, problems


def _read_car(car):
    """The parameters of the car CAR or None, the problems of its file, and why it
    cannot be read (None when it can)."""
    try:
        return load_car(car), [], None
    except CarFileError as error:
        return None, list(error.problems), None
    except OSError as error:
        return None, [], error.strerror or str(error)


def _read_log(log_file, parts, file):
    """An input log: a .npy array of shape (steps, 2), or the problem that stops its use."""

    def problem(message):
        return p.Problem(str(file), p.key_path(parts), p.UNREADABLE, message)

    try:
        inputs = load_npy(log_file)
    except OSError as error:
        return None, problem(f"cannot read {log_file}: {error.strerror or error}")
    except ArrayFileError as error:
        return None, problem(str(error))
    if not isinstance(inputs, numpy.ndarray) or inputs.ndim != 2 or inputs.shape[1] != 2:
        shape = getattr(inputs, "shape", None)
        return None, problem(
            f"{log_file} holds an array of shape {shape}; expected "
            "(steps, 2): [steer_cmd, accel_cmd] per step"
        )
    if not numpy.issubdtype(inputs.dtype, numpy.floating):
        return None, problem(f"{log_file} holds {inputs.dtype} values; expected floating point")
    inputs = inputs.astype(numpy.float64)
    not_finite = numpy.argwhere(~numpy.isfinite(inputs))
    if not_finite.size:
        step, column = (int(value) for value in not_finite[0])
        return None, problem(
            f"{log_file} holds {float(inputs[step, column])!r} at step {step} "
            f"({('steer_cmd', 'accel_cmd')[column]}); every input must be finite"
        )
    return inputs, None


def _agent_spec(agent, dt, track, maths):
    spec = _velqo.AgentSpec()
    spec.name = agent.name
    spec.tier = _velqo.Tier.__members__[agent.tier]
    spec.params = agent.params
    state = _velqo.VehicleState()
    state.pos.x = float(agent.initial["x"])
    state.pos.y = float(agent.initial["y"])
    state.yaw = float(agent.initial["yaw"])
    state.vel_body.x = float(agent.initial["speed"])
    spec.initial_state = state
    spec.body_length, spec.body_width = agent.body
    spec.policy = _policy(agent, dt, track, maths)
    return spec


def _policy(agent, dt, track, maths):
    """The agent's native policy: its manoeuvre with its parameters, or its logged inputs."""
    if agent.drive == INPUT_LOG:
        return _velqo.logged_inputs(agent.inputs, dt)
    if agent.drive == FOLLOW_TRACK:
        settings = {key: float(value) for key, value in agent.settings.items()}
        return _velqo.follow_track(track, maths=maths, **settings)
    node = manoeuvres()[agent.drive]
    spec = getattr(_velqo, node["manoeuvre"])()
    for key, value in agent.settings.items():
        setattr(spec, key, float(value))
    return getattr(_velqo, agent.drive)(spec)
