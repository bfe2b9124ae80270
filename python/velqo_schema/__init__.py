"""Schemas and competition-class rules for velqo's files.

    velqo_schema.check("cars/default_1_10", rules="example_1_10")  -> list of Problem
    python -m velqo_schema check CAR_DIR [--rules RULES.toml]

The schemas are JSON Schema (draft 2020-12) files in `schemas/`, applied with the
jsonschema library; competition classes are TOML files in `rules/`.
"""

from .checking import CAR_FILE_NAME, car_file, check
from .files import UnusableInputError
from .problems import Problem
from .schemas import document_problems, schema

__all__ = [
    "CAR_FILE_NAME",
    "Problem",
    "UnusableInputError",
    "car_file",
    "check",
    "document_problems",
    "schema",
]
