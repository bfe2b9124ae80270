"""Running a scenario file into a run directory that reproduces it on its own.

    DIR/scenario.toml     the scenario as run, every default written out
    DIR/cars/NAME/        the car files it used, copied
    DIR/inputs/           the input logs it replayed, copied
    DIR/manifest.json     the run manifest
    DIR/run.json          the scenario's digest and the summary
    DIR/trajectory.npz    the recording: time, step, states, inputs, diagnostics
                          and the column names of each
    DIR/run.png           the picture, when matplotlib is installed
    DIR/.velqo-files.json the list of the files above, which marks DIR as velqo's

The scenario, its cars and its logs are copied in first and the run is made
from the copy, so what DIR holds is what ran. Everything is written into a
temporary directory beside DIR and renamed into place once complete: an
interrupted or failed run leaves DIR as it was. DIR is replaced only when it
is missing, empty, or holds nothing but an earlier run's files
(output_directories). The steps run natively in chunks
of about a tenth of a second, with a progress bar on the error stream when the
run takes longer than about a second.
"""

import contextlib
import dataclasses
import json
import math
import os
import pathlib
import shutil
import sys
import time
import warnings

import _velqo
import numpy
import tomli_w
from velqo_schema import checking

from . import output_directories
from .race_summary import race_summary
from .scenario_files import INPUT_LOG, SCENARIO_FILE_NAME, load_scenario
from .track_files import TRACK_NAMES

MANIFEST = "manifest.json"
RUN_RECORD = "run.json"
TRAJECTORY = "trajectory.npz"
PICTURE = "run.png"
ANIMATION = "run.mp4"  # run.gif where no video encoder is installed
MCAP_LOG = "run.mcap"
CARS = "cars"
TRACKS = "tracks"
INPUTS = "inputs"
_SIDESLIP_MIN_SPEED = 0.5  # [m/s] below it the sideslip angle says nothing about the car
_LARGEST_RECORDING = 4 * 2**30  # [bytes] refused beyond, before the run starts
_CHUNK_SECONDS = 0.1  # [s] of wall time per native call, between two progress updates
NAME_WIDTH = 40  # [characters] of an agent's name in the summary; longer ones are cut

_HEADER = """\
# The scenario as velqo ran it, every default written out; car and input_log paths
# are relative to this file. Re-run it with: python -m velqo verify {directory}
"""


RunDirectoryError = output_directories.OutputDirectoryError


class NonFiniteRunError(ValueError):
    """A run whose state became NaN or infinite: one line names the agent, the step
    and the field. Nothing was written."""


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C during a run. `complete` says whether the run directory already holds
    the new run (True) or was left as it was (False)."""

    def __init__(self, directory, complete):
        super().__init__(directory, complete)
        self.directory, self.complete = directory, complete


@dataclasses.dataclass
class AgentSummary:
    name: str
    tier: str
    final_speed: float  # [m/s]
    max_lateral_acceleration: float  # [m/s^2] largest |a_y|
    max_sideslip: float  # [deg] largest |sideslip| above _SIDESLIP_MIN_SPEED, nan if never
    trajectory_hash: str


@dataclasses.dataclass
class RunResult:
    directory: pathlib.Path
    scenario: object  # the Scenario as run, read from the directory
    manifest: object  # the RunManifest
    recording: dict  # Simulation.recording()
    summary: list  # AgentSummary per agent
    picture: "pathlib.Path | None" = None  # None when the plot was skipped
    plot_skipped: str = ""  # why
    race: object = None  # a RaceSummary for a scenario with a track, else None
    animation: "pathlib.Path | None" = None  # run.mp4 or run.gif, when asked for
    log_file: "pathlib.Path | None" = None  # run.mcap, when asked for


@dataclasses.dataclass(frozen=True)
class Outputs:
    """What a run writes besides its manifest, scenario and trajectory."""

    plot: bool = True  # run.png
    animate: bool = False  # run.mp4 (run.gif without a video encoder)
    mcap: bool = False  # run.mcap, for the robotics log viewer


def run(path, out_dir=None, **options):
    """Runs the scenario file PATH into OUT_DIR (default runs/NAME), prints the summary
    to OUT and returns a RunResult; draws the picture unless PLOT is false, and writes
    an animation of every agent (ANIMATE) and an MCAP log (MCAP) when asked. OPTIONS
    are run_scenario's (out, err, progress_after, plot, animate, mcap). Raises
    ScenarioFileError for a bad scenario, RunDirectoryError or OSError when the
    directory cannot be written."""
    return run_scenario(load_scenario(path), out_dir, **options)


def run_scenario(
    source,
    out_dir=None,
    *,
    out=sys.stdout,
    err=sys.stderr,
    progress_after=1.0,
    plot=True,
    animate=False,
    mcap=False,
):
    """As run, for a Scenario already read. Raises NonFiniteRunError, and writes
    nothing, when a state becomes NaN or infinite; RunInterrupted on Ctrl-C."""
    outputs = Outputs(plot, animate, mcap)
    refuse_oversized(source)
    directory = pathlib.Path(out_dir) if out_dir is not None else pathlib.Path("runs") / source.name
    output_directories.check_replaceable(directory)
    staging = output_directories.staging_beside(directory)
    complete = False
    try:
        result = _run_into(source, staging, directory, err, progress_after, outputs)
        output_directories.replace(directory, staging)
        complete = True
    except KeyboardInterrupt:
        raise RunInterrupted(directory, complete) from None
    finally:
        if not complete:
            output_directories.remove_staging(staging)
    result.scenario = _moved(result.scenario, staging, directory)
    if result.picture is not None:
        result.picture = directory / PICTURE
    if result.animation is not None:
        result.animation = directory / result.animation.name
    if result.log_file is not None:
        result.log_file = directory / result.log_file.name
    print_summary(result, out)
    return result


def _run_into(source, staging, directory, err, progress_after, outputs):
    """Stages SOURCE in STAGING (to become DIRECTORY), runs the copy and writes the
    results and what OUTPUTS asks for there; returns the RunResult."""
    stage_scenario(source, staging, shown_as=directory)
    scenario = load_scenario(staging)
    simulation, recording = execute(scenario, err=err, progress_after=progress_after)
    refuse_non_finite(scenario, simulation, recording)
    manifest = simulation.manifest()
    summary = summarise(scenario, simulation, recording)
    race = race_summary(scenario, simulation, recording)
    write_results(staging, scenario, manifest, recording, summary, race)
    result = RunResult(directory, scenario, manifest, recording, summary, race=race)
    _draw_picture(result, staging, outputs, simulation.contacts())
    names = [agent.name for agent in scenario.agents]
    if outputs.animate:
        from .render.run_animation import animate_run

        result.animation = animate_run(recording, staging / ANIMATION, names=names)
    if outputs.mcap:
        from .mcap_files import write_mcap

        result.log_file = write_mcap(
            staging / MCAP_LOG, recording, names, contacts=simulation.contacts(), dt=scenario.dt
        )
    return result


def _draw_picture(result, staging, outputs, contacts):
    if not outputs.plot:
        result.plot_skipped = "not asked for (--no-plot)"
        return
    try:
        from .plots import plot_run
    except ImportError as error:
        result.plot_skipped = (
            f"matplotlib is not installed ({error}); pip install 'velqo[plot]' to draw it"
        )
    else:
        result.picture = plot_run(staging / PICTURE, result.scenario, result.recording, contacts)


def _moved(scenario, old, new):
    """SCENARIO with the paths under OLD (its staging directory) moved under NEW."""

    def moved(path):
        path = pathlib.Path(path)
        try:
            return new / path.relative_to(old)
        except ValueError:
            return path

    agents = tuple(
        dataclasses.replace(
            agent,
            car=moved(agent.car),
            settings={
                key: moved(value) if isinstance(value, pathlib.Path) else value
                for key, value in agent.settings.items()
            },
        )
        for agent in scenario.agents
    )
    return dataclasses.replace(scenario, file=moved(scenario.file), agents=agents)


def refuse_non_finite(scenario, simulation, recording):
    """Raises NonFiniteRunError when a state of the run is NaN or infinite."""
    where = first_non_finite(scenario, simulation, recording)
    if where is not None:
        raise NonFiniteRunError(f"{where}: the run diverged; nothing was written")


def first_non_finite(scenario, simulation, recording):
    """The first recorded state field that is not finite (or, when every recorded
    one is, the final state's), as a phrase naming the agent, the field and the
    step; None when every state is finite."""
    states = recording["states"]
    bad = numpy.argwhere(~numpy.isfinite(states))
    if bad.size:
        row, agent, field = (int(value) for value in bad[0])
        return (
            f"agent {scenario.agents[agent].name!r} has {_velqo.STATE_FIELDS[field]} = "
            f"{float(states[row, agent, field])!r} at step {int(recording['step'][row])} "
            f"(t = {float(recording['time'][row]):g} s)"
        )
    final = simulation.states()
    bad = numpy.argwhere(~numpy.isfinite(final))
    if bad.size:
        agent, field = (int(value) for value in bad[0])
        return (
            f"agent {scenario.agents[agent].name!r} has {_velqo.STATE_FIELDS[field]} = "
            f"{float(final[agent, field])!r} by step {simulation.step_count}"
        )
    return None


def execute(scenario, err=None, progress_after=1.0):
    """Runs SCENARIO natively, recording it; returns the simulation and its recording.
    Raises ValueError, before running, when the recording would not fit in memory."""
    refuse_oversized(scenario)
    simulation = scenario.simulation()
    simulation.record(scenario.record_every)
    with _step_size_warnings_to(err if err is not None else sys.stderr):
        _run_steps(simulation, scenario.steps, err, scenario.name, progress_after)
    return simulation, simulation.recording(take=True)


@contextlib.contextmanager
def _step_size_warnings_to(err):
    """Prints each StepSizeWarning (the simulation gives one per agent) as a line on ERR
    instead of raising or showing it as a Python warning; other warnings pass as before."""
    shown = warnings.showwarning

    def show(message, category, filename, lineno, file=None, line=None):
        if issubclass(category, _velqo.StepSizeWarning):
            print(f"velqo: warning: {message}", file=err)
        else:
            shown(message, category, filename, lineno, file, line)

    with warnings.catch_warnings():
        warnings.simplefilter("always", _velqo.StepSizeWarning)
        warnings.showwarning = show
        yield


def refuse_oversized(scenario):
    """Raises ValueError when the recording of SCENARIO would take too much memory."""
    columns = len(_velqo.STATE_FIELDS) + len(_velqo.INPUT_FIELDS) + len(_velqo.DIAGNOSTIC_FIELDS)
    rows = scenario.steps // scenario.record_every
    size = rows * (2 + len(scenario.agents) * columns) * 8  # [bytes]: time, step, the columns
    if size > _LARGEST_RECORDING:
        raise ValueError(
            f"recording {rows} steps of {len(scenario.agents)} agents would take "
            f"{size / 2**30:.1f} GiB; record less often (record_every) or run "
            "for less time"
        )


def stage_scenario(scenario, staging, shown_as=None):
    """Copies the scenario (as a document with its defaults), its car files and its
    input logs into the empty directory STAGING, which is to become SHOWN_AS (named
    in the scenario's header)."""
    staging = pathlib.Path(staging)
    document = _staged_document(scenario, staging)
    shown = shown_as if shown_as is not None else staging
    text = _HEADER.format(directory=shown) + "\n" + tomli_w.dumps(document)
    (staging / SCENARIO_FILE_NAME).write_text(text, encoding="utf-8")


def _staged_document(scenario, staging):
    """The scenario's document with its cars and logs copied under STAGING, the paths
    pointing at the copies."""
    document = json.loads(json.dumps(scenario.document))  # a deep copy of plain values
    cars = {}  # resolved car file -> its directory name under cars/
    logs = {}  # resolved input log -> its file name under inputs/
    for entry, agent in zip(document["agents"], scenario.agents):
        car_file = checking.car_file(agent.car).resolve()
        if car_file not in cars:
            name = _unique(
                car_file.parent.name if car_file.name == checking.CAR_FILE_NAME else car_file.stem,
                set(cars.values()),
            )
            cars[car_file] = name
            (staging / CARS / name).mkdir(parents=True)
            shutil.copyfile(car_file, staging / CARS / name / checking.CAR_FILE_NAME)
        entry["car"] = f"{CARS}/{cars[car_file]}"
        if agent.drive == INPUT_LOG:
            log = pathlib.Path(agent.settings["file"]).resolve()
            if log not in logs:
                logs[log] = _unique(log.name, set(logs.values()))
                (staging / INPUTS).mkdir(exist_ok=True)
                shutil.copyfile(log, staging / INPUTS / logs[log])
            entry[INPUT_LOG] = f"{INPUTS}/{logs[log]}"
    _stage_track(scenario, document, staging)
    return document


def _stage_track(scenario, document, staging):
    """A track file the scenario names, copied under STAGING/tracks, the key pointing at
    the copy; a shipped track's name stays as it is."""
    name = document.get("track")
    if name is None:
        return
    source = scenario.file.parent / name
    if name in TRACK_NAMES and not source.exists():
        return
    (staging / TRACKS).mkdir(exist_ok=True)
    shutil.copyfile(source, staging / TRACKS / source.name)
    document["track"] = f"{TRACKS}/{source.name}"


def _unique(name, taken):
    stem, suffix = os.path.splitext(name)
    candidate, number = name, 2
    while candidate in taken:
        candidate, number = f"{stem}-{number}{suffix}", number + 1
    return candidate


def _run_steps(simulation, steps, err, label, progress_after):
    """STEPS steps in native chunks; a progress bar on ERR once the run looks longer
    than PROGRESS_AFTER seconds."""
    start = time.perf_counter()
    done = min(steps, 256)
    simulation.run(done)
    showing = False
    while done < steps:
        elapsed = max(time.perf_counter() - start, 1e-9)
        rate = done / elapsed  # [steps/s]
        if err is not None and not showing:
            showing = elapsed + (steps - done) / rate > progress_after
        chunk = max(1, min(steps - done, int(rate * _CHUNK_SECONDS)))
        simulation.run(chunk)
        done += chunk
        if showing:
            _draw_progress(err, label, done, steps, time.perf_counter() - start)
    if showing:
        err.write("\n")
        err.flush()


def _draw_progress(err, label, done, steps, elapsed):
    width = 30
    filled = width * done // steps
    left = elapsed * (steps - done) / done
    err.write(
        f"\r{label} [{'#' * filled}{'.' * (width - filled)}] {100 * done // steps:3d}%"
        f"  {left:5.1f} s left "
    )
    err.flush()


def _column(names, name):
    return names.index(name)


def summarise(scenario, simulation, recording):
    """The AgentSummary of every agent."""
    states, diagnostics = recording["states"], recording["diagnostics"]
    vx, vy = (_column(_velqo.STATE_FIELDS, f"vel_body.{axis}") for axis in "xy")
    ay = _column(_velqo.DIAGNOSTIC_FIELDS, "ay")
    summary = []
    for index, agent in enumerate(scenario.agents):
        state = simulation.state(index)
        speed = states[:, index, vx] ** 2 + states[:, index, vy] ** 2
        moving = numpy.sqrt(speed) >= _SIDESLIP_MIN_SPEED
        sideslip = numpy.degrees(
            numpy.arctan2(states[moving, index, vy], states[moving, index, vx])
        )
        summary.append(
            AgentSummary(
                name=agent.name,
                tier=agent.tier,
                final_speed=math.hypot(state.vel_body.x, state.vel_body.y),
                max_lateral_acceleration=_largest(diagnostics[:, index, ay]),
                max_sideslip=_largest(sideslip),
                trajectory_hash=simulation.agent_trajectory_hash(index),
            )
        )
    return summary


def _largest(values):
    magnitudes = numpy.abs(values[~numpy.isnan(values)])
    return float(magnitudes.max()) if magnitudes.size else math.nan


def write_results(directory, scenario, manifest, recording, summary, race=None):
    """Writes the manifest, the trajectory and run.json (with the race, when the run had
    a track) into DIRECTORY."""
    manifest.save(directory / MANIFEST)
    save_trajectory(directory / TRAJECTORY, scenario, recording)
    # JSON has no NaN: a value never reached is null.
    agents = [
        {
            key: None if isinstance(value, float) and math.isnan(value) else value
            for key, value in dataclasses.asdict(agent).items()
        }
        for agent in summary
    ]
    record = {"scenario_digest": scenario.digest(), "summary": agents}
    if race is not None:
        record["race"] = race.as_record()
    text = json.dumps(record, indent=2, allow_nan=False)
    (directory / RUN_RECORD).write_text(text + "\n", encoding="utf-8")


def save_trajectory(file, scenario, recording):
    numpy.savez_compressed(
        file,
        **recording,
        state_fields=numpy.array(_velqo.STATE_FIELDS),
        input_fields=numpy.array(_velqo.INPUT_FIELDS),
        diagnostic_fields=numpy.array(_velqo.DIAGNOSTIC_FIELDS),
        agents=numpy.array([agent.name for agent in scenario.agents]),
        tiers=numpy.array([agent.tier for agent in scenario.agents]),
    )


def print_summary(result, out):
    scenario, manifest = result.scenario, result.manifest
    agents = len(scenario.agents)
    print(
        f"{scenario.name}: {agents} agent{'s' if agents != 1 else ''}, {manifest.steps} steps "
        f"of {manifest.dt:g} s ({manifest.steps * manifest.dt:g} s), {manifest.integrator}",
        file=out,
    )
    rows = [("agent", "tier", "final speed", "max |a_y|", "max |sideslip|", "trajectory hash")]
    for agent in result.summary:
        rows.append(
            (
                _cut(agent.name, NAME_WIDTH),
                agent.tier,
                f"{agent.final_speed:.2f} m/s",
                _shown(agent.max_lateral_acceleration, "m/s^2"),
                _shown(agent.max_sideslip, "deg"),
                agent.trajectory_hash,
            )
        )
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print(
            "  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip(),
            file=out,
        )
    if result.race is not None:
        _print_race(result, out)
    print(f"trajectory hash {manifest.trajectory_hash}", file=out)
    print(f"run directory   {result.directory}", file=out)
    if result.picture is not None:
        print(f"picture         {result.picture}", file=out)
    else:
        print(f"picture         skipped: {result.plot_skipped}", file=out)
    if result.animation is not None:
        print(f"animation       {result.animation}", file=out)
    if result.log_file is not None:
        print(f"log viewer file {result.log_file}", file=out)


def _print_race(result, out):
    race = result.race
    standings = sorted(range(len(race.places)), key=lambda i: race.places[i])
    print("race: " + ", ".join(
        f"{race.places[i]}. {_cut(result.summary[i].name, NAME_WIDTH)} "
        f"({race.laps[i]} lap{'' if race.laps[i] == 1 else 's'}, {race.progress[i]:.1f} m)"
        for i in standings
    ), file=out)  # fmt: skip
    print(
        f"contacts: {race.car_contacts} between cars, {race.wall_contacts} with walls",
        file=out,
    )


def _cut(text, width):
    """TEXT, or its start and "..." when it is longer than WIDTH characters."""
    return text if len(text) <= width else text[: width - 3] + "..."


def _shown(value, unit):
    return "-" if math.isnan(value) else f"{value:.2f} {unit}"
