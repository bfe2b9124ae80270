"""VehicleModel.initial_states, initial_state, input_bounds, state_columns and state_names."""

import numpy as np
import pytest
import velqo


@pytest.fixture
def l2():
    return velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())


def test_initial_states_broadcast_scalars_against_arrays(l2):
    rows = l2.initial_states(np.array([1.0, 2.0, 3.0], dtype=np.float32), 0.5, 0.25, 2)
    assert rows.shape == (3, 28) and rows.dtype == np.float64
    column = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}
    assert rows[:, column["pos.x"]].tolist() == [1.0, 2.0, 3.0]
    assert (rows[:, column["vel_body.x"]] == 2.0).all()
    assert (rows[:, column["pack_v"]] == l2.params.pack_v_full).all()
    one = l2.initial_state(x=2.0, y=0.5, yaw=0.25, speed=2.0)
    assert velqo.states_to_array([one]).tobytes() == rows[1:2].tobytes()
    assert l2.initial_states(0, 0, 0, 1).shape == (1, 28)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((np.zeros(3), np.zeros(2), 0.0, 1.0), "lengths 3 and 2"),
        ((np.zeros((2, 2)), 0.0, 0.0, 1.0), "x must be a real number or a 1-D array"),
        ((0.0, "a", 0.0, 1.0), "y must be"),
        ((0.0, 0.0, 0.0, [object()]), "speed must be"),
    ],
)
def test_initial_states_refuse_bad_arguments(l2, args, message):
    with pytest.raises(ValueError, match=message):
        l2.initial_states(*args)


@pytest.mark.parametrize(
    "tier", [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]
)
def test_columns_and_bounds(tier):
    params = velqo.VehicleParams()
    params.steer_max = 0.3
    model = velqo.VehicleModel.create(tier, params)
    assert len(model.state_columns) == model.state_dimension
    assert model.state_names == tuple(velqo.STATE_FIELDS[c] for c in model.state_columns)
    assert model.state_names[:1] == ("vel_body.x",)
    low, high = model.input_bounds()
    assert low.tolist() == [-0.3, -params.decel_max]
    assert high.tolist() == [0.3, params.accel_max]
