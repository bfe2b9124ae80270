"""The JSON Schemas (draft 2020-12) of velqo's files, and the validator that applies them.

Each schema is a file `schemas/NAME.schema.json` beside this module. Beside the
standard keywords a leaf may carry `unit` (printed in messages and comments),
`finite` (rejects nan and inf, which TOML can hold and JSON cannot), `form` (what
a `pattern` asks for, in words) and the annotations its reader uses (for a car:
`param`, `members`; for a scenario: `config`, `members`, `manoeuvre`, `default`).
"""

import difflib
import functools
import json
import math
from importlib import resources

import jsonschema

from . import problems as p


@functools.cache
def schema(name):
    """The schema called NAME (e.g. "car"), as a dictionary. Do not modify it."""
    text = (
        resources.files(__package__)
        .joinpath("schemas", f"{name}.schema.json")
        .read_text(encoding="utf-8")
    )
    return json.loads(text)


def _finite(validator, wanted, instance, node):
    if not wanted or not validator.is_type(instance, "number"):
        return
    if isinstance(instance, float):
        finite = math.isfinite(instance)
    else:  # a TOML integer: finite only while it converts to a double
        try:
            float(instance)
            finite = True
        except OverflowError:
            finite = False
    if not finite:
        yield jsonschema.ValidationError(f"{p.show(instance)} is not finite")


def _is_integer(checker, instance):
    # TOML tells 5 from 5.0; a float where an integer belongs (a seed, a count)
    # is refused, as the field it fills would refuse it after the check.
    return isinstance(instance, int) and not isinstance(instance, bool)


_Validator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator,
    {"finite": _finite},
    type_checker=jsonschema.Draft202012Validator.TYPE_CHECKER.redefine("integer", _is_integer),
)


@functools.cache
def validator(name):
    """A validator for the schema NAME that also knows the `finite` keyword."""
    return _Validator(schema(name))


def with_defaults(document, node):
    """A copy of DOCUMENT with every missing key that has a default in NODE, its schema
    node (a missing table of defaults, such as an agent's initial state, filled in too)."""
    if isinstance(document, list):
        return [with_defaults(entry, node.get("items", {})) for entry in document]
    if not isinstance(document, dict):
        return document
    filled = {}
    for key, child in node.get("properties", {}).items():
        if key in document:
            filled[key] = with_defaults(document[key], child)
        elif "default" in child:
            filled[key] = child["default"]
        elif child.get("type") == "object" and "manoeuvre" not in child:
            filled[key] = with_defaults({}, child)  # a table of defaults, e.g. initial
    return filled


def document_problems(document, name, file):
    """Every way the parsed DOCUMENT departs from the schema NAME, as problems of FILE.

    Sorted in the order the schema lists its keys; unknown keys last, by name.
    """
    found = {}  # (key parts, kind) -> Problem: one problem per key and kind
    for error in validator(name).iter_errors(document):
        for parts, kind, message in _describe(error):
            problem = p.Problem(str(file), p.key_path(parts), kind, message)
            found.setdefault((tuple(parts), kind), problem)
    # A non-finite number, or a value of the wrong type, also fails its range or its list
    # of values; that adds nothing.
    outside = {parts for parts, kind in found if kind in (p.NOT_FINITE, p.WRONG_TYPE)}
    kept = [
        (parts, problem)
        for (parts, kind), problem in found.items()
        if not (kind == p.OUT_OF_RANGE and parts in outside)
    ]
    order = functools.partial(_schema_order, schema(name))
    return [problem for parts, problem in sorted(kept, key=lambda item: order(item[0]))]


def _describe(error):
    """(key parts, kind, message) for each problem one validation error stands for."""
    parts = list(error.absolute_path)
    node, instance, keyword = error.schema, error.instance, error.validator
    if keyword == "required":
        properties = node.get("properties", {})
        for key in node["required"]:
            if key not in instance:
                wanted = p.expected(properties.get(key, {}))
                yield parts + [key], p.MISSING_KEY, f"missing; expected {wanted}"
    elif keyword == "additionalProperties":
        known = list(node.get("properties", {}))
        for key in instance:
            if key not in known:
                yield parts + [key], p.UNKNOWN_KEY, _unknown_key_message(key, parts, known)
    elif keyword == "type":
        yield (
            parts,
            p.WRONG_TYPE,
            (
                f"wrong type: {p.type_word(instance)}"
                + ("" if isinstance(instance, (dict, list)) else f" ({p.show(instance)})")
                + f"; expected {p.expected(node)}"
            ),
        )
    elif keyword == "finite":
        yield parts, p.NOT_FINITE, f"{p.show(instance)} is not finite; expected {p.expected(node)}"
    elif keyword == "enum":
        known = "a known text" if isinstance(instance, str) else "one of the values allowed"
        yield (
            parts,
            p.OUT_OF_RANGE,
            (f"{p.show(instance)} is not {known}; expected {p.expected(node)}"),
        )
    elif keyword == "minItems":
        yield parts, p.MISSING_KEY, f"empty; expected at least {node['minItems']} entry"
    elif keyword == "pattern":
        yield parts, p.OUT_OF_RANGE, f"{p.show(instance)} is not {node.get('form', 'allowed')}"
    elif keyword in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
        yield (
            parts,
            p.OUT_OF_RANGE,
            (f"{p.show(instance)} is out of range; expected {p.expected(node)}"),
        )
    else:  # a keyword the schemas do not use today: the library's own words
        yield parts, keyword, error.message


def _unknown_key_message(key, parts, known):
    where = p.key_path(parts) or "the top level"
    close = difflib.get_close_matches(str(key), known, n=1)
    if close:
        return f"unknown key; did you mean {close[0]!r}? {where} holds: {', '.join(known)}"
    return f"unknown key; {where} holds: {', '.join(known)}"


def _schema_order(node, parts):
    order = []
    for part in parts:
        if isinstance(part, int):  # an entry of an array, in its place
            order.append((part, ""))
            node = node.get("items", {}) if isinstance(node, dict) else {}
            continue
        properties = node.get("properties", {}) if isinstance(node, dict) else {}
        if part in properties:
            order.append((list(properties).index(part), ""))
            node = properties[part]
        else:
            order.append((len(properties), str(part)))
            node = {}
    return order


def leaves(name):
    """(key parts, node) of every leaf of the schema NAME, in the order the schema lists them."""
    return list(_leaves(schema(name), ()))


def _leaves(node, parts):
    for key, child in node.get("properties", {}).items():
        if child.get("type") == "object":
            yield from _leaves(child, parts + (key,))
        else:
            yield parts + (key,), child
