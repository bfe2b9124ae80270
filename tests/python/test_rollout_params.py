"""rollout_vjp(params=[names]): the cotangents of named parameters from the same backward
pass, against central differences of the rollout over the parameters; the names refused as
linearize_many refuses them; the same bits for every thread count."""

import numpy as np
import pytest
import velqo
from test_linearize import REVISIONS
from test_param_jacobians import BAD_NAMES, nudged, value_of
from test_rollout import DT, problem

# Names each tier's step reads, so that every cotangent is a real one. L0's lf and lr also
# reach vel_body.y, which is no column (held in A): they are checked against the Jacobians below.
NAMES = {
    velqo.Tier.L0_Kinematic: ["accel_max", "steer_max"],
    velqo.Tier.L1_Bicycle: ["c_alpha_f", "izz", "mass", "tyre_front.mu_y0"],
    velqo.Tier.L2_DoubleTrack: ["c_kappa", "mass", "tyre_rear.mu_y0", "h_cog"],
}


def model_of(tier, params, revision):
    return velqo.VehicleModel.create(
        tier, params, velqo.Integrator.RK4, velqo.Maths.Portable, revision
    )


@pytest.mark.parametrize("revision", REVISIONS)
@pytest.mark.parametrize("tier", list(NAMES))
def test_param_cotangents_match_central_differences(tier, revision):
    params = velqo.VehicleParams()
    model = model_of(tier, params, revision)
    states0, inputs = problem(model, 3, 15)
    columns = list(model.state_columns)
    weights = np.random.default_rng(4).normal(size=(3, 16, 28))

    def costs(m):  # one loss per car, the cars' own parameters being one set here
        return np.sum(weights[..., columns] * m.rollout(states0, inputs, DT)[..., columns], (1, 2))

    names = NAMES[tier]
    d_states0, d_inputs, d_params = model.rollout_vjp(states0, inputs, DT, weights, params=names)
    plain = model.rollout_vjp(states0, inputs, DT, weights)
    assert d_states0.tobytes() == plain[0].tobytes() and d_inputs.tobytes() == plain[1].tobytes()
    assert d_params.shape == (3, len(names)) and d_params.dtype == np.float64
    for j, name in enumerate(names):
        h = 1e-6 * max(1.0, abs(value_of(params, name)))
        up = costs(model_of(tier, nudged(params, name, h), revision))
        down = costs(model_of(tier, nudged(params, name, -h), revision))
        expected = (up - down) / (2 * h)
        scale = max(1.0, np.abs(expected).max())
        np.testing.assert_allclose(
            d_params[:, j], expected, rtol=1e-5, atol=1e-6 * scale, err_msg=name
        )


def test_l0_geometry_cotangents_are_the_adjoint_of_the_step_jacobians():
    model = model_of(velqo.Tier.L0_Kinematic, velqo.VehicleParams(), velqo.Revision.R1)
    states0, inputs = problem(model, 2, 40)  # more steps than the native pass takes at once
    columns = list(model.state_columns)
    cotangent = np.random.default_rng(6).normal(size=(2, 41, 28))
    names = ["lf", "lr"]
    d_params = model.rollout_vjp(states0, inputs, DT, cotangent, params=names)[2]
    rows = model.rollout(states0, inputs, DT)
    lam, expected = cotangent[:, -1, columns], np.zeros((2, 2))
    for t in reversed(range(40)):
        a, _, p = model.linearize_many(
            np.ascontiguousarray(rows[:, t]), np.ascontiguousarray(inputs[:, t]), DT, params=names
        )
        expected += np.einsum("cik,ci->ck", p, lam)
        lam = cotangent[:, t, columns] + np.einsum("cij,ci->cj", a, lam)
    np.testing.assert_allclose(d_params, expected, rtol=1e-12, atol=1e-12)
    assert np.abs(d_params).min() > 1e-3


def test_the_same_bits_for_every_thread_count_and_none_for_no_steps():
    model = model_of(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams(), velqo.Revision.R2)
    states0, inputs = problem(model, 300, 6)
    cotangent = np.random.default_rng(5).normal(size=(300, 7, 28))
    names = NAMES[velqo.Tier.L2_DoubleTrack]
    one = model.rollout_vjp(states0, inputs, DT, cotangent, params=names)
    two = model.rollout_vjp(states0, inputs, DT, cotangent, params=names, threads=2)
    for x, y in zip(one, two):
        assert x.tobytes() == y.tobytes()
    empty = model.rollout_vjp(states0, inputs[:, :0], DT, cotangent[:, :1], params=names)
    assert np.array_equal(empty[2], np.zeros((300, 4)))
    assert model.rollout_vjp(states0, inputs, DT, cotangent, params=[])[2].shape == (300, 0)


@pytest.mark.parametrize("names, message", BAD_NAMES)
def test_bad_names_raise_naming_params(names, message):
    model = model_of(velqo.Tier.L1_Bicycle, velqo.VehicleParams(), velqo.Revision.R1)
    states0, inputs = problem(model, 2, 3)
    with pytest.raises(ValueError, match=r"^rollout_vjp\(\): " + message):
        model.rollout_vjp(states0, inputs, DT, np.ones((2, 4, 28)), params=names)
