"""ParamArray: per-car parameters for step_many and linearize_many. Each row
ends bit-identical to a model created with that row's parameters; bad arrays
are refused when they are made, naming the field and the row, and a call
with an array of the wrong length changes nothing."""

import math

import numpy as np
import pytest
import velqo

CONFIGURATIONS = [
    (velqo.Tier.L0_Kinematic, velqo.Tyres.Linear),
    (velqo.Tier.L1_Bicycle, velqo.Tyres.Linear),
    (velqo.Tier.L1_Bicycle, velqo.Tyres.MfLite),
    (velqo.Tier.L2_DoubleTrack, velqo.Tyres.MfLite),
]
CARS = 7


def columns():
    k = np.arange(CARS, dtype=np.float64)
    return {"mass": 3.0 + 0.15 * k, "mu_y0": 0.8 + 0.06 * k, "tyre_rear.k_mu": 0.1 + 0.01 * k}


def cars():
    return velqo.ParamArray(velqo.VehicleParams(), **columns())


def model_of(tier, tyres, maths, params=None, revision=velqo.Revision.R1):
    return velqo.VehicleModel.create(
        tier, params or velqo.VehicleParams(), velqo.Integrator.RK4, maths, revision, tyres
    )


def driving_rows(model):
    k = np.arange(CARS, dtype=np.float64)
    states = model.initial_states(k, -k, 0.3 * k - 1.0, 2.0 + 0.5 * k)
    inputs = np.column_stack([0.3 - 0.1 * k, 4.0 - 1.2 * k])
    return np.ascontiguousarray(states), np.ascontiguousarray(inputs)


def test_both_forms_give_the_same_rows():
    base = velqo.VehicleParams()
    listed = []
    for i in range(CARS):
        car = base.__copy__()
        car.mass = columns()["mass"][i]
        car.tyre_front.mu_y0 = car.tyre_rear.mu_y0 = columns()["mu_y0"][i]
        car.tyre_rear.k_mu = columns()["tyre_rear.k_mu"][i]
        listed.append(car)
    from_list, from_columns = velqo.ParamArray(listed), cars()
    assert len(from_list) == len(from_columns) == CARS
    assert repr(from_columns) == "ParamArray(7 cars)"
    for i in range(CARS):
        assert velqo.params_digest(from_list[i]) == velqo.params_digest(from_columns[i])
    assert from_columns[-1].mass == columns()["mass"][-1]
    assert from_columns[2].tyre_front.k_mu == base.tyre_front.k_mu


@pytest.mark.parametrize("tier, tyres", CONFIGURATIONS)
@pytest.mark.parametrize("maths", [velqo.Maths.CLibrary, velqo.Maths.Portable])
@pytest.mark.parametrize("revision", [velqo.Revision.R1, velqo.Revision.R2])
def test_rows_step_as_their_own_models(tier, tyres, maths, revision):
    array = cars()
    model = model_of(tier, tyres, maths, revision=revision)
    states, inputs = driving_rows(model)
    expected = states.copy()
    expected_diagnostics = np.empty((CARS, len(velqo.DIAGNOSTIC_FIELDS)))
    for i in range(CARS):
        own = model_of(tier, tyres, maths, array[i], revision)
        own.step_many(
            expected[i : i + 1],
            inputs[i : i + 1],
            0.02,
            expected_diagnostics[i : i + 1],
            substeps=3,
        )
    diagnostics = np.empty_like(expected_diagnostics)
    threaded = states.copy()
    model.step_many(states, inputs, 0.02, diagnostics, substeps=3, params=array)
    model.step_many(threaded, inputs, 0.02, None, 2, 3, params=array)
    assert states.tobytes() == expected.tobytes() == threaded.tobytes()
    assert np.array_equal(diagnostics, expected_diagnostics, equal_nan=True)


@pytest.mark.parametrize("tier, tyres", CONFIGURATIONS)
def test_rows_linearize_as_their_own_models(tier, tyres):
    array = cars()
    model = model_of(tier, tyres, velqo.Maths.Portable)
    states, inputs = driving_rows(model)
    got = model.linearize_many(states, inputs, 0.01, kinks=True, params=array)
    for i in range(CARS):
        own = model_of(tier, tyres, velqo.Maths.Portable, array[i])
        a, b, kinks = own.linearize_many(states[i : i + 1], inputs[i : i + 1], 0.01, kinks=True)
        assert got[0][i].tobytes() == a[0].tobytes()
        assert got[1][i].tobytes() == b[0].tobytes()
        assert got[2][i] == kinks[0]


@pytest.mark.parametrize(
    "make, error, text",
    [
        (
            lambda: velqo.ParamArray(velqo.VehicleParams(), masss=[3.0]),
            ValueError,
            "unknown field 'masss'",
        ),
        (
            lambda: velqo.ParamArray(velqo.VehicleParams(), mass=[3.0, math.nan]),
            ValueError,
            "mass row 1 is nan, not a finite number",
        ),
        (
            lambda: velqo.ParamArray(velqo.VehicleParams(), mass=[3.0, 3.5, -1.0]),
            ValueError,
            "row 2 (mass=-1.0): mass must be positive [kg]",
        ),
        (
            lambda: velqo.ParamArray(velqo.VehicleParams(), mass=[3.0], izz=[0.1, 0.2]),
            ValueError,
            "izz has 2 values but mass has 1",
        ),
        (
            lambda: velqo.ParamArray(velqo.VehicleParams(), layout=[0.0]),
            ValueError,
            "unknown field 'layout'",
        ),
        (lambda: velqo.ParamArray(velqo.VehicleParams()), ValueError, "at least one column"),
        (
            lambda: velqo.ParamArray([velqo.VehicleParams(), 3.5]),
            TypeError,
            "item 1 is not a VehicleParams but float",
        ),
        (lambda: velqo.ParamArray([]), ValueError, "at least one row"),
        (lambda: velqo.ParamArray("mass"), TypeError, "cars must be a list of VehicleParams"),
    ],
)
def test_bad_arrays_are_refused_when_made(make, error, text):
    with pytest.raises(error) as raised:
        make()
    assert text in str(raised.value)


@pytest.mark.parametrize("call", ["step_many", "linearize_many"])
def test_a_call_with_the_wrong_length_changes_nothing(call):
    model = model_of(velqo.Tier.L1_Bicycle, velqo.Tyres.Linear, velqo.Maths.Portable)
    states, inputs = driving_rows(model)
    before = states.copy()
    short = velqo.ParamArray([velqo.VehicleParams()] * (CARS - 1))
    with pytest.raises(ValueError, match="params has 6 rows but states has 7"):
        getattr(model, call)(states, inputs, 0.01, params=short)
    with pytest.raises(TypeError, match="params must be a ParamArray, not dict"):
        getattr(model, call)(states, inputs, 0.01, params={"mass": 3.0})
    assert states.tobytes() == before.tobytes()
