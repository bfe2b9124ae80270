"""VehicleModel.rollout, rollout_jvp and rollout_vjp from Python: the step loop's bits, the
gradient against central differences, the one convention of both derivatives, the refusals,
Ctrl-C."""

import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import velqo

DT = 0.01
TIERS = [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]


def make(tier, maths=velqo.Maths.CLibrary):
    return velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4, maths)


def problem(model, cars, steps, seed=0):
    """Cars rolling at a few m/s under smooth, mild commands: no clamp, no saturated tyre."""
    rng = np.random.default_rng(seed)
    states0 = model.initial_states(
        rng.uniform(-5, 5, cars),
        rng.uniform(-5, 5, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.5, 4.0, cars),
    )
    t = np.arange(steps) * DT
    phase = rng.uniform(0, 6, (cars, 1))
    inputs = np.stack([0.08 * np.sin(3 * t + phase), 0.5 + 0.3 * np.cos(2 * t - phase)], axis=-1)
    return states0, np.ascontiguousarray(inputs)


@pytest.mark.parametrize("tier", TIERS)
def test_rollout_is_the_step_loop_for_every_thread_count(tier):
    model = make(tier, velqo.Maths.Portable)
    states0, inputs = problem(model, 70, 12)
    expected = [states0.copy()]
    states = states0.copy()
    for t in range(inputs.shape[1]):
        model.step_many(states, np.ascontiguousarray(inputs[:, t]), DT, substeps=2)
        expected.append(states.copy())
    expected = np.stack(expected, axis=1)
    for threads in (1, 3, 0):
        rolled = model.rollout(states0, inputs, DT, substeps=2, threads=threads)
        assert rolled.shape == (70, 13, 28) and rolled.dtype == np.float64
        assert rolled.tobytes() == expected.tobytes(), threads


def test_gradient_matches_central_differences():
    model = make(velqo.Tier.L1_Bicycle)
    states0, inputs = problem(model, 2, 20)
    columns = list(model.state_columns)
    weights = np.random.default_rng(1).normal(size=(2, 21, 28))

    def cost(s, u):
        return float(np.sum(weights[..., columns] * model.rollout(s, u, DT)[..., columns]))

    d_states0, d_inputs = model.rollout_vjp(states0, inputs, DT, weights)
    h = 1e-6
    for index in [(0, columns[0]), (1, columns[2]), (1, columns[5])]:
        up, down = states0.copy(), states0.copy()
        up[index] += h
        down[index] -= h
        expected = (cost(up, inputs) - cost(down, inputs)) / (2 * h)
        assert d_states0[index] == pytest.approx(expected, rel=1e-6, abs=1e-6)
    for index in [(0, 0, 0), (0, 10, 1), (1, 19, 0)]:
        up, down = inputs.copy(), inputs.copy()
        up[index] += h
        down[index] -= h
        expected = (cost(states0, up) - cost(states0, down)) / (2 * h)
        assert d_inputs[index] == pytest.approx(expected, rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("tier", TIERS)
def test_jvp_and_vjp_are_transposes_in_every_column(tier):
    """<c, J v> = <J^T c, v>: both follow one convention for the columns that are not state
    columns (row 0 passes them through, later rows carry none)."""
    model = make(tier)
    states0, inputs = problem(model, 3, 8)
    rng = np.random.default_rng(2)
    v_states0, v_inputs = rng.normal(size=states0.shape), rng.normal(size=inputs.shape)
    cotangent = rng.normal(size=(3, 9, 28))
    tangent = model.rollout_jvp(states0, inputs, DT, v_states0, v_inputs)
    c_states0, c_inputs = model.rollout_vjp(states0, inputs, DT, cotangent)
    forward = np.sum(cotangent * tangent)
    assert forward == pytest.approx(np.sum(c_states0 * v_states0) + np.sum(c_inputs * v_inputs))
    others = [c for c in range(28) if c not in model.state_columns]
    assert np.array_equal(tangent[:, 0], v_states0)
    assert not tangent[:, 1:, others].any()
    assert np.array_equal(c_states0[:, others], cotangent[:, 0, others])


def test_no_steps_and_no_cars():
    model = make(velqo.Tier.L1_Bicycle)
    states0, _ = problem(model, 2, 0)
    rolled = model.rollout(states0, np.zeros((2, 0, 2)), DT)
    assert rolled.shape == (2, 1, 28) and np.array_equal(rolled[:, 0], states0)
    d_states0, d_inputs = model.rollout_vjp(states0, np.zeros((2, 0, 2)), DT, np.ones((2, 1, 28)))
    assert np.array_equal(d_states0, np.ones((2, 28))) and d_inputs.shape == (2, 0, 2)
    assert model.rollout(np.zeros((0, 28)), np.zeros((0, 5, 2)), DT).shape == (0, 6, 28)


def test_non_contiguous_and_unaligned_arrays_are_copied():
    model = make(velqo.Tier.L1_Bicycle)
    states0, inputs = problem(model, 4, 6)
    strided = np.asfortranarray(inputs)
    assert not strided.flags.c_contiguous
    unaligned = np.frombuffer(bytearray(inputs.nbytes + 1), np.float64, inputs.size, 1)
    unaligned = unaligned.reshape(inputs.shape)
    unaligned[...] = inputs
    assert not unaligned.flags.aligned
    assert (
        model.rollout(states0, unaligned, DT).tobytes()
        == model.rollout(states0, inputs, DT).tobytes()
    )
    assert (
        model.rollout(states0, strided, DT).tobytes()
        == model.rollout(states0, inputs, DT).tobytes()
    )


GOOD_STATES = np.zeros((2, 28))
GOOD_INPUTS = np.zeros((2, 5, 2))
BAD_ARGUMENTS = [
    (
        {"states0": GOOD_STATES.astype(np.float32)},
        "rollout(): states0 must be a float64 numpy array of shape (N, 28); "
        "got float32 of shape (2, 28)",
    ),
    (
        {"states0": GOOD_STATES.tolist()},
        "rollout(): states0 must be a float64 numpy array of shape (N, 28), not list",
    ),
    (
        {"states0": np.zeros(28)},
        "rollout(): states0 must be a float64 numpy array of shape (N, 28); "
        "got float64 of shape (28,)",
    ),
    (
        {"inputs": np.zeros((3, 5, 2))},
        "rollout(): inputs must be a float64 numpy array of shape (N, T, 2), N the rows of "
        "states0; got float64 of shape (3, 5, 2)",
    ),
    (
        {"inputs": np.zeros((2, 2))},
        "rollout(): inputs must be a float64 numpy array of shape (N, T, 2), N the rows of "
        "states0; got float64 of shape (2, 2)",
    ),
    ({"inputs": GOOD_INPUTS.astype(np.float32)}, "got float32 of shape (2, 5, 2)"),
    ({"dt": 0.0}, "rollout(): dt must be a finite time step above 0 and at most 60.0 [s], not 0.0"),
    (
        {"dt": float("nan")},
        "rollout(): dt must be a finite time step above 0 and at most 60.0 [s], not nan",
    ),
    ({"substeps": 0}, "rollout(): substeps must be a positive integer"),
    ({"threads": -1}, "rollout(): threads must be an integer between 0 and 1024"),
    ({"dt": "0.1"}, "rollout(): dt must be"),
]


@pytest.mark.parametrize(("change", "message"), BAD_ARGUMENTS)
def test_bad_arguments_are_one_line_value_errors(change, message):
    model = make(velqo.Tier.L1_Bicycle)
    arguments = {"states0": GOOD_STATES, "inputs": GOOD_INPUTS, "dt": DT} | change
    options = {k: arguments.pop(k) for k in ("substeps", "threads") if k in arguments}
    with pytest.raises(ValueError) as raised:
        model.rollout(arguments["states0"], arguments["inputs"], arguments["dt"], **options)
    assert message in str(raised.value) and "\n" not in str(raised.value)


def test_derivative_arguments_are_checked_against_the_rollout():
    model = make(velqo.Tier.L1_Bicycle)
    with pytest.raises(
        ValueError,
        match=r"^rollout_vjp\(\): cotangent_states must be a float64 .* \(N, T \+ 1, 28\) as the "
        r"rollout; got float64 of shape \(2, 5, 28\)$",
    ):
        model.rollout_vjp(GOOD_STATES, GOOD_INPUTS, DT, np.zeros((2, 5, 28)))
    with pytest.raises(ValueError, match=r"^rollout_vjp\(\): cotangent_states .* got float32"):
        model.rollout_vjp(GOOD_STATES, GOOD_INPUTS, DT, np.zeros((2, 6, 28), np.float32))
    with pytest.raises(
        ValueError,
        match=r"^rollout_jvp\(\): tangent_inputs must be .* got float64 of shape \(2, 4, 2\)$",
    ):
        model.rollout_jvp(GOOD_STATES, GOOD_INPUTS, DT, GOOD_STATES, np.zeros((2, 4, 2)))
    with pytest.raises(TypeError):
        model.rollout(GOOD_STATES, GOOD_INPUTS, DT, 2)  # substeps and threads are keywords


LONG_ROLLOUT = """
import time
import numpy as np
import velqo
model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
states0 = model.initial_states(0.0, 0.0, 0.0, np.full(1000, 3.0))
inputs = np.full((1000, 200, 2), 0.1)
cotangent = np.ones((1000, 201, 28))
print("ready", flush=True)
try:
    model.{call}
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
"""


# Each takes minutes when not interrupted.
@pytest.mark.parametrize(
    "call",
    [
        "rollout(states0, inputs, 0.01, substeps=500, threads=2)",
        "rollout_vjp(states0, inputs, 0.01, cotangent, substeps=500)",
    ],
)
def test_ctrl_c_stops_a_long_rollout(call):
    script = LONG_ROLLOUT.format(call=call)
    with subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True
    ) as child:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        answer, answered_at = child.stdout.readline().split()
        assert child.wait(timeout=60) == 0
    assert answer == "KeyboardInterrupt"
    # Well under a second here; the margin is for a loaded machine or a sanitizer.
    assert float(answered_at) - sent < 5.0
