"""The command line of the velqo package.

    python -m velqo conformance [--tier L2_DoubleTrack]
                                [--integrator semi_implicit_euler]
                                [--maths portable]
                                [--duration 5.0] [--manifest out.json]

runs the canonical conformance scenario and prints its trajectory hash and
configuration digest. Failures print one line and exit non-zero.
"""

import argparse
import sys
from collections.abc import Sequence
from typing import NoReturn, TextIO

import _velqo

_INTEGRATORS = {
    "rk4": _velqo.Integrator.RK4,
    "semi_implicit_euler": _velqo.Integrator.SemiImplicitEuler,
}
_MATHS = {
    "c_library": _velqo.Maths.CLibrary,
    "portable": _velqo.Maths.Portable,
}


class _OneLineParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"velqo: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _OneLineParser(prog="python -m velqo", description="velqo command line")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_OneLineParser)
    conformance = commands.add_parser(
        "conformance", help="run the canonical conformance scenario and print its hashes"
    )
    conformance.add_argument(
        "--tier", default="L1_Bicycle", choices=list(_velqo.Tier.__members__),
        help="fidelity tier of the agent (default: %(default)s)",
    )
    conformance.add_argument(
        "--integrator", default="rk4", choices=list(_INTEGRATORS),
        help="integration scheme (default: %(default)s)",
    )
    conformance.add_argument(
        "--maths", default="c_library", choices=list(_MATHS),
        help="maths routines: the C library's, or velqo's own, which give the same hash on "
             "every platform (default: %(default)s)",
    )
    conformance.add_argument(
        "--duration", type=float, default=None,
        help="simulated time [s] (default: the scenario's 5.0)",
    )
    conformance.add_argument("--manifest", metavar="PATH", help="write the run manifest here")
    return parser


def run_conformance(
    tier: str, integrator: str, duration: float | None, manifest_path: str | None, out: TextIO,
    maths: str = "c_library",
) -> None:
    spec = _velqo.ConformanceSpec()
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
    try:
        run_conformance(args.tier, args.integrator, args.duration, args.manifest, sys.stdout,
                        args.maths)
    except (ValueError, OSError) as error:
        print(f"velqo: error: {error}", file=sys.stderr)
        return 1
    return 0
