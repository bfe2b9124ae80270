"""VehicleModel.hessian_many: the second derivatives of the step against central differences of
the exact Jacobians."""

import math

import numpy as np
import pytest
import velqo
from test_derivatives import central_jacobians, settled_rows
from test_linearize import MATHS, REVISIONS, make

DT = 0.01

# Every tier, and L1 with either tyre model.
MODELS = [
    (velqo.Tier.L0_Kinematic, velqo.Tyres.Linear),
    (velqo.Tier.L1_Bicycle, velqo.Tyres.Linear),
    (velqo.Tier.L1_Bicycle, velqo.Tyres.MfLite),
    (velqo.Tier.L2_DoubleTrack, velqo.Tyres.MfLite),
]


def model_of(tier, tyres, maths=velqo.Maths.CLibrary, revision=velqo.Revision.R1):
    return velqo.VehicleModel.create(
        tier, velqo.VehicleParams(), velqo.Integrator.RK4, maths, revision, tyres
    )


def jacobian_differences(model, states, inputs, h):
    """Central differences of [A | B] over every column and command: (N, n, n + 2, n + 2), entry
    [i, r, j, k] the slope of row r, column j along v_k."""

    def jacobians(s, u):
        return np.concatenate(model.linearize_many(s, u, DT), axis=2).reshape(len(s), -1)

    n = model.state_dimension
    slopes = np.concatenate(central_jacobians(model, states, inputs, h, jacobians), axis=2)
    return slopes.reshape(len(states), n, n + 2, n + 2)


@pytest.mark.parametrize(("tier", "tyres"), MODELS)
@pytest.mark.parametrize("maths", MATHS)
@pytest.mark.parametrize("revision", REVISIONS)
def test_hessians_agree_with_differences_of_the_jacobians(tier, tyres, maths, revision):
    model = model_of(tier, tyres, maths, revision)
    states, inputs = settled_rows(model, 24, seed=11)
    hessians = model.hessian_many(states, inputs, DT)
    n = model.state_dimension
    assert hessians.shape == (24, n, n + 2, n + 2)
    assert np.array_equal(hessians, np.swapaxes(hessians, 2, 3))
    errors = np.min(
        [
            np.abs(jacobian_differences(model, states, inputs, h) - hessians)
            for h in (1e-4, 1e-5, 1e-6)
        ],
        axis=0,
    )
    assert np.all(errors <= 1e-6 * np.maximum(1.0, np.abs(hessians)))


def test_threads_give_the_same_bits_and_positions_no_curvature():
    model = make(velqo.Tier.L2_DoubleTrack, maths=velqo.Maths.Portable)
    states, inputs = settled_rows(model, 300, seed=3)
    hessians = model.hessian_many(states, inputs, DT)
    assert model.hessian_many(states, inputs, DT, threads=4).tobytes() == hessians.tobytes()
    names = list(model.state_names)
    positions = [names.index("pos.x"), names.index("pos.y")]
    assert not hessians[:, :, positions, :].any()
    assert not hessians[:, :, :, positions].any()


def test_non_finite_rows_give_nan_blocks_only():
    model = make(velqo.Tier.L1_Bicycle)
    states, inputs = settled_rows(model, 3, seed=1)
    inputs[1, 0] = math.inf
    hessians = model.hessian_many(states, inputs, DT)
    assert np.isnan(hessians[1]).all() and np.isfinite(hessians[[0, 2]]).all()


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"states": np.zeros((3, 27))}, r"states must be .* shape \(N, 28\)"),
        ({"inputs": np.zeros((2, 2))}, r"inputs must be .* shape \(3, 2\)"),
        ({"dt": 0.0}, "dt must be"),
        ({"dt": math.nan}, "dt must be"),
        ({"dt": 61.0}, "dt must be"),
        ({"threads": -1}, "threads must be an integer between 0 and 1024"),
        ({"substeps": 0}, "substeps must be a positive integer"),
    ],
)
def test_bad_arguments_are_refused_by_name(change, message):
    model = make(velqo.Tier.L1_Bicycle)
    args = {"states": np.zeros((3, 28)), "inputs": np.zeros((3, 2)), "dt": DT} | change
    with pytest.raises(ValueError, match=rf"hessian_many\(\): .*{message}"):
        model.hessian_many(**args)
