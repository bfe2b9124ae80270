"""The command line of the velqo package.

    python -m velqo run SCENARIO.toml [--out DIR] [--no-plot]
    python -m velqo verify DIR
    python -m velqo sweep SWEEP.toml [--workers N | --scheduler ADDRESS] [--out DIR]
    python -m velqo identify LOGS... --car DIR --free a,b,c --out DIR
    python -m velqo conformance [--tier L2_DoubleTrack]
                                [--integrator semi_implicit_euler]
                                [--maths portable] [--revision 2]
                                [--duration 5.0] [--manifest out.json]

`run` runs a scenario file into a run directory (default runs/NAME) and prints
a summary per agent; `verify` re-runs a run directory and says whether it is
reproduced (exit 0), and if not why (exit 1); `conformance` runs the canonical
conformance scenario and prints its trajectory hash and configuration digest;
`sweep` runs a sweep file on local cores or a Dask cluster and writes its table,
picture and manifest; `identify` fits a car's parameters to logs and writes
the identified car, its table and its picture.
Failures print one line and exit non-zero: 2 for input that cannot be used.
"""

import argparse
import signal
import sys
from collections.abc import Sequence
from typing import NoReturn, TextIO

import _velqo

from . import runs, verify
from .identify import command as identify_command
from .scenario_files import ScenarioFileError, load_scenario

_INTEGRATORS = {
    "rk4": _velqo.Integrator.RK4,
    "semi_implicit_euler": _velqo.Integrator.SemiImplicitEuler,
}
_MATHS = {
    "c_library": _velqo.Maths.CLibrary,
    "portable": _velqo.Maths.Portable,
}
_REVISIONS = {1: _velqo.Revision.R1, 2: _velqo.Revision.R2}


_INTERRUPTED = 130  # as a shell reports a process ended by SIGINT


class _OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"velqo: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _OneLineParser(prog="python -m velqo", description="velqo command line")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_OneLineParser)
    _add_run(commands)
    _add_verify(commands)
    _add_sweep(commands)
    identify_command.add_parser(commands)
    _add_conformance(commands)
    return parser


def _add_run(commands):
    run = commands.add_parser(
        "run",
        help="run a scenario file into a run directory and print a summary",
        description="Writes the manifest, the scenario as run with its car files, the "
        "recorded trajectory (trajectory.npz) and a picture (run.png, with matplotlib).",
    )
    run.add_argument("scenario", metavar="SCENARIO.toml", help="a scenario file")
    run.add_argument(
        "--out",
        metavar="DIR",
        help="the run directory (default: runs/NAME, NAME the scenario's name); replaced "
        "only when it is new, empty or an earlier run's",
    )
    run.add_argument(
        "--no-plot", action="store_true", help="skip the picture (run.png), for large fleets"
    )
    run.add_argument(
        "--animate",
        action="store_true",
        help="also write an animation of every agent (run.mp4, or run.gif without a video "
        "encoder; needs velqo[render])",
    )
    run.add_argument(
        "--mcap",
        action="store_true",
        help="also write run.mcap: poses, speeds, bodies and contacts for the robotics log "
        "viewer (needs velqo[render])",
    )


def _add_verify(commands):
    check = commands.add_parser(
        "verify",
        help="re-run a run directory and compare with its manifest",
        description="Exit status: 0 reproduced, 1 not reproduced (the reason is printed), "
        "2 the directory cannot be used.",
    )
    check.add_argument("directory", metavar="DIR", help="a run directory, as `run` writes it")


def _add_sweep(commands):
    sweep = commands.add_parser(
        "sweep",
        help="run a sweep file on local cores or a Dask cluster",
        description="Writes the table (table.parquet), the picture (sweep.png) and the sweep "
        "manifest (sweep_manifest.json) into DIR. Exit status: 0 done, 1 some runs failed, "
        "2 the sweep file cannot be used.",
    )
    sweep.add_argument("sweep", metavar="SWEEP.toml", help="a sweep file")
    where = sweep.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=int, metavar="N", help="local worker processes (default: one per core)"
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="a Dask scheduler, e.g. tcp://host:8786"
    )
    sweep.add_argument(
        "--out",
        metavar="DIR",
        help="the output directory (default: sweeps/NAME, NAME the file's); replaced only "
        "when it is new, empty or an earlier sweep's",
    )
    sweep.add_argument(
        "--max-runs",
        type=int,
        default=100_000,
        metavar="N",
        help="refuse a sweep of more runs (default: %(default)s)",
    )


def _add_conformance(commands):
    conformance = commands.add_parser(
        "conformance", help="run the canonical conformance scenario and print its hashes"
    )
    conformance.add_argument(
        "--tier",
        default="L1_Bicycle",
        choices=list(_velqo.Tier.__members__),
        help="fidelity tier of the agent (default: %(default)s)",
    )
    conformance.add_argument(
        "--integrator",
        default="rk4",
        choices=list(_INTEGRATORS),
        help="integration scheme (default: %(default)s)",
    )
    conformance.add_argument(
        "--maths",
        default="c_library",
        choices=list(_MATHS),
        help="maths routines: the C library's, or velqo's own, which give the same hash on "
        "every platform (default: %(default)s)",
    )
    conformance.add_argument(
        "--revision",
        type=int,
        default=1,
        choices=list(_REVISIONS),
        help="model revision: 1, the published formulas; 2, sound at rest, at low speed, in "
        "reverse and at the friction limit, whose run starts from rest (default: %(default)s)",
    )
    conformance.add_argument(
        "--duration",
        type=float,
        default=None,
        help="simulated time [s] (default: the scenario's 5.0)",
    )
    conformance.add_argument("--manifest", metavar="PATH", help="write the run manifest here")


def run_conformance(
    tier: str,
    integrator: str,
    duration: float | None,
    manifest_path: str | None,
    out: TextIO,
    maths: str = "c_library",
    revision: int = 1,
) -> None:
    spec = _velqo.conformance_spec(_REVISIONS[revision])
    spec.tier = _velqo.Tier.__members__[tier]
    spec.integrator = _INTEGRATORS[integrator]
    spec.maths = _MATHS[maths]
    if duration is not None:
        spec.duration = duration
    simulation = _velqo.make_conformance_run(spec)
    simulation.run_for(spec.duration)
    manifest = simulation.manifest()
    print(f"tier                 {tier}", file=out)
    print(f"integrator           {integrator}", file=out)
    print(f"maths                {maths}", file=out)
    if revision != 1:
        print(f"revision             {revision}", file=out)
    print(f"steps                {simulation.step_count}", file=out)
    print(f"trajectory_hash      {simulation.trajectory_hash()}", file=out)
    print(f"configuration_digest {manifest.configuration_digest()}", file=out)
    if manifest_path is not None:
        # What was printed comes first when the manifest goes to standard output.
        out.flush()
        try:
            manifest.save(manifest_path)
        except OSError as error:
            raise OSError(f"could not write the manifest: {error}") from error


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "run":
        return _run(args)
    if args.command == "verify":
        return _verify(args)
    if args.command == "sweep":
        return _sweep(args)
    if args.command == "identify":
        return identify_command.run(args)
    try:
        run_conformance(
            args.tier,
            args.integrator,
            args.duration,
            args.manifest,
            sys.stdout,
            args.maths,
            args.revision,
        )
    except (ValueError, OSError) as error:
        print(f"velqo: error: {error}", file=sys.stderr)
        return 1
    return 0


def _run(args):
    try:
        scenario = load_scenario(args.scenario)
    except ScenarioFileError as error:
        print(f"velqo: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(
            f"velqo: error: cannot read {args.scenario}: {error.strerror or error}", file=sys.stderr
        )
        return 2
    try:
        runs.run_scenario(
            scenario,
            args.out,
            out=sys.stdout,
            err=sys.stderr,
            plot=not args.no_plot,
            animate=args.animate,
            mcap=args.mcap,
        )
    except runs.RunInterrupted as interrupted:
        said = (
            f"the run in {interrupted.directory} is complete"
            if interrupted.complete
            else f"nothing was written; {interrupted.directory} is as it was"
        )
        print(f"\nvelqo: interrupted; {said}", file=sys.stderr)
        return _INTERRUPTED
    except runs.RunDirectoryError as error:
        print(f"velqo: error: {error}", file=sys.stderr)
        return 2
    except (OSError, ValueError) as error:
        print(f"velqo: error: {error}", file=sys.stderr)
        return 1
    return 0


def _verify(args):
    try:
        return verify.verify(args.directory, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        print("\nvelqo verify: interrupted", file=sys.stderr)
        return _INTERRUPTED
    except verify.UnusableRunError as error:
        print(f"velqo verify: {error}", file=sys.stderr)
        return verify.UNUSABLE


def _sweep(args):
    from .sweeps import command, files, running

    if args.workers is not None and args.workers < 1:
        print("velqo sweep: error: --workers must be at least 1", file=sys.stderr)
        return 2
    # A termination ends the sweep as Ctrl-C does: the workers with it, nothing written.
    previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        command.run_sweep_file(
            args.sweep,
            args.out,
            args.workers,
            args.scheduler,
            sys.stdout,
            sys.stderr,
            max_runs=args.max_runs,
        )
    except runs.RunInterrupted as interrupted:
        said = (
            f"the sweep in {interrupted.directory} is complete"
            if interrupted.complete
            else f"nothing was written; {interrupted.directory} is as it was"
        )
        print(f"\nvelqo sweep: interrupted; {said}", file=sys.stderr)
        return _INTERRUPTED
    except files.SweepFileError as error:
        print(f"velqo sweep: {error}", file=sys.stderr)
        return 2
    except runs.RunDirectoryError as error:
        print(f"velqo sweep: error: {error}", file=sys.stderr)
        return 2
    except running.SweepIncompleteError as error:
        print(f"velqo sweep: error: {error}; no table was written", file=sys.stderr)
        return 1
    except ImportError as error:
        print(f"velqo sweep: error: {error}; pip install 'velqo[sweep]'", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"velqo sweep: error: {error.strerror or error}", file=sys.stderr)
        return 2
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0


def _interrupt(signal_number, frame):
    raise KeyboardInterrupt
