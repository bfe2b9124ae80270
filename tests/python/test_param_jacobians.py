"""linearize_many(params=[names]): the Jacobians with respect to named parameters."""

import numpy as np
import pytest
import velqo
from test_linearize import REVISIONS, smooth_rows

DT = 0.01
NAMES = ["c_alpha_f", "izz", "mass", "tyre_front.mu_y0", "lr"]


def model_of(params, revision, tyres, tier=velqo.Tier.L1_Bicycle):
    return velqo.VehicleModel.create(
        tier, params, velqo.Integrator.RK4, velqo.Maths.Portable, revision, tyres
    )


def nudged(params, name, h):
    params = params.__copy__()
    if "." in name:
        axle, coefficient = name.split(".")
        tyre = getattr(params, axle)
        setattr(tyre, coefficient, getattr(tyre, coefficient) + h)
        setattr(params, axle, tyre)
    else:
        setattr(params, name, getattr(params, name) + h)
    return params


def value_of(params, name):
    if "." in name:
        axle, coefficient = name.split(".")
        return getattr(getattr(params, axle), coefficient)
    return getattr(params, name)


@pytest.mark.parametrize("revision", REVISIONS)
@pytest.mark.parametrize("tyres", [velqo.Tyres.Linear, velqo.Tyres.MfLite])
def test_state_and_output_jacobians_match_central_differences(revision, tyres):
    params = velqo.VehicleParams()
    model = model_of(params, revision, tyres)
    states, inputs = smooth_rows(model, 16, 4)
    a, b, c, d, p, q = model.linearize_many(states, inputs, DT, outputs=["ay"], params=NAMES)
    plain = model.linearize_many(states, inputs, DT, outputs=["ay"])
    for mine, theirs in zip((a, b, c, d), plain):
        np.testing.assert_array_equal(mine, theirs)
    assert p.shape == (16, 6, len(NAMES)) and q.shape == (16, 1, len(NAMES))
    columns = list(model.state_columns)
    for j, name in enumerate(NAMES):
        h = 1e-6 * max(1.0, abs(value_of(params, name)))
        ends, accelerations = [], []
        for sign in (1.0, -1.0):
            s = states.copy()
            diagnostics = np.empty((len(s), len(velqo.DIAGNOSTIC_FIELDS)))
            model_of(nudged(params, name, sign * h), revision, tyres).step_many(
                s, inputs, DT, diagnostics
            )
            ends.append(s[:, columns])
            accelerations.append(diagnostics[:, list(velqo.DIAGNOSTIC_FIELDS).index("ay")])
        expected = (ends[0] - ends[1]) / (2 * h)
        np.testing.assert_allclose(p[:, :, j], expected, rtol=1e-6, atol=1e-6, err_msg=name)
        expected = (accelerations[0] - accelerations[1]) / (2 * h)
        np.testing.assert_allclose(q[:, 0, j], expected, rtol=1e-6, atol=1e-6, err_msg=name)


# Names every call with params= refuses, and the start of what it says.
BAD_NAMES = [
    (["c_alpha_f", "nope"], "params holds 'nope'"),
    (["izz", "izz"], "params names 'izz' twice"),
    (["layout"], "params holds 'layout'"),
    (["tyre_front"], "params holds 'tyre_front'"),
    ("izz", "params must be a list"),
    ([3], "params must be names"),
]


@pytest.mark.parametrize("names, message", BAD_NAMES)
def test_bad_names_raise_naming_params(names, message):
    model = model_of(velqo.VehicleParams(), velqo.Revision.R1, velqo.Tyres.Linear)
    states, inputs = smooth_rows(model, 2, 0)
    with pytest.raises(ValueError, match=message):
        model.linearize_many(states, inputs, DT, params=names)


def test_threads_rows_and_kinks_as_without_params():
    model = model_of(velqo.VehicleParams(), velqo.Revision.R2, velqo.Tyres.Linear)
    states, inputs = smooth_rows(model, 600, 2)
    states[5, 0] = np.nan
    one = model.linearize_many(states, inputs, DT, params=NAMES, kinks=True)
    four = model.linearize_many(states, inputs, DT, threads=4, params=NAMES, kinks=True)
    for x, y in zip(one, four):
        np.testing.assert_array_equal(x, y)
    assert np.isnan(one[2][5]).all() and np.isfinite(one[2][6]).all()
    assert one[3].dtype == bool and one[3].shape == (600,)
    assert model.linearize_many(states, inputs, DT, params=[])[2].shape == (600, 6, 0)


@pytest.mark.parametrize("revision", REVISIONS)
def test_l2_wheel_speeds_output_matches_central_differences(revision):
    params = velqo.VehicleParams()
    model = model_of(params, revision, velqo.Tyres.MfLite, velqo.Tier.L2_DoubleTrack)
    states, inputs = smooth_rows(model, 8, 5)
    model.step_many(states, inputs, DT)  # wheel speeds that agree with the columns
    names = ["c_kappa", "wheel_radius", "mass"]
    _, _, c, _, p, q = model.linearize_many(
        states, inputs, DT, outputs=["wheel_speeds"], params=names
    )
    assert c.shape == (8, 4, 13) and p.shape == (8, 13, 3) and q.shape == (8, 4, 3)
    omega = [velqo.STATE_FIELDS.index(f"omega_w[{i}]") for i in range(4)]
    for j, name in enumerate(names):
        h = 1e-6 * max(1.0, abs(value_of(params, name)))
        ends = []
        for sign in (1.0, -1.0):
            s = states.copy()
            nudged_model = model_of(
                nudged(params, name, sign * h), revision, velqo.Tyres.MfLite, model.tier
            )
            nudged_model.step_many(s, inputs, DT)
            ends.append(s[:, omega])
        expected = (ends[0] - ends[1]) / (2 * h)
        np.testing.assert_allclose(q[:, :, j], expected, rtol=1e-5, atol=1e-5, err_msg=name)
