"""The continuous-time model: VehicleModel.derivative and linearize_continuous."""

import math

import numpy as np
import pytest
import velqo
from test_linearize import MATHS, REVISIONS, TIERS, make, smooth_rows


def settled_rows(model, count, seed):
    """Smooth rows after one step under their own commands: what a step writes and does not
    integrate (L0's lateral speed, L2's wheel speeds) then agrees with the columns."""
    states, inputs = smooth_rows(model, count, seed)
    model.step_many(states, inputs, 0.01)
    return states, inputs


def central_jacobians(model, states, inputs, h, evaluate):
    """Central differences of evaluate(states, inputs) -> (N, m) over every column and command,
    step h max(1, |x|): (N, m, n) and (N, m, 2)."""
    columns = list(model.state_columns)
    n = len(columns)
    slopes = []
    for k in range(n + 2):
        ends = []
        for sign in (1.0, -1.0):
            s, u = states.copy(), inputs.copy()
            target = s[:, columns[k]] if k < n else u[:, k - n]
            step = h * np.maximum(1.0, np.abs(target))
            target += sign * step
            ends.append(evaluate(s, u))
        slopes.append((ends[0] - ends[1]) / (2.0 * step[:, None]))
    jacobian = np.stack(slopes, axis=2)
    return jacobian[:, :, :n], jacobian[:, :, n:]


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize("maths", MATHS)
@pytest.mark.parametrize("revision", REVISIONS)
def test_derivative_is_the_rate_of_a_short_step(tier, maths, revision):
    model = make(tier, velqo.Integrator.RK4, maths, revision)
    states, inputs = settled_rows(model, 32, seed=5)
    rates = model.derivative(states, inputs)
    h = 1e-8
    stepped = states.copy()
    model.step_many(stepped, inputs, h)
    columns = list(model.state_columns)
    change = (stepped[:, columns] - states[:, columns]) / h
    assert rates.shape == (32, model.state_dimension)
    np.testing.assert_allclose(rates, change, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize("maths", MATHS)
@pytest.mark.parametrize("revision", REVISIONS)
@pytest.mark.parametrize("low_speed", [False, True])
def test_continuous_jacobians_agree_with_central_differences(tier, maths, revision, low_speed):
    model = make(tier, velqo.Integrator.RK4, maths, revision)
    states, inputs = settled_rows(model, 32, seed=9)
    if low_speed:  # R2's blend of its low-speed model, R1's speed floor
        states[:, velqo.STATE_FIELDS.index("vel_body.x")] *= 0.02
    a, b = model.linearize_continuous(states, inputs)
    exact = np.concatenate([a, b], axis=2)
    errors = np.min(
        [
            np.abs(
                np.concatenate(
                    central_jacobians(model, states, inputs, h, model.derivative), axis=2
                )
                - exact
            )
            for h in (1e-4, 1e-5, 1e-6, 1e-7)
        ],
        axis=0,
    )
    assert np.all(errors <= 1e-7 * np.maximum(1.0, np.abs(exact)))


def test_rows_threads_and_rates_agree_bit_for_bit():
    model = make(velqo.Tier.L2_DoubleTrack, maths=velqo.Maths.Portable)
    states, inputs = smooth_rows(model, 300, seed=2)
    rates = model.derivative(states, inputs)
    a, b = model.linearize_continuous(states, inputs)
    a4, b4 = model.linearize_continuous(states, inputs, threads=4)
    assert model.derivative(states, inputs, threads=4).tobytes() == rates.tobytes()
    assert a4.tobytes() == a.tobytes() and b4.tobytes() == b.tobytes()
    assert a.shape == (300, 13, 13) and b.shape == (300, 13, 2)


def test_positions_are_no_input_of_the_rates():
    model = make(velqo.Tier.L1_Bicycle)
    states, inputs = smooth_rows(model, 8, seed=4)
    a, _ = model.linearize_continuous(states, inputs)
    columns = list(model.state_names)
    assert not a[:, :, [columns.index("pos.x"), columns.index("pos.y")]].any()


def test_non_finite_rows_give_nan_rows_only():
    model = make(velqo.Tier.L0_Kinematic)
    states, inputs = smooth_rows(model, 3, seed=1)
    states[1, velqo.STATE_FIELDS.index("yaw")] = math.nan
    rates = model.derivative(states, inputs)
    a, b = model.linearize_continuous(states, inputs)
    assert np.isnan(rates[1]).all() and np.isnan(a[1]).all() and np.isnan(b[1]).all()
    assert np.isfinite(rates[[0, 2]]).all() and np.isfinite(a[[0, 2]]).all()


@pytest.mark.parametrize("function", ["derivative", "linearize_continuous"])
@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"states": np.zeros((3, 27))}, r"states must be .* shape \(N, 28\)"),
        ({"inputs": np.zeros((2, 2))}, r"inputs must be .* shape \(3, 2\)"),
        ({"threads": -1}, "threads must be an integer between 0 and 1024"),
    ],
)
def test_bad_arguments_are_refused_by_name(function, change, message):
    model = make(velqo.Tier.L1_Bicycle)
    args = {"states": np.zeros((3, 28)), "inputs": np.zeros((3, 2))} | change
    with pytest.raises(ValueError, match=rf"{function}\(\): .*{message}"):
        getattr(model, function)(**args)


DIAGNOSTIC = {name: i for i, name in enumerate(velqo.DIAGNOSTIC_FIELDS)}


def output_values(model, ends, diagnostics):
    """Every output of the tier from the end states and diagnostics of step_many, stacked as C's
    rows are for the outputs in this order."""
    l1 = model.tier == velqo.Tier.L1_Bicycle
    column = velqo.STATE_FIELDS.index
    wheels = ["[0]", "[1]", "[2]", "[3]"]
    axles = ["_front", "_rear"] if l1 else wheels

    def fields(prefix):
        return [diagnostics[:, DIAGNOSTIC[prefix + axle]] for axle in axles]

    values = {
        "ax": [diagnostics[:, DIAGNOSTIC["ax"]]],
        "ay": [diagnostics[:, DIAGNOSTIC["ay"]]],
        "beta": [np.arctan2(ends[:, column("vel_body.y")], ends[:, column("vel_body.x")])],
        "slip_angles": fields("alpha"),
        "lateral_forces": fields("fy"),
    }
    if l1:  # linear tyres: an axle's force is clipped at mu_clip times its load
        mu_clip = model.params.mu_clip
        values["friction_use"] = [
            np.abs(fy) / (mu_clip * diagnostics[:, DIAGNOSTIC["fz" + axle]])
            for fy, axle in zip(fields("fy"), axles, strict=True)
        ]
    return np.stack([row for rows in values.values() for row in rows], axis=1)


def stepped_outputs(model, states, inputs):
    """Every output after one step_many of states under inputs."""
    diagnostics = np.zeros((len(states), len(velqo.DIAGNOSTIC_FIELDS)))
    model.step_many(states, inputs, 0.01, diagnostics)
    return output_values(model, states, diagnostics)


@pytest.mark.parametrize("tier", [velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack])
@pytest.mark.parametrize("maths", MATHS)
@pytest.mark.parametrize("revision", REVISIONS)
def test_output_jacobians_agree_with_central_differences(tier, maths, revision):
    model = make(tier, velqo.Integrator.RK4, maths, revision)
    states, inputs = smooth_rows(model, 32, seed=11)
    names = ["ax", "ay", "beta", "slip_angles", "lateral_forces"]
    names += ["friction_use"] if tier == velqo.Tier.L1_Bicycle else []
    a, b, c, d = model.linearize_many(states, inputs, 0.01, outputs=names)
    plain_a, plain_b = model.linearize_many(states, inputs, 0.01)
    assert a.tobytes() == plain_a.tobytes() and b.tobytes() == plain_b.tobytes()
    exact = np.concatenate([c, d], axis=2)
    errors = np.min(
        [
            np.abs(
                np.concatenate(
                    central_jacobians(
                        model, states, inputs, h, lambda s, u: stepped_outputs(model, s, u)
                    ),
                    axis=2,
                )
                - exact
            )
            for h in (1e-4, 1e-5, 1e-6, 1e-7)
        ],
        axis=0,
    )
    assert np.all(errors <= 1e-7 * np.maximum(1.0, np.abs(exact)))


def test_outputs_come_in_the_order_asked():
    model = make(velqo.Tier.L1_Bicycle)
    states, inputs = smooth_rows(model, 4, seed=6)
    _, _, c, d = model.linearize_many(states, inputs, 0.01, outputs=["slip_angles", "ay"])
    _, _, c_ay, _ = model.linearize_many(states, inputs, 0.01, outputs=["ay"])
    assert c.shape == (4, 3, 6) and d.shape == (4, 3, 2)
    assert c[:, 2].tobytes() == c_ay[:, 0].tobytes()


@pytest.mark.parametrize(
    ("tier", "outputs", "message"),
    [
        (velqo.Tier.L1_Bicycle, ["ax", "yaw_moment"], r"unknown name 'yaw_moment'; the outputs"),
        (velqo.Tier.L1_Bicycle, ["ay", "ay"], "names 'ay' twice"),
        (velqo.Tier.L1_Bicycle, "ay", "must be a list of output names"),
        (velqo.Tier.L1_Bicycle, [1], "must be names"),
        (velqo.Tier.L2_DoubleTrack, ["friction_use"], "which this tier does not have"),
        (velqo.Tier.L0_Kinematic, ["ax"], "which this tier does not have"),
    ],
)
def test_bad_outputs_are_refused_by_name(tier, outputs, message):
    model = make(tier)
    with pytest.raises(ValueError, match=r"linearize_many\(\): outputs .*" + message):
        model.linearize_many(np.zeros((2, 28)), np.zeros((2, 2)), 0.01, outputs=outputs)


def test_kinks_are_false_at_smooth_states():
    for tier in TIERS:
        model = make(tier)
        states, inputs = smooth_rows(model, 16, seed=8)
        *_, kinks = model.linearize_many(states, inputs, 0.01, kinks=True)
        assert kinks.dtype == np.bool_ and kinks.shape == (16,) and not kinks.any()


def test_r1_standstill_is_flagged_where_the_step_jumps():
    column = velqo.STATE_FIELDS.index
    model = make(velqo.Tier.L1_Bicycle)
    states = model.initial_states(0.0, 0.0, 0.0, np.array([0.0, 0.0]))
    states[1, column("vel_body.x")] = -1e-9
    inputs = np.array([[0.1, 0.0], [0.1, 0.0]])
    stepped = states.copy()
    model.step_many(stepped, inputs, 0.01)
    # A nudge of 1e-9 m/s across 0 moves the next yaw rate by a tenth of a radian per second.
    assert abs(stepped[1, column("rates.z")] - stepped[0, column("rates.z")]) > 0.05
    *_, kinks = model.linearize_many(states, inputs, 0.01, kinks=True)
    assert kinks.all()
    r2 = make(velqo.Tier.L1_Bicycle, revision=velqo.Revision.R2)
    assert not r2.linearize_many(states, inputs, 0.01, kinks=True)[-1].any()


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize(
    "change",
    ["steer at its bound", "accel at its bound", "decel at its bound", "at the speed limit"],
)
def test_a_bound_met_exactly_is_flagged(tier, change):
    model = make(tier)
    p = model.params
    states, inputs = smooth_rows(model, 2, seed=12)
    if change == "steer at its bound":
        inputs[0, 0] = -p.steer_max
    elif change == "accel at its bound":
        inputs[0, 1] = p.accel_max
    elif change == "decel at its bound":
        inputs[0, 1] = -p.decel_max
    else:
        states[0, velqo.STATE_FIELDS.index("vel_body.x")] = p.v_max
        states[0, velqo.STATE_FIELDS.index("vel_body.y")] = 0.0
    kinks = model.linearize_many(states, inputs, 0.01, kinks=True)[-1]
    assert kinks.tolist() == [True, False]


@pytest.mark.parametrize(("field", "value"), [("soc", 1.0), ("soc", 0.0), ("steer", -0.6)])
def test_l2_bounds_of_the_state_met_exactly_are_flagged(field, value):
    model = make(velqo.Tier.L2_DoubleTrack)
    states, inputs = smooth_rows(model, 2, seed=13)
    states[0, velqo.STATE_FIELDS.index(field)] = (
        value if field == "soc" else -model.params.steer_max
    )
    kinks = model.linearize_many(states, inputs, 0.01, outputs=["ax"], kinks=True)[-1]
    assert kinks.tolist() == [True, False]
