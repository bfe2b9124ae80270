"""The free parameters of a fit: their names, values in a VehicleParams and bounds.

A name is a VehicleParams field (`c_alpha_f`, `izz`, `drag_coeff`), a tyre
coefficient of one axle (`tyre_front.mu_y0`), or a tyre coefficient alone
(`mu_y0`), which fits one value shared by both axles. The bounds are those the
car schema gives the field's key, so a fitted car is always a car file.
"""

import math
from dataclasses import dataclass

from velqo_schema import schemas

_TYRE_COEFFICIENTS = ("mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e")
_AXLES = ("tyre_front", "tyre_rear")


@dataclass(frozen=True)
class FreeParameter:
    name: str  # as the caller wrote it
    fields: tuple  # VehicleParams field paths it sets, e.g. ("tyre_front.mu_y0",)
    key: str  # the car file key, e.g. "tyres.front.mu_y0" (both axles: "tyres.*.mu_y0")
    unit: str
    lower: float  # the lowest value allowed
    upper: float  # the highest value allowed

    def get(self, params):
        return _get(params, self.fields[0])

    def set(self, params, value):
        for path in self.fields:
            _set(params, path, value)


def free_parameters(names):
    """FreeParameter records for NAMES; ValueError for an unknown or repeated name."""
    if isinstance(names, str):
        names = [name.strip() for name in names.split(",") if name.strip()]
    if not names:
        raise ValueError("no free parameter given; name at least one, e.g. c_alpha_f")
    found = []
    for name in names:
        fields = _fields_of(name)
        if any(set(fields) & set(other.fields) for other in found):
            raise ValueError(f"free parameter '{name}' is named twice")
        key, node = _schema_key(fields[0])
        if len(fields) > 1:
            key = key.replace(".front.", ".*.")
        lower, upper = _bounds(node)
        found.append(FreeParameter(name, fields, key, node.get("unit", "-"), lower, upper))
    return found


def fittable_names():
    """Every name free_parameters() accepts, in the car file's order."""
    names = [node["param"] for _parts, node in _numeric_leaves()]
    return names + list(_TYRE_COEFFICIENTS)


def _fields_of(name):
    if name in _TYRE_COEFFICIENTS:
        return tuple(f"{axle}.{name}" for axle in _AXLES)
    for _parts, node in _numeric_leaves():
        if node["param"] == name:
            return (name,)
    raise ValueError(f"unknown free parameter '{name}'; one of: {', '.join(fittable_names())}")


def _numeric_leaves():
    return [
        (parts, node)
        for parts, node in schemas.leaves("car")
        if "param" in node and "members" not in node
    ]


def _schema_key(path):
    for parts, node in _numeric_leaves():
        if node["param"] == path:
            return ".".join(parts), node
    raise ValueError(f"no car file key holds '{path}'")


def _bounds(node):
    """The closed interval of the schema's bounds; an open end moved in by one ulp."""
    lower, upper = -math.inf, math.inf
    if "minimum" in node:
        lower = float(node["minimum"])
    if "exclusiveMinimum" in node:
        lower = math.nextafter(float(node["exclusiveMinimum"]), math.inf)
    if "maximum" in node:
        upper = float(node["maximum"])
    if "exclusiveMaximum" in node:
        upper = math.nextafter(float(node["exclusiveMaximum"]), -math.inf)
    return lower, upper


def _get(params, path):
    target = params
    for part in path.split("."):
        target = getattr(target, part)
    return float(target)


def _set(params, path, value):
    *owners, name = path.split(".")
    target = params
    for part in owners:
        target = getattr(target, part)
    setattr(target, name, float(value))
