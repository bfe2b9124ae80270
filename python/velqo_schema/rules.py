"""Competition-class rules: what a class allows of a car file, read from `rules/*.toml`.

A rules file mirrors the car file: `[limits.chassis] mass = { min = 1.5, max = 4.0 }`
bounds `chassis.mass` in its own unit, both ends included; `[allowed.drivetrain]
layout = [...]` lists the texts a class accepts. The format is the schema
`schemas/rules.schema.json`. Rules speak about the file, not about the physics:
whether a set could exist at all is `VehicleParams.validate()`'s question.
"""

import dataclasses
import math
import pathlib
from importlib import resources

from . import problems as p
from . import schemas
from .files import UnusableInputError, read_toml

# Quantities a class may bound that are not keys of the car file: the sum of keys, in order.
DERIVED = {
    ("chassis", "wheelbase"): (("chassis", "lf"), ("chassis", "lr")),
}


@dataclasses.dataclass(frozen=True)
class Rules:
    """A competition class: its name, and what it allows of a car file."""

    name: str
    example: bool
    file: str
    allowed: dict  # key parts -> allowed texts
    limits: dict  # key parts -> (min or None, max or None)


def shipped():
    """Names of the rules files shipped with the package (`rules/NAME.toml`), sorted."""
    folder = resources.files(__package__).joinpath("rules")
    return sorted(
        entry.name[: -len(".toml")] for entry in folder.iterdir() if entry.name.endswith(".toml")
    )


def resolve(name_or_path):
    """The rules file a command line means: a path, or the name of a shipped rules file."""
    text = str(name_or_path)
    if text in shipped() and not pathlib.Path(text).is_file():
        return resources.files(__package__).joinpath("rules", f"{text}.toml")
    return name_or_path


def load(name_or_path):
    """Reads and checks a rules file. Raises UnusableInputError if it cannot be used."""
    file = resolve(name_or_path)
    document = read_toml(file)
    trouble = schemas.document_problems(document, "rules", file)
    allowed = dict(_entries(document.get("allowed", {}), (), lambda value: isinstance(value, list)))
    limits = {
        parts: (value.get("min"), value.get("max"))
        for parts, value in _entries(document.get("limits", {}), (), _is_range)
    }
    if not trouble:
        trouble = _unknown_car_keys(file, allowed, limits)
    if trouble:
        more = f" (and {len(trouble) - 1} more)" if len(trouble) > 1 else ""
        raise UnusableInputError(f"unusable rules file {trouble[0]}{more}")
    return Rules(
        name=document["class"]["name"],
        example=document["class"]["example"],
        file=str(file),
        allowed=allowed,
        limits=limits,
    )


def violations(rules, document, file, unusable_keys=()):
    """Every rule of RULES that the car DOCUMENT (parsed car.toml) breaks, as problems of FILE.

    Keys listed in UNUSABLE_KEYS (key paths that already have a problem) break
    no rule: what the schema says about them is the news.
    """
    unusable = set(unusable_keys)

    def _value(parts):
        return None if p.key_path(parts) in unusable else _lookup(document, parts)

    found = []
    for parts, texts in rules.allowed.items():
        value = _value(parts)
        if isinstance(value, str) and value not in texts:
            found.append(
                p.Problem(
                    str(file),
                    p.key_path(parts),
                    p.RULE,
                    f"{p.show(value)} is not allowed in class {rules.name!r}; allowed: "
                    + ", ".join(p.show(text) for text in texts),
                )
            )
    units = {parts: node.get("unit", "-") for parts, node in schemas.leaves("car")}
    for parts, (low, high) in rules.limits.items():
        terms = DERIVED.get(parts, (parts,))
        values = [_value(term) for term in terms]
        if not all(_is_finite_number(value) for value in values):
            continue
        total = float(values[0])
        for value in values[1:]:
            total = total + float(value)
        unit = units[terms[0]]
        unit = "" if unit == "-" else f" {unit}"
        if parts in DERIVED:
            key, what = " + ".join(p.key_path(term) for term in terms), f"{parts[-1]} "
        else:
            key, what = p.key_path(parts), ""
        if low is not None and total < low:
            found.append(
                p.Problem(
                    str(file),
                    key,
                    p.RULE,
                    f"{what}{total!r}{unit} is below the minimum {low!r}{unit} "
                    f"of class {rules.name!r}",
                )
            )
        if high is not None and total > high:
            found.append(
                p.Problem(
                    str(file),
                    key,
                    p.RULE,
                    f"{what}{total!r}{unit} is above the maximum {high!r}{unit} "
                    f"of class {rules.name!r}",
                )
            )
    return found


def _is_range(value):
    return isinstance(value, dict) and ("min" in value or "max" in value)


def _entries(table, parts, is_entry):
    """(key parts, value) of every entry of a table that mirrors the car file."""
    if not isinstance(table, dict):
        return
    for key, value in table.items():
        if is_entry(value):
            yield parts + (key,), value
        elif isinstance(value, dict):
            yield from _entries(value, parts + (key,), is_entry)


def _unknown_car_keys(file, allowed, limits):
    leaves = dict(schemas.leaves("car"))
    trouble = []
    for parts, texts in allowed.items():
        node = leaves.get(parts)
        if node is None or "enum" not in node:
            trouble.append(
                p.Problem(
                    str(file),
                    p.key_path(("allowed",) + parts),
                    p.UNKNOWN_KEY,
                    "not a text key of a car file",
                )
            )
        else:
            for text in texts:
                if text not in node["enum"]:
                    trouble.append(
                        p.Problem(
                            str(file),
                            p.key_path(("allowed",) + parts),
                            p.OUT_OF_RANGE,
                            f"{p.show(text)} can never appear there; expected {p.expected(node)}",
                        )
                    )
    for parts in limits:
        node = leaves.get(parts)
        if parts not in DERIVED and (node is None or node.get("type") != "number"):
            trouble.append(
                p.Problem(
                    str(file),
                    p.key_path(("limits",) + parts),
                    p.UNKNOWN_KEY,
                    "not a number key of a car file, nor chassis.wheelbase",
                )
            )
        low, high = limits[parts]
        if _is_finite_number(low) and _is_finite_number(high) and low > high:
            trouble.append(
                p.Problem(
                    str(file),
                    p.key_path(("limits",) + parts),
                    p.IMPOSSIBLE,
                    f"min {p.show(low)} is above max {p.show(high)}; no car could pass",
                )
            )
    return trouble


def _lookup(document, parts):
    for part in parts:
        if not isinstance(document, dict) or part not in document:
            return None
        document = document[part]
    return document


def _is_finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(float(value))
    except OverflowError:
        return False
