"""VehicleModel.linearize, linearize_many, max_stable_dt and the substeps of step and step_many."""

import math

import numpy as np
import pytest
import velqo

TIERS = [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]
MATHS = [velqo.Maths.CLibrary, velqo.Maths.Portable]
INTEGRATORS = [velqo.Integrator.RK4, velqo.Integrator.SemiImplicitEuler]
DT = 0.01


REVISIONS = [velqo.Revision.R1, velqo.Revision.R2]


def make(
    tier, integrator=velqo.Integrator.RK4, maths=velqo.Maths.CLibrary, revision=velqo.Revision.R1
):
    return velqo.VehicleModel.create(tier, velqo.VehicleParams(), integrator, maths, revision)


def smooth_rows(model, count, seed):
    """Random states and commands away from every kink: no clamp active, vx above the floor,
    the pack neither full nor empty."""
    rng = np.random.default_rng(seed)
    states = model.initial_states(
        rng.uniform(-5, 5, count), rng.uniform(-5, 5, count), rng.uniform(-2.5, 2.5, count), 1.0
    )
    column = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}
    states[:, column["vel_body.x"]] = rng.uniform(1.0, 5.0, count)
    states[:, column["vel_body.y"]] = rng.uniform(-0.1, 0.1, count)
    states[:, column["rates.z"]] = rng.uniform(-0.5, 0.5, count)
    states[:, column["soc"]] = rng.uniform(0.3, 0.9, count)
    inputs = np.column_stack([rng.uniform(-0.15, 0.15, count), rng.uniform(-2.0, 2.0, count)])
    return np.ascontiguousarray(states), np.ascontiguousarray(inputs)


def central_differences(model, states, inputs, h):
    """(A, B) of one step_many call over every perturbed row, step h times max(1, |value|)."""
    columns = list(model.state_columns)
    n, count = len(columns), len(states)
    rows, commands, steps = [], [], []
    for k in range(n + 2):
        for sign in (1.0, -1.0):
            s, u = states.copy(), inputs.copy()
            target = s[:, columns[k]] if k < n else u[:, k - n]
            step = h * np.maximum(1.0, np.abs(target))
            if k < n:
                s[:, columns[k]] += sign * step
            else:
                u[:, k - n] += sign * step
            rows.append(s)
            commands.append(u)
        steps.append(step)
    all_states, all_inputs = np.concatenate(rows), np.concatenate(commands)
    model.step_many(all_states, all_inputs, DT)
    ends = all_states[:, columns].reshape(2 * (n + 2), count, n)
    derivative = np.stack(
        [(ends[2 * k] - ends[2 * k + 1]) / (2.0 * steps[k][:, None]) for k in range(n + 2)],
        axis=2,
    )
    return derivative[:, :, :n], derivative[:, :, n:]


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize("maths", MATHS)
@pytest.mark.parametrize("integrator", INTEGRATORS)
@pytest.mark.parametrize("revision", REVISIONS)
@pytest.mark.parametrize("low_speed", [False, True])
def test_smooth_states_agree_with_central_differences(tier, maths, integrator, revision, low_speed):
    model = make(tier, integrator, maths, revision)
    states, inputs = smooth_rows(model, 64, seed=7)
    if low_speed:  # R2's blend of its low-speed model, R1's speed floor
        states[:, velqo.STATE_FIELDS.index("vel_body.x")] *= 0.02
    a, b = model.linearize_many(states, inputs, DT)
    exact = np.concatenate([a, b], axis=2)
    # The best step size per entry: differences trade truncation for rounding.
    errors = np.min(
        [
            np.abs(np.concatenate(central_differences(model, states, inputs, h), axis=2) - exact)
            for h in (1e-4, 1e-5, 1e-6, 1e-7)
        ],
        axis=0,
    )
    assert np.all(errors <= 1e-7 * np.maximum(1.0, np.abs(exact)))


@pytest.mark.parametrize("tier", TIERS)
def test_rows_threads_and_single_calls_agree_bit_for_bit(tier):
    model = make(tier, maths=velqo.Maths.Portable)
    states, inputs = smooth_rows(model, 100, seed=3)
    a, b = model.linearize_many(states, inputs, DT)
    n = model.state_dimension
    assert a.shape == (100, n, n) and b.shape == (100, n, 2) and a.dtype == np.float64
    a4, b4 = model.linearize_many(states, inputs, DT, threads=4)
    assert a4.tobytes() == a.tobytes() and b4.tobytes() == b.tobytes()
    one_a, one_b = model.linearize(
        velqo.array_to_states(states[5:6])[0], velqo.DriveInput(*inputs[5]), DT
    )
    assert one_a.tobytes() == a[5].tobytes() and one_b.tobytes() == b[5].tobytes()


def test_non_finite_rows_give_nan_rows_only():
    model = make(velqo.Tier.L1_Bicycle)
    states, inputs = smooth_rows(model, 4, seed=1)
    states[1, velqo.STATE_FIELDS.index("soc")] = math.nan
    inputs[2, 1] = math.inf
    a, b = model.linearize_many(states, inputs, DT)
    assert np.isnan(a[1]).all() and np.isnan(b[1]).all()
    assert np.isnan(a[2]).all() and np.isnan(b[2]).all()
    assert np.isfinite(a[[0, 3]]).all() and np.isfinite(b[[0, 3]]).all()


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"states": np.zeros((3, 27))}, r"linearize_many\(\): states must be .* shape \(N, 28\)"),
        ({"inputs": np.zeros((2, 2))}, r"inputs must be .* shape \(3, 2\)"),
        ({"inputs": np.zeros((3, 2), dtype=np.float32)}, r"inputs must be .* float64"),
        ({"dt": 0.0}, "dt must be a finite time step above 0 and at most 60.0"),
        # Finite, but its powers overflow the Jacobians: beyond what step_many takes.
        (
            {"dt": 1e100},
            r"dt must be a finite time step above 0 and at most 60.0 \[s\], not 1e\+100",
        ),
        ({"dt": "0.01"}, r"dt must be .*, not '0.01'$"),
        ({"threads": -1}, "threads must be an integer between 0 and 1024"),
        ({"threads": 2**64}, r"threads must be .*, not 18446744073709551616$"),
        ({"substeps": 0}, "substeps must be a positive integer"),
    ],
)
def test_linearize_many_refuses_bad_arguments(change, message):
    model = make(velqo.Tier.L1_Bicycle)
    args = {"states": np.zeros((3, 28)), "inputs": np.zeros((3, 2)), "dt": DT} | change
    with pytest.raises(ValueError, match=message):
        model.linearize_many(**args)


def test_l2_holds_the_wheel_speeds_it_reads_and_chains_them_between_substeps():
    """The wheel speeds are no column: A holds them at the state's values, and with substeps the
    later substeps read the earlier ones' (so A is not the product of single substeps')."""
    model = make(velqo.Tier.L2_DoubleTrack, maths=velqo.Maths.Portable)
    states, inputs = smooth_rows(model, 1, seed=11)
    state, command = velqo.array_to_states(states)[0], velqo.DriveInput(*inputs[0])
    a_slow, _ = model.linearize(state, command, DT)
    state.omega_w = [w * 1.5 for w in state.omega_w]  # what the ESC reads, not a column
    a_fast, _ = model.linearize(state, command, DT)
    assert a_fast.tobytes() != a_slow.tobytes()
    whole, _ = model.linearize(state, command, DT, substeps=2)
    assert np.isfinite(whole).all()


@pytest.mark.parametrize("substeps", [0, -1, 2.0, True, "2", None])
def test_substeps_must_be_a_positive_integer(substeps):
    model = make(velqo.Tier.L1_Bicycle)
    with pytest.raises(ValueError, match="substeps must be a positive integer"):
        model.step(velqo.VehicleState(), velqo.DriveInput(), DT, substeps=substeps)
    with pytest.raises(ValueError, match=r"step_many\(\): substeps must be a positive integer"):
        model.step_many(np.zeros((1, 28)), np.zeros((1, 2)), DT, substeps=substeps)
    with pytest.raises(ValueError, match=r"linearize\(\): substeps must be a positive integer"):
        model.linearize(velqo.VehicleState(), velqo.DriveInput(), DT, substeps=substeps)


@pytest.mark.parametrize("tier", [*TIERS, velqo.Tier.L2_DoubleTrack])
def test_substeps_are_whole_steps_of_dt_over_k(tier):
    model = make(tier, maths=velqo.Maths.Portable)
    states, inputs = smooth_rows(model, 8, seed=5)
    once, by_three, three = states.copy(), states.copy(), states.copy()
    model.step_many(once, inputs, DT, substeps=1)
    model.step_many(by_three, inputs, DT, substeps=np.int64(3), threads=2)
    plain = states.copy()
    model.step_many(plain, inputs, DT)
    for _ in range(3):
        model.step_many(three, inputs, DT / 3)
    assert once.tobytes() == plain.tobytes()
    assert by_three.tobytes() == three.tobytes()
    state = velqo.array_to_states(states[:1])[0]
    model.step(state, velqo.DriveInput(*inputs[0]), DT, substeps=3)
    assert velqo.states_to_array([state]).tobytes() == three[:1].tobytes()


def spectral_radius(model, state, inputs, dt):
    a, _ = model.linearize(state, inputs, dt)
    return max(abs(np.linalg.eigvals(a)))


def test_max_stable_dt_is_where_the_spectral_radius_crosses_one():
    l1 = make(velqo.Tier.L1_Bicycle)
    state = l1.initial_state(speed=1.0)
    inputs = velqo.DriveInput(0.2, 0.0)
    limit = l1.max_stable_dt(state, inputs)
    assert 0.001 < limit < 0.02
    assert spectral_radius(l1, state, inputs, 0.99 * limit) <= 1.0 + 1e-9
    assert spectral_radius(l1, state, inputs, 1.01 * limit) > 1.0
    assert l1.max_stable_dt(state, inputs, substeps=2) == pytest.approx(2 * limit, rel=0.05)
    assert math.isnan(l1.max_stable_dt(state, velqo.DriveInput(math.nan, 0.0)))
    l0 = make(velqo.Tier.L0_Kinematic)
    assert l0.max_stable_dt(state, inputs) == math.inf
    l2 = make(velqo.Tier.L2_DoubleTrack)
    l2_state = l2.initial_state(speed=3.0)
    l2_limit = l2.max_stable_dt(l2_state, velqo.DriveInput(0.2, 2.0))  # draining the pack
    assert 1e-4 < l2_limit < 0.05
    assert spectral_radius(l2, l2_state, velqo.DriveInput(0.2, 2.0), 1.01 * l2_limit) > 1.0


def dynamic_radius(model, state, inputs, dt):
    """numpy's spectral radius of A over L1's vx, vy and yaw rate."""
    a, _ = model.linearize(state, inputs, dt)
    return max(abs(np.linalg.eigvals(a[:3, :3])))


# L1 states at high slip where doubling from 1 ms and bisecting found a later
# crossing (reported limit in the comment) while a smaller step was unstable.
HIGH_SLIP = [
    (1.190, 1.129, -0.258, 0.038, -0.711),  # 6.21 s
    (5.614, -1.294, -0.560, 0.016, 1.804),  # 5.03 s
    (2.255, 0.918, 1.412, 0.174, 0.518),  # 1.85 s
    (5.368, -1.484, 2.570, 0.238, -0.128),  # 1.41 s
]


def slipping_l1(model, vx, vy, yaw_rate):
    state = model.initial_state(speed=vx)
    state.vel_body.y = vy
    state.rates.z = yaw_rate
    return state


@pytest.mark.parametrize("vx, vy, yaw_rate, steer, accel", HIGH_SLIP)
def test_max_stable_dt_is_the_first_crossing_of_a_fine_scan(vx, vy, yaw_rate, steer, accel):
    l1 = make(velqo.Tier.L1_Bicycle)
    state = slipping_l1(l1, vx, vy, yaw_rate)
    inputs = velqo.DriveInput(steer, accel)
    limit = l1.max_stable_dt(state, inputs)
    scan = [dynamic_radius(l1, state, inputs, dt) for dt in np.geomspace(1e-4, limit, 2000)]
    assert max(scan) <= 1.0 + 1e-9
    assert dynamic_radius(l1, state, inputs, 1.001 * limit) > 1.0 + 1e-9


def test_max_stable_dt_crosses_where_numpy_s_eigenvalues_do():
    """At random slipping states (complex pairs among them) the native radius crosses 1 where
    numpy's does."""
    l1 = make(velqo.Tier.L1_Bicycle, revision=velqo.Revision.R2)
    rng = np.random.default_rng(11)
    complex_pairs = 0
    for _ in range(60):
        vx, vy, r, steer, accel = rng.uniform([0.5, -1.0, -3, -0.3, -2], [8, 1.0, 3, 0.3, 2])
        state = slipping_l1(l1, vx, vy, r)
        inputs = velqo.DriveInput(steer, accel)
        limit = l1.max_stable_dt(state, inputs)
        if not 1e-4 < limit < 60.0:  # below: the motion itself diverges
            continue
        a, _ = l1.linearize(state, inputs, limit)
        complex_pairs += bool(np.any(np.linalg.eigvals(a[:3, :3]).imag != 0.0))
        assert dynamic_radius(l1, state, inputs, limit) <= 1.0 + 1e-9
        assert dynamic_radius(l1, state, inputs, limit * (1 + 1e-6)) > 1.0 + 1e-9
    assert complex_pairs > 5
