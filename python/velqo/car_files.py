"""Cars in files: a car directory holds `car.toml`, every VehicleParams field in it.

The layout of the file, the unit and range of every key and the field each key
fills are the car schema of velqo_schema (`schemas/car.schema.json`), and
velqo_schema.car_documents moves values between that document and a
VehicleParams; this module reads and writes the file. Numbers are written as
their shortest round-trip text, so saving and loading gives back the same
doubles bit for bit, -0.0 and subnormals included.
"""

import os
import pathlib

import tomli_w
from velqo_schema import checking, schemas
from velqo_schema import problems as p
from velqo_schema.car_documents import (
    document_from_params,
    document_problems,
    params_from_document,
)
from velqo_schema.files import TOMLDecodeError, parse_toml

_HEADER = """\
# A velqo car. SI units, angles in radians, ISO 8855 signs (x forward, y left, z up).
# The unit of each key is in brackets after it, [-] for a pure number. Any table may
# also hold source = "..." saying where its numbers came from.
# Check it with: python -m velqo_schema check DIR
"""
_COMMENT_COLUMN = 30  # comments start here, or two spaces after a longer line


class CarFileError(p.FileProblemsError):
    """A car file with problems. `problems` lists every one (velqo_schema.Problem)."""


def load_car(path):
    """The VehicleParams described by a car directory, or by its car.toml.

    Raises CarFileError listing every problem of the file, OSError if it cannot
    be read.
    """
    file = checking.car_file(path)
    try:
        document = parse_toml(file)
    except TOMLDecodeError as error:
        unreadable = p.Problem(str(file), "", p.UNREADABLE, f"not valid TOML: {error}")
        raise CarFileError(file, [unreadable]) from error
    problems = document_problems(document, file)
    if problems:
        raise CarFileError(file, problems)
    return params_from_document(document)


def save_car(params, path, source=None):
    """Writes PARAMS as a car: PATH/car.toml for a directory (made if missing), or PATH
    itself if it ends in .toml. SOURCE, a text, says where the numbers came from.

    Writes nothing and raises CarFileError if load_car() could not read the
    result back: a value that is not finite, out of its range, or a set that
    VehicleParams.validate() rejects. Returns the path of the file written.
    """
    if source is not None and not isinstance(source, str):
        raise TypeError(f"source must be a text or None, not {type(source).__name__}")
    path = pathlib.Path(path)
    file = path if path.suffix == ".toml" else path / checking.CAR_FILE_NAME
    document = document_from_params(params, source)
    problems = document_problems(document, file)
    if problems:
        raise CarFileError(file, problems, heading=f"{file}: not written")
    file.parent.mkdir(parents=True, exist_ok=True)
    # Written beside and renamed, so a reader never sees half a file.
    partial = file.with_name(file.name + ".partial")
    partial.write_text(_render(document), encoding="utf-8")
    os.replace(partial, file)
    return file


def _render(document):
    """The text of a car file: tables in the schema's order, each key with its unit."""
    lines = [_HEADER]
    _render_table(document, (), schemas.schema("car"), lines)
    return "\n".join(lines).rstrip("\n") + "\n"


def _render_table(table, parts, node, lines):
    properties = node["properties"]
    if parts:
        lines.append(f"[{p.key_path(parts)}]")
    for key, value in table.items():
        if isinstance(value, dict):
            continue
        text = tomli_w.dumps({key: value}).rstrip("\n")
        child = properties[key]
        if "param" in child:  # a source text needs no comment
            comment = child["description"]
            if "unit" in child:
                comment = f"[{child['unit']}] {comment}"
            text = f"{text.ljust(_COMMENT_COLUMN - 2)}  # {comment}"
        lines.append(text)
    lines.append("")
    for key, value in table.items():
        if isinstance(value, dict):
            _render_table(value, parts + (key,), properties[key], lines)
