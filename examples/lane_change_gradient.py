"""
A lane change by gradient descent through the dynamics
======================================================

Open-loop commands found by differentiating through the model: three cars of the single-track
model, rolling at 3 m/s, each change lane by its own offset (0.3, 0.6 and 0.9 m) within 3 s.
Their steering and acceleration sequences (60 steps of 50 ms, 4 substeps each) start at zero and
are improved by gradient descent (Adam) on a tracking cost: the lateral distance to a smooth
lane-change path, the speed error, and the size and roughness of the commands.

Every iteration is one ``velqo.jax.rollout`` of the three cars and its gradient, which JAX's
``jax.grad`` takes through the native adjoint (``VehicleModel.rollout_vjp``): one native call
for the rollout and one for the gradient, all three cars in each, under ``jax.jit``.

    .venv/bin/python examples/lane_change_gradient.py [--iterations N]

prints the cost as it falls and each car's largest distance from its path at the end. Needs
the extra velqo[jax].
"""

import argparse
import time
from typing import Any

import jax
import jax.numpy as jnp
import numpy as np
import numpy.typing as npt
import velqo
import velqo.jax

jax.config.update("jax_enable_x64", True)  # type: ignore[no-untyped-call]

SPEED = 3.0  # [m/s] held throughout
OFFSETS = np.array([0.3, 0.6, 0.9])  # [m] of each car's lane change, to its left
DT = 0.05  # [s] per command
SUBSTEPS = 4  # model steps of DT / SUBSTEPS each: one step of 50 ms is unstable in yaw here
STEPS = 60  # commands per car: 3 s
CHANGE_START, CHANGE_TIME = 0.5, 1.5  # [s] the lane change starts, and takes
# Cost weights: lateral distance [1/m^2], speed [s^2/m^2], commands, their steps.
W_LATERAL, W_SPEED, W_EFFORT, W_SMOOTH = 20.0, 1.0, np.array([0.1, 0.001]), np.array([5.0, 0.01])
LEARNING_RATE = 0.02


def lateral_path(times: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The path's lateral offset per car and time, (cars, T + 1): a smooth step (a quintic
    from 0 to 1 with zero slope and curvature at both ends) times each car's offset."""
    s = np.clip((times - CHANGE_START) / CHANGE_TIME, 0.0, 1.0)
    blend = s**3 * (10.0 - 15.0 * s + 6.0 * s**2)
    return OFFSETS[:, None] * blend[None, :]


def tracking_cost(model: velqo.VehicleModel, states0: jax.Array, path: jax.Array) -> Any:
    columns = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}
    y, vx = columns["pos.y"], columns["vel_body.x"]

    def cost(inputs: jax.Array) -> jax.Array:
        states = velqo.jax.rollout(model, states0, inputs, DT, substeps=SUBSTEPS)
        lateral = jnp.sum((states[..., y] - path) ** 2)
        speed = jnp.sum((states[..., vx] - SPEED) ** 2)
        effort = jnp.sum(W_EFFORT * inputs**2)
        smooth = jnp.sum(W_SMOOTH * jnp.diff(inputs, axis=1) ** 2)
        total = W_LATERAL * lateral + W_SPEED * speed + effort + smooth
        return total * DT

    return cost


def adam(gradient_step: Any, inputs: jax.Array, iterations: int) -> tuple[jax.Array, list[float]]:
    """Adam on the commands, from the given start; the cost of every iteration."""
    first = jnp.zeros_like(inputs)
    second = jnp.zeros_like(inputs)
    costs = []
    for k in range(1, iterations + 1):
        value, gradient = gradient_step(inputs)
        costs.append(float(value))
        first = 0.9 * first + 0.1 * gradient
        second = 0.999 * second + 0.001 * gradient**2
        corrected = first / (1.0 - 0.9**k)
        scale = jnp.sqrt(second / (1.0 - 0.999**k)) + 1e-8
        inputs = inputs - LEARNING_RATE * corrected / scale
    return inputs, costs


def main() -> None:
    parser = argparse.ArgumentParser(description="A lane change by gradient descent.")
    parser.add_argument("--iterations", type=int, default=300)
    args = parser.parse_args()

    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    cars = len(OFFSETS)
    states0 = jnp.asarray(model.initial_states(0.0, 0.0, 0.0, np.full(cars, SPEED)))
    path = jnp.asarray(lateral_path(np.arange(STEPS + 1, dtype=np.float64) * DT))
    cost = tracking_cost(model, states0, path)
    gradient_step = jax.jit(jax.value_and_grad(cost))

    start = time.perf_counter()
    inputs, costs = adam(gradient_step, jnp.zeros((cars, STEPS, 2)), args.iterations)
    seconds = time.perf_counter() - start
    for k in range(0, len(costs), max(1, len(costs) // 10)):
        print(f"iteration {k:4d}: cost {costs[k]:.5f}")
    print(f"iteration {len(costs) - 1:4d}: cost {costs[-1]:.5f}")

    states = np.asarray(velqo.jax.rollout(model, states0, inputs, DT, substeps=SUBSTEPS))
    error = np.abs(states[..., velqo.STATE_FIELDS.index("pos.y")] - np.asarray(path))
    for offset, worst in zip(OFFSETS, error.max(axis=1)):
        print(f"lane change of {offset:.1f} m: largest distance from the path {100 * worst:.1f} cm")
    print(f"{len(costs)} iterations in {seconds:.1f} s")


if __name__ == "__main__":
    main()
