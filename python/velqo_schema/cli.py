"""The command line of velqo_schema.

    python -m velqo_schema check CAR_DIR [--rules RULES.toml]

prints every problem of the car, one per line as `FILE: KEY: MESSAGE`, and
exits 0 when the car is clean, 1 when it has a problem, and 2 when the car or
the rules cannot be used at all (one line on the error stream says why).
"""

import argparse
import sys

from . import rules
from .checking import car_file, check
from .files import UnusableInputError

CLEAN, VIOLATION, UNUSABLE = 0, 1, 2


class _OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(UNUSABLE, f"velqo_schema: error: {message}\n")


def _parser():
    parser = _OneLineParser(
        prog="python -m velqo_schema", description="check velqo car files against their schema"
    )
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_OneLineParser)
    command = commands.add_parser(
        "check",
        help="print every problem of a car, and every rule of a class it breaks",
        description="Exit status: 0 clean, 1 a problem or rule violation, 2 unusable input.",
    )
    command.add_argument("car", metavar="CAR_DIR", help="a car directory, or its car.toml")
    command.add_argument(
        "--rules",
        metavar="RULES.toml",
        help="a competition-class rules file, or the name of a shipped one: "
        + ", ".join(rules.shipped()),
    )
    return parser


def main(argv=None):
    arguments = _parser().parse_args(argv)
    try:
        problems = check(arguments.car, rules=arguments.rules)
    except UnusableInputError as error:
        print(f"velqo_schema: {error}", file=sys.stderr)
        return UNUSABLE
    except OSError as error:  # a path the system refuses outright (too long, a loop)
        print(
            f"velqo_schema: cannot read {arguments.car}: {error.strerror or error}", file=sys.stderr
        )
        return UNUSABLE
    for problem in problems:
        print(problem)
    if not problems:
        against = "the schema"
        if arguments.rules is not None:
            against += f" and the class {rules.load(arguments.rules).name!r}"
        print(f"{car_file(arguments.car)}: no problems; checked against {against}")
    return VIOLATION if problems else CLEAN
