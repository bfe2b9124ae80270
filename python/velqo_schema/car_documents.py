"""A car document (a parsed car.toml) and the VehicleParams it fills.

The car schema (`schemas/car.schema.json`) marks every key that fills a
VehicleParams field with `param`, the field's dotted name, and an enumeration's
texts with `members`. This module moves values between a document and a
VehicleParams by those marks, and finds what stops a document from becoming
one: the schema's problems, or else the reason VehicleParams.validate() gives.
"""

import functools

import _velqo

from . import problems as p
from . import schemas

# validate() messages that name no single field, and the key they concern.
_REASON_KEYS = {
    "pack voltages must be ordered": (
        ("battery",),
        ("pack_v_empty", "pack_nominal_v", "pack_v_full"),
    ),
}


def document_problems(document, file):
    """Every problem of a parsed car file: the schema's, or else the reason
    VehicleParams.validate() rejects the set, with the key it concerns."""
    problems = schemas.document_problems(document, "car", file)
    if problems:
        return problems
    params = params_from_document(document)
    reason = params.validate()
    if reason is None:
        return []
    key, message = _reason_key(reason, document)
    return [p.Problem(str(file), key, p.IMPOSSIBLE, message)]


def params_from_document(document):
    """The VehicleParams a car document free of schema problems describes."""
    params = _velqo.VehicleParams()
    for parts, node in _fields():
        value = _lookup(document, parts)
        *owners, name = node["param"].split(".")
        target = functools.reduce(getattr, owners, params)
        if "members" in node:
            enumeration = type(getattr(target, name))
            setattr(target, name, getattr(enumeration, node["members"][value]))
        else:
            setattr(target, name, float(value))
    return params


def document_from_params(params, source=None):
    """The car document of PARAMS, its tables in the schema's order. SOURCE, a text,
    says where the numbers came from."""
    document = {}
    for parts, node in _fields():
        value = functools.reduce(getattr, node["param"].split("."), params)
        if "members" in node:
            value = next(
                text
                for text, member in node["members"].items()
                if getattr(type(value), member) == value
            )
        table = document
        for part in parts[:-1]:
            table = table.setdefault(part, {})
        table[parts[-1]] = value
    if source is not None:
        document = {"provenance": document.pop("provenance"), "source": source, **document}
    return document


@functools.cache
def _fields():
    """(key parts, schema node) of every key that fills a VehicleParams field."""
    return [(parts, node) for parts, node in schemas.leaves("car") if "param" in node]


def _reason_key(reason, document):
    """The key a validate() message concerns, and the message to show with it."""
    for start, (parts, keys) in _REASON_KEYS.items():
        if reason.startswith(start):
            table = _lookup(document, parts)
            values = ", ".join(f"{key} = {table[key]!r}" for key in keys)
            return p.key_path(parts), f"{reason} ({values})"
    # Otherwise the message opens with the field's name. The schema holds every
    # rule on a single field, so only rules across fields should come this far.
    param = reason.split()[0]
    for parts, node in _fields():
        if node["param"] == param:
            return p.key_path(parts), reason
    return "", reason


def _lookup(document, parts):
    return functools.reduce(lambda table, key: table[key], parts, document)
