"""Checking a car directory against the car schema and, if asked, a competition class."""

import pathlib

from . import rules as class_rules
from .car_documents import document_problems
from .files import read_toml

CAR_FILE_NAME = "car.toml"


def car_file(path):
    """The car file PATH means: PATH/car.toml for a directory, otherwise PATH itself."""
    path = pathlib.Path(path)
    return path / CAR_FILE_NAME if path.is_dir() else path


def check(path, rules=None):
    """Every problem of the car at PATH (a car directory or its car.toml), as a list.

    Lists what stops velqo.load_car() from reading it (schema problems, or the
    reason VehicleParams.validate() gives) and, when RULES (a rules file, or the
    name of a shipped one) is given, every rule of that class the car breaks.
    An empty list means the car is clean. Raises UnusableInputError when the car
    file or the rules file cannot be used at all.
    """
    loaded_rules = class_rules.load(rules) if rules is not None else None
    file = car_file(path)
    document = read_toml(file)
    found = document_problems(document, file)
    if loaded_rules is not None:
        found += class_rules.violations(
            loaded_rules, document, file, unusable_keys=[problem.key for problem in found]
        )
    return found
