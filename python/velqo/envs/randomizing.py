"""Randomised cars: `randomize={"mu_y0": (0.8, 1.2), "mass": (3.0, 4.0)}`.

Each start of a car's episode draws each named parameter uniformly in its range
(natively, from a stream derived from the car's start stream, which the start
draws do not read: a randomised car starts where the same car unrandomised
would), and the car steps with a model made with the drawn parameters. A name is
a `velqo.ParamArray` column: a VehicleParams field (`mass`, `izz`), a tyre
coefficient of one axle (`tyre_front.mu_y0`) or a tyre coefficient alone
(`mu_y0`, one value for both axles). Each range lies within the bounds the car
schema gives the field.

Refused (ValueError naming randomize, nothing changed): an unknown name (with the
nearest known one), a name given twice (also `mu_y0` beside `tyre_front.mu_y0`), a
range that is not a pair of finite numbers with low <= high, leaves the schema's
bounds or has an end that alone makes a car the parameters' validation refuses, and
the fields the environment reads once for all cars: v_max, steer_max,
accel_max and decel_max, which bound the actions, the speed loop, the start speed
and the observations. mass and izz are per car in contact too.
"""

import difflib
import math

import _velqo

from velqo.identify.parameters import fittable_names, free_parameters

# Read once for the action, observation and start-speed bounds and the speed loop.
FIXED_FIELDS = ("v_max", "steer_max", "accel_max", "decel_max")


def _unknown(name):
    near = difflib.get_close_matches(str(name), fittable_names(), n=1)
    hint = f"; did you mean '{near[0]}'?" if near else ""
    return ValueError(f"randomize: unknown field {name!r}{hint}")


def _checked_range(name, bounds, lower, upper):
    try:
        low, high = (float(value) for value in bounds)
    except (TypeError, ValueError):
        raise ValueError(
            f"randomize: {name!r} takes a pair (low, high) of numbers, got {bounds!r}"
        ) from None
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"randomize: {name!r} bounds must be finite, got {bounds!r}")
    if low > high:
        raise ValueError(f"randomize: {name!r} has low {low!r} above high {high!r}")
    if low < lower or high > upper:
        raise ValueError(
            f"randomize: {name!r} range ({low!r}, {high!r}) leaves the car schema's "
            f"bounds [{lower!r}, {upper!r}]"
        )
    return low, high


def _refuse_ends_the_car_refuses(params, name, low, high):
    """A range whose low or high end alone makes a car the parameters' validation
    refuses (pack_v_empty above pack_v_full) is refused; a mix of fields that the
    validation refuses inside the ranges is drawn again at the start."""
    for value in (low, high):
        try:
            _velqo.ParamArray(params, **{name: [value]})
        except ValueError as refusal:
            reason = str(refusal).split(": ", 2)[-1]
            raise ValueError(
                f"randomize: {name!r} at {value!r} makes a car the parameters refuse: {reason}"
            ) from None


def checked_randomize(randomize, params):
    """The engine's fields [(name, low, high)] of a randomize dict (None: []) for the
    env's car params."""
    if randomize is None:
        return []
    if not isinstance(randomize, dict):
        raise ValueError(
            f"randomize must be a dict of field: (low, high), got {type(randomize).__name__}"
        )
    fields, claimed = [], set()
    for name, bounds in randomize.items():
        if name in FIXED_FIELDS:
            raise ValueError(
                f"randomize: {name!r} bounds the actions, observations and speed loop of "
                f"every car alike and cannot be randomised (nor can {', '.join(FIXED_FIELDS)})"
            )
        try:
            (parameter,) = free_parameters([name])
        except (ValueError, TypeError):
            raise _unknown(name) from None
        if claimed & set(parameter.fields):
            raise ValueError(f"randomize: {name!r} sets a field named before")
        claimed |= set(parameter.fields)
        low, high = _checked_range(name, bounds, parameter.lower, parameter.upper)
        _refuse_ends_the_car_refuses(params, name, low, high)
        fields.append((name, low, high))
    return fields
