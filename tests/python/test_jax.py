"""velqo.jax: the native rollout's bits under jit, gradients against differences (check_grads),
forward and reverse mode in agreement with the native products, vmap as one native call, the
refusals of float32 and of 32-bit JAX, the import without JAX, and the lane-change example."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import velqo

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402
import velqo.jax as vjax  # noqa: E402
from jax.test_util import check_grads  # noqa: E402

DT = 0.02


@pytest.fixture(autouse=True)
def x64():
    saved = jax.config.jax_enable_x64
    jax.config.update("jax_enable_x64", True)
    yield
    jax.config.update("jax_enable_x64", saved)


def make(tier=velqo.Tier.L1_Bicycle):
    return velqo.VehicleModel.create(tier, velqo.VehicleParams())


def problem(model, cars, steps, seed=0):
    rng = np.random.default_rng(seed)
    states0 = model.initial_states(
        rng.uniform(-2, 2, cars),
        rng.uniform(-2, 2, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.5, 3.5, cars),
    )
    states0[:, velqo.STATE_FIELDS.index("soc")] = 0.8
    inputs = np.stack(
        [rng.uniform(-0.1, 0.1, (cars, steps)), rng.uniform(0.0, 1.0, (cars, steps))], axis=-1
    )
    return states0, inputs


def on_columns(model, states0, steps=None):
    """The rollout as a function of the state columns of states0 and of the inputs, seen in
    the state columns: what the derivatives cover."""
    columns = np.array(model.state_columns)

    def f(x, u):
        rolled = vjax.rollout(model, jnp.asarray(states0).at[..., columns].set(x), u, DT)
        return rolled[..., columns]

    return f, columns


def test_values_are_the_native_rollouts_bits_under_jit():
    model = make(velqo.Tier.L2_DoubleTrack)
    states0, inputs = problem(model, 5, 10)
    expected = model.rollout(states0, inputs, DT)
    rolled = jax.jit(lambda s, u: vjax.rollout(model, s, u, DT))(states0, inputs)
    assert np.asarray(rolled).tobytes() == expected.tobytes()
    stepped = vjax.step(model, states0[0], inputs[0, 0], DT)
    assert np.asarray(stepped).tobytes() == expected[0, 1].tobytes()


@pytest.mark.parametrize("tier", [velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack])
def test_check_grads_forward_and_reverse(tier):
    model = make(tier)
    states0, inputs = problem(model, 2, 8)
    f, columns = on_columns(model, states0)
    # L2 reads its wheel speeds, which are no column (a few parts in a million).
    tolerance = 1e-6 if tier == velqo.Tier.L1_Bicycle else 1e-4
    check_grads(
        f,
        (states0[:, columns], inputs),
        order=1,
        modes=("fwd", "rev"),
        eps=1e-6,
        atol=tolerance,
        rtol=tolerance,
    )


def test_grad_under_jit_is_the_native_adjoint():
    model = make()
    states0, inputs = problem(model, 3, 15)
    weights = np.random.default_rng(3).normal(size=(3, 16, 28))

    def cost(s, u):
        return jnp.sum(weights * vjax.rollout(model, s, u, DT))

    d_states0, d_inputs = jax.jit(jax.grad(cost, argnums=(0, 1)))(states0, inputs)
    expected = model.rollout_vjp(states0, inputs, DT, weights)
    assert np.asarray(d_states0).tobytes() == expected[0].tobytes()
    assert np.asarray(d_inputs).tobytes() == expected[1].tobytes()


def test_jacobians_forward_and_reverse_are_linearize():
    model = make(velqo.Tier.L2_DoubleTrack)
    states0, inputs = problem(model, 1, 1)
    columns = np.array(model.state_columns)
    state, command = states0[0], inputs[0, 0]

    def f(x, u):
        return vjax.step(model, jnp.asarray(state).at[columns].set(x), u, DT)[columns]

    a, b = model.linearize_many(states0, inputs[:, 0], DT)
    forward = jax.jacfwd(f, argnums=(0, 1))(state[columns], command)
    reverse = jax.jacrev(f, argnums=(0, 1))(state[columns], command)
    for found in (forward, reverse):
        np.testing.assert_allclose(found[0], a[0], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(found[1], b[0], rtol=1e-12, atol=1e-14)


def test_vmap_is_one_native_call_and_the_same_values():
    model = make()
    states0, inputs = problem(model, 4, 6)
    batched = np.stack([inputs, inputs[::-1], 0.5 * inputs])  # (3, 4, 6, 2)

    def roll(u):
        return vjax.rollout(model, states0, u, DT)

    rolled = jax.vmap(roll)(batched)
    for k in range(3):
        assert np.asarray(rolled[k]).tobytes() == model.rollout(states0, batched[k], DT).tobytes()
    jaxpr = str(jax.make_jaxpr(jax.vmap(jax.grad(lambda u: jnp.sum(roll(u)))))(batched))
    assert jaxpr.count("pure_callback") == 2  # the rollout and its adjoint, once each


def test_refusals_say_what_to_do():
    model = make()
    states0, inputs = problem(model, 2, 3)
    with pytest.raises(ValueError, match=r"rollout\(\): states0 must be float64, not float32"):
        vjax.rollout(model, states0.astype(np.float32), inputs, DT)
    with pytest.raises(ValueError, match=r"step\(\): inputs must be float64, not int64"):
        vjax.step(model, states0, np.zeros((2, 2), np.int64), DT)
    with pytest.raises(
        ValueError,
        match=r"inputs must have shape \(2,\) \+ \(T, 2\), the leading shape of states0 first, "
        r"not \(1, 3, 2\)",
    ):
        vjax.rollout(model, states0, inputs[:1], DT)
    with pytest.raises(ValueError, match=r"dt must be a plain number"):
        jax.jit(lambda dt: vjax.rollout(model, states0, inputs, dt))(DT)
    with pytest.raises(ValueError, match=r"rollout\(\): dt must be a finite time step"):
        vjax.rollout(model, states0, inputs, 0.0)
    with pytest.raises(NotImplementedError, match=r"second derivatives of a rollout"):
        jax.hessian(lambda u: jnp.sum(vjax.rollout(model, states0, u, DT) ** 2))(inputs)
    jax.config.update("jax_enable_x64", False)
    with pytest.raises(ValueError, match=r"jax_enable_x64"):
        vjax.rollout(model, states0, inputs, DT)


def test_import_velqo_never_imports_jax_and_a_missing_jax_names_the_extra():
    quiet = "import sys, velqo; print('jax' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", quiet], capture_output=True, text=True)
    assert result.stdout.strip() == "False", result.stderr
    missing = "import sys; sys.modules['jax'] = None; import velqo.jax"
    result = subprocess.run([sys.executable, "-c", missing], capture_output=True, text=True)
    assert result.returncode != 0
    assert result.stderr.strip().splitlines()[-1] == (
        "ImportError: velqo.jax needs JAX: install the extra with pip install 'velqo[jax]'"
    )


def test_lane_change_example_lowers_its_cost(tmp_path):
    example = Path(__file__).resolve().parents[2] / "examples" / "lane_change_gradient.py"
    result = subprocess.run(
        [sys.executable, str(example), "--iterations", "60"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    costs = [float(c) for c in re.findall(r"cost ([0-9.]+)", result.stdout)]
    assert costs[-1] < 0.1 * costs[0], result.stdout
