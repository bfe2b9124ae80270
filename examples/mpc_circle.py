"""
Tracking a circle by iLQR on the exact Jacobians
================================================

A model-predictive controller drives the single-track model (revision R2, from rest) round a
circle of 3 m radius at 2 m/s for 5 s. Every 20 ms it plans the next 0.5 s by iLQR (iterative
linear-quadratic regulation, Li and Todorov 2004): it rolls the plan out with the model's own
step, takes the Jacobians A = dx+/dx and B = dx+/du of every step of the horizon in one
``VehicleModel.linearize_many`` call, solves the Riccati recursion backwards for feedback gains,
and moves the plan forwards along them with a line search. It applies the plan's first command,
shifts the plan by one period, and plans again from the state reached.

The model runs 4 substeps of 5 ms per controller period (``substeps=4``): at 20 ms a single
step of the single-track model is unstable in yaw at this speed, which
``VehicleModel.max_stable_dt`` shows.

    .venv/bin/python examples/mpc_circle.py [--quick] [--out DIR]

prints the tracking error and draws DIR/mpc_circle.png (the path against the circle, the speed
and the commands). --quick plans for 1 s only (a smoke test).
"""

import argparse
import math
import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import velqo

RADIUS = 3.0  # [m] of the circle, centred at (0, RADIUS): it starts at the origin heading +x
SPEED = 2.0  # [m/s] along it
PERIOD = 0.02  # [s] of the controller
SUBSTEPS = 4  # model steps of PERIOD / SUBSTEPS each
HORIZON = 25  # controller periods planned ahead
ITERATIONS = 3  # iLQR iterations per period, warm-started from the shifted plan
# Cost weights per state column (by name) and per command.
STATE_WEIGHTS = {"pos.x": 20.0, "pos.y": 20.0, "yaw": 4.0, "vel_body.x": 1.0}
INPUT_WEIGHTS = np.array([1.0, 0.002])  # steer_cmd [rad], accel_cmd [m/s^2]
TERMINAL_FACTOR = 5.0


Array = npt.NDArray[np.float64]


def wrap(angle: float) -> float:
    return (angle + math.pi) % (2.0 * math.pi) - math.pi


class Problem:
    """The model, its state columns and the circle, in the columns of the model's A."""

    def __init__(self) -> None:
        self.model = velqo.VehicleModel.create(
            velqo.Tier.L1_Bicycle,
            velqo.VehicleParams(),
            maths=velqo.Maths.Portable,
            revision=velqo.Revision.R2,
        )
        self.columns = np.array(self.model.state_columns)
        names = self.model.state_names
        self.yaw = names.index("yaw")
        self.weights = np.array([STATE_WEIGHTS.get(name, 0.0) for name in names])
        self.low, self.high = self.model.input_bounds()
        self.names = names

    def reference(self, t: float) -> Array:
        """The circle's state at time t [s], in the model's columns."""
        rate = SPEED / RADIUS
        angle = rate * t
        values = {
            "vel_body.x": SPEED,
            "vel_body.y": 0.0,
            "rates.z": rate,
            "pos.x": RADIUS * math.sin(angle),
            "pos.y": RADIUS * (1.0 - math.cos(angle)),
            "yaw": angle,
        }
        return np.array([values[name] for name in self.names])

    def error(self, x: Array, reference: Array) -> Array:
        e = x - reference
        e[self.yaw] = wrap(e[self.yaw])
        return e

    def rollout(self, start_row: Array, controls: Array) -> Array:
        """Rows (HORIZON + 1, 28) of the states the controls drive start_row through."""
        rows = np.empty((len(controls) + 1, start_row.size))
        rows[0] = start_row
        for k in range(len(controls)):
            rows[k + 1] = rows[k]
            self.model.step_many(
                rows[k + 1 : k + 2], controls[k : k + 1], PERIOD, substeps=SUBSTEPS
            )
        return rows

    def cost(self, rows: Array, controls: Array, t0: float) -> float:
        total = 0.0
        for k in range(len(controls)):
            e = self.error(rows[k, self.columns], self.reference(t0 + k * PERIOD))
            total += float(e @ (self.weights * e) + controls[k] @ (INPUT_WEIGHTS * controls[k]))
        e = self.error(rows[-1, self.columns], self.reference(t0 + len(controls) * PERIOD))
        return total + TERMINAL_FACTOR * float(e @ (self.weights * e))


def ilqr(problem: Problem, start_row: Array, controls: Array, t0: float) -> Array:
    """The plan improved by ITERATIONS iterations of iLQR."""
    rows = problem.rollout(start_row, controls)
    cost = problem.cost(rows, controls, t0)
    n = problem.columns.size
    for _ in range(ITERATIONS):
        a, b = problem.model.linearize_many(rows[:-1], controls, PERIOD, substeps=SUBSTEPS)
        # Backward pass: the value function's gradient and Hessian from the horizon's end.
        e = problem.error(rows[-1, problem.columns], problem.reference(t0 + len(controls) * PERIOD))
        v_x = 2.0 * TERMINAL_FACTOR * problem.weights * e
        v_xx = np.diag(2.0 * TERMINAL_FACTOR * problem.weights)
        gains = np.empty((len(controls), 2, n))
        feedforward = np.empty((len(controls), 2))
        for k in reversed(range(len(controls))):
            e = problem.error(rows[k, problem.columns], problem.reference(t0 + k * PERIOD))
            q_x = 2.0 * problem.weights * e + a[k].T @ v_x
            q_u = 2.0 * INPUT_WEIGHTS * controls[k] + b[k].T @ v_x
            q_xx = np.diag(2.0 * problem.weights) + a[k].T @ v_xx @ a[k]
            q_uu = np.diag(2.0 * INPUT_WEIGHTS) + b[k].T @ v_xx @ b[k] + 1e-6 * np.eye(2)
            q_ux = b[k].T @ v_xx @ a[k]
            gains[k] = -np.linalg.solve(q_uu, q_ux)
            feedforward[k] = -np.linalg.solve(q_uu, q_u)
            v_x = (
                q_x
                + gains[k].T @ q_uu @ feedforward[k]
                + gains[k].T @ q_u
                + q_ux.T @ feedforward[k]
            )
            v_xx = q_xx + gains[k].T @ q_uu @ gains[k] + gains[k].T @ q_ux + q_ux.T @ gains[k]
            v_xx = 0.5 * (v_xx + v_xx.T)
        # Forward pass with a line search on the step along the feedforward terms.
        for step in (1.0, 0.5, 0.25, 0.1):
            new_controls = np.empty_like(controls)
            new_rows = np.empty_like(rows)
            new_rows[0] = rows[0]
            for k in range(len(controls)):
                dx = problem.error(new_rows[k, problem.columns], rows[k, problem.columns])
                command = controls[k] + step * feedforward[k] + gains[k] @ dx
                new_controls[k] = np.clip(command, problem.low, problem.high)
                new_rows[k + 1] = new_rows[k]
                problem.model.step_many(
                    new_rows[k + 1 : k + 2], new_controls[k : k + 1], PERIOD, substeps=SUBSTEPS
                )
            new_cost = problem.cost(new_rows, new_controls, t0)
            if new_cost < cost:
                rows, controls, cost = new_rows, new_controls, new_cost
                break
    return controls


def drive(duration: float) -> tuple[Problem, Array, Array, Array]:
    problem = Problem()
    row = problem.model.initial_states(0.0, 0.0, 0.0, 0.0)  # (1, 28), at rest
    controls: Array = np.zeros((HORIZON, 2))
    times: list[float] = []
    path: list[Array] = []
    commands: list[Array] = []
    for step in range(round(duration / PERIOD)):
        t = step * PERIOD
        controls = ilqr(problem, row[0], controls, t)
        problem.model.step_many(row, controls[:1], PERIOD, substeps=SUBSTEPS)
        times.append(t + PERIOD)
        path.append(row[0, problem.columns].copy())
        commands.append(controls[0].copy())
        controls = np.vstack([controls[1:], controls[-1:]])
    return problem, np.array(times), np.array(path), np.array(commands)


def draw(problem: Problem, times: Array, path: Array, commands: Array, out: pathlib.Path) -> None:
    names = problem.names
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.4))
    angle = np.linspace(0.0, 2.0 * math.pi, 300)
    ax = axes[0]
    ax.plot(
        RADIUS * np.sin(angle), RADIUS * (1.0 - np.cos(angle)), color="grey", lw=0.8, label="circle"
    )
    ax.plot(
        path[:, names.index("pos.x")], path[:, names.index("pos.y")], color="tab:red", label="car"
    )
    ax.set(title="Path", xlabel="x [m]", ylabel="y [m]", aspect="equal")
    ax.legend(fontsize=8)
    ax = axes[1]
    ax.plot(times, path[:, names.index("vel_body.x")], label="vx [m/s]")
    ax.plot(times, path[:, names.index("rates.z")], label="yaw rate [rad/s]")
    ax.axhline(SPEED, color="grey", lw=0.8)
    ax.set(title="Speed and yaw rate", xlabel="time [s]")
    ax.legend(fontsize=8)
    ax = axes[2]
    ax.plot(times, commands[:, 0], label="steer_cmd [rad]")
    ax.plot(times, commands[:, 1] / 10.0, label="accel_cmd / 10 [m/s^2]")
    ax.set(title="Commands", xlabel="time [s]")
    ax.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(out, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="plan for 1 s only")
    parser.add_argument("--out", default="runs/mpc_circle", help="directory of the picture")
    args = parser.parse_args()
    duration = 1.0 if args.quick else 5.0
    started = time.perf_counter()
    problem, times, path, commands = drive(duration)
    elapsed = time.perf_counter() - started
    names = problem.names
    x, y = path[:, names.index("pos.x")], path[:, names.index("pos.y")]
    # The distance from the circle once the car has reached its speed (after 1 s).
    radial = np.abs(np.hypot(x, y - RADIUS) - RADIUS)[times > 1.0]
    radial_text = f"{radial.max() * 100:.1f} cm" if radial.size else "n/a"
    final_speed = path[-1, names.index("vel_body.x")]
    print(
        f"{duration:.0f} s of driving planned in {elapsed:.1f} s; after 1 s the car stays within "
        f"{radial_text} of the circle; speed at the end {final_speed:.2f} m/s"
    )
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    draw(problem, times, path, commands, out / "mpc_circle.png")
    print(f"wrote {out / 'mpc_circle.png'}")


if __name__ == "__main__":
    main()
