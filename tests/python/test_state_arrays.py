"""States as arrays: the column names, conversions, Simulation.states and
VehicleModel.step_many, whose rows must end bit-identical to model.step."""

import math
import re

import numpy as np
import pytest
import velqo

TIERS = [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def same_bits_or_nan(a, b):
    """Bit for bit, but a NaN is any NaN: where two meet in one operation, which comes out is the
    compiler's operand order, which the block kernels' lanes need not share with the step."""
    a, b = np.asarray(a), np.asarray(b)
    return bool(np.all((bits(a) == bits(b)) | (np.isnan(a) & np.isnan(b))))


def diagnostics_row(d):
    """A StepDiagnostics as the row step_many writes, read field by field by name."""
    row = []
    for name in velqo.DIAGNOSTIC_FIELDS:
        field, _, index = name.partition("[")
        value = getattr(d, field)
        if index:
            value = value[int(index[:-1])]
        row.append(float(int(value)) if field == "tier" else float(value))
    return row


def moving_states(tier, n):
    """n different states reached by driving, with the fields the tier writes."""
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams())
    states = []
    for i in range(n):
        s = velqo.VehicleState()
        s.vel_body.x = 1.0 + 0.1 * i
        for k in range(i % 5):
            model.step(s, velqo.DriveInput(0.05 * (i % 7) - 0.15, 2.0 - 0.3 * k), 0.001)
        states.append(s)
    return states


def test_field_names():
    assert len(velqo.STATE_FIELDS) == 28 and isinstance(velqo.STATE_FIELDS, tuple)
    assert velqo.STATE_FIELDS[:4] == ("pos.x", "pos.y", "pos.z", "yaw")
    assert velqo.STATE_FIELDS[12] == "omega_w[0]" and velqo.STATE_FIELDS[-1] == "alpha_lag[3]"
    assert len(velqo.DIAGNOSTIC_FIELDS) == 41 and velqo.DIAGNOSTIC_FIELDS[-1] == "tier"


def test_conversions_round_trip_bit_for_bit():
    s = velqo.VehicleState()
    s.pos.x, s.yaw, s.soc, s.omega_w = -0.0, float("nan"), 0.1, [1.0, 2.0, 3.0, 4.0]
    t = velqo.VehicleState()
    t.alpha_lag = [0.0, 0.0, 0.0, 5e-324]
    array = velqo.states_to_array([s, t])
    assert array.shape == (2, 28) and array.dtype == np.float64
    names = velqo.STATE_FIELDS
    assert array[0, names.index("omega_w[2]")] == 3.0 and array[0, names.index("soc")] == 0.1
    assert array[1, -1] == 5e-324 and np.signbit(array[0, 0])
    back = velqo.states_to_array(velqo.array_to_states(array))
    assert np.array_equal(bits(back), bits(array))
    assert velqo.states_to_array(()).shape == (0, 28)
    assert velqo.array_to_states(np.zeros((0, 28))) == []
    assert velqo.array_to_states([[0.0] * 27 + [1.5]])[0].alpha_lag[3] == 1.5


@pytest.mark.parametrize(
    "bad, error",
    [
        ([velqo.VehicleState(), velqo.DriveInput()], TypeError),
        (5, TypeError),
    ],
)
def test_states_to_array_refuses_what_is_not_states(bad, error):
    with pytest.raises(error):
        velqo.states_to_array(bad)


@pytest.mark.parametrize("bad", [np.zeros((3, 27)), np.zeros(28), np.zeros((2, 28, 1)), "text"])
def test_array_to_states_refuses_other_shapes(bad):
    with pytest.raises(ValueError, match=r"\(N, 28\)"):
        velqo.array_to_states(bad)


def test_simulation_states_is_a_copy_of_every_state():
    sim = velqo.Simulation()
    for tier in TIERS:
        spec = velqo.AgentSpec()
        spec.tier = tier
        spec.initial_state.vel_body.x = 3.0
        sim.add_agent(spec)
    sim.run(20)
    array = sim.states()
    expected = velqo.states_to_array([sim.state(i) for i in range(sim.agent_count)])
    assert np.array_equal(bits(array), bits(expected))
    array[:] = 0.0
    assert sim.state(0).vel_body.x != 0.0
    assert velqo.Simulation().states().shape == (0, 28)


@pytest.mark.parametrize("tier", TIERS, ids=lambda t: t.name)
@pytest.mark.parametrize(
    "integrator", [velqo.Integrator.RK4, velqo.Integrator.SemiImplicitEuler], ids=lambda i: i.name
)
@pytest.mark.parametrize(
    "maths", [velqo.Maths.CLibrary, velqo.Maths.Portable], ids=lambda m: m.name
)
def test_step_many_rows_end_as_step_leaves_them(tier, integrator, maths):
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), integrator, maths)
    n = 70  # more than one chunk of rows, so threads share them
    states = moving_states(tier, n)
    inputs = np.array([[0.3 * np.sin(i), 8.0 * np.cos(i)] for i in range(n)])
    inputs[3] = [np.nan, 1.0]
    expected_states, expected_diagnostics = [], []
    for s, (steer, accel) in zip(states, inputs):
        s = s.copy()
        d = velqo.StepDiagnostics()
        model.step(s, velqo.DriveInput(steer, accel), 0.002, d)
        expected_states.append(s)
        expected_diagnostics.append(diagnostics_row(d))
    expected = velqo.states_to_array(expected_states)
    for threads in (1, 2, 3, 0):
        rows = velqo.states_to_array(states)
        model.step_many(rows, inputs, 0.002, threads=threads)
        assert same_bits_or_nan(rows, expected), f"{threads} threads"
        rows = velqo.states_to_array(states)
        diagnostics = np.full((n, len(velqo.DIAGNOSTIC_FIELDS)), -1.0)
        model.step_many(
            states=rows, inputs=inputs, dt=0.002, diagnostics=diagnostics, threads=threads
        )
        assert same_bits_or_nan(rows, expected), f"{threads} threads, with diagnostics"
        assert same_bits_or_nan(diagnostics, np.array(expected_diagnostics))


def overlapping_inputs(states):
    return states.reshape(-1)[: 2 * states.shape[0]].reshape(-1, 2)


def read_only(array):
    array.flags.writeable = False
    return array


N = 4
BAD_ARGUMENTS = [
    # (states, inputs, diagnostics, the argument the message must name, expected shape)
    (np.zeros((N, 28), np.float32), np.zeros((N, 2)), None, "states", r"\(N, 28\)"),
    (np.zeros((N, 27)), np.zeros((N, 2)), None, "states", r"\(N, 28\)"),
    (np.zeros(28), np.zeros((1, 2)), None, "states", r"\(N, 28\)"),
    (np.zeros((N, 28), order="F"), np.zeros((N, 2)), None, "states", "contiguous"),
    (np.zeros((N, 56))[:, ::2], np.zeros((N, 2)), None, "states", "contiguous"),
    (read_only(np.zeros((N, 28))), np.zeros((N, 2)), None, "states", "read-only"),
    (np.zeros((N, 28)).tolist(), np.zeros((N, 2)), None, "states", "not list"),
    (np.zeros((N, 28)), np.zeros((N + 1, 2)), None, "inputs", rf"\({N}, 2\)"),
    (np.zeros((N, 28)), np.zeros((N, 2), np.int64), None, "inputs", rf"\({N}, 2\)"),
    (np.zeros((N, 28)), np.zeros((N, 2), ">f8"), None, "inputs", rf"\({N}, 2\)"),
    (np.zeros((N, 28)), np.zeros((N, 2)), np.zeros((N, 40)), "diagnostics", rf"\({N}, 41\)"),
    (np.zeros((N, 28)), np.zeros((N, 2)), np.zeros((N - 1, 41)), "diagnostics", rf"\({N}, 41\)"),
]


@pytest.mark.parametrize("states, inputs, diagnostics, name, expected", BAD_ARGUMENTS)
def test_step_many_refuses_wrong_arrays_and_steps_nothing(
    states, inputs, diagnostics, name, expected
):
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    before = np.array(states, copy=True)
    with pytest.raises(ValueError, match=rf"^step_many\(\): {name} must be .*{expected}"):
        model.step_many(states, inputs, 0.001, diagnostics)
    assert np.array_equal(np.asarray(states), before)


@pytest.mark.parametrize(
    "dt",
    [math.nan, -0.001, 0.0, -0.0, math.inf, -math.inf, 60.000001, 1e100, 2**5000, "0.01", True],
)
def test_step_many_refuses_a_time_step_that_is_not_finite_positive_and_at_most_60_s(dt):
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states = np.ones((N, 28))
    for threads in (1, 2):
        # One line, however long the argument's repr.
        with pytest.raises(
            ValueError,
            match=r"^step_many\(\): dt must be a finite time step above 0 and at "
            r"most 60.0 \[s\], not [^\n]{1,64}$",
        ):
            model.step_many(states, np.zeros((N, 2)), dt, threads=threads)
    assert np.all(states == 1.0)
    model.step_many(states, np.zeros((N, 2)), np.float32(60.0))  # numpy's reals are reals


def test_step_many_refuses_shared_memory_and_bad_thread_counts():
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states = np.ones((N, 28))
    with pytest.raises(ValueError, match="must not share memory"):
        model.step_many(states, overlapping_inputs(states), 0.001)
    buffer = np.zeros(N * 41)
    with pytest.raises(ValueError, match="must not share memory"):
        model.step_many(
            buffer[: N * 28].reshape(N, 28),
            np.zeros((N, 2)),
            0.001,
            diagnostics=buffer.reshape(N, 41),
        )
    # One line naming the argument, never pybind11's list of signatures with the arrays in it.
    for threads in (-1, 1025, 2**64, 1.0, "2", True, None):
        with pytest.raises(
            ValueError,
            match=r"^step_many\(\): threads must be an integer between 0 and 1024 \(0 means one "
            rf"per available core\), not {re.escape(repr(threads))}$",
        ):
            model.step_many(states, np.zeros((N, 2)), 0.001, threads=threads)
    assert np.all(states == 1.0)
    model.step_many(states, np.zeros((N, 2)), 0.001, threads=np.uint8(2))
    model.step_many(np.zeros((0, 28)), np.zeros((0, 2)), 0.001, threads=4)


def test_rounds_of_a_long_call_change_no_bit():
    """A long call runs in rounds of cars and of substeps; every row still ends
    as stepping it alone leaves it."""
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    n = 70_000  # more cars than two rounds hold on one thread
    rows = np.repeat(velqo.states_to_array(moving_states(velqo.Tier.L1_Bicycle, 7)), n // 7, 0)
    inputs = np.column_stack([np.linspace(-0.3, 0.3, n), np.linspace(-4.0, 4.0, n)])
    sample = [0, 1, 32_767, 32_768, 65_535, 65_536, n - 1]
    for threads in (1, 3):
        stepped = rows.copy()
        diagnostics = np.zeros((n, len(velqo.DIAGNOSTIC_FIELDS)))
        model.step_many(stepped, inputs, 0.002, diagnostics, threads=threads, substeps=3)
        alone = rows[sample].copy()
        alone_diagnostics = np.zeros((len(sample), len(velqo.DIAGNOSTIC_FIELDS)))
        model.step_many(alone, inputs[sample].copy(), 0.002, alone_diagnostics, substeps=3)
        assert np.array_equal(bits(stepped[sample]), bits(alone))
        assert np.array_equal(bits(diagnostics[sample]), bits(alone_diagnostics))
    # One car, more substeps than a round holds.
    state = velqo.array_to_states(rows[3:4])[0]
    row = rows[3:4].copy()
    model.step_many(row, inputs[3:4].copy(), 0.5, substeps=100_000)
    model.step(state, velqo.DriveInput(*inputs[3]), 0.5, substeps=100_000)
    assert np.array_equal(bits(row), bits(velqo.states_to_array([state])))
