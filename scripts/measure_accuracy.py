"""Measures how far the steady yaw rate of each tier and integrator (revision R2) is from a
0.1 ms reference (the tier with RK4) at physics steps of 1, 2, 5, 10 and 20 ms, over held
speeds of 0.5-10 m/s under a constant steering command; prints the Markdown table and the
largest sound step of each, and draws it (docs/accuracy.png). With --envs, instead: the
steady yaw rate of the environments at their default substeps and at one substep per 10 ms
step, against the same environment with RK4 at 1 ms.

    .venv/bin/python scripts/measure_accuracy.py [--table FILE.md] [--out docs/accuracy.png]
    .venv/bin/python scripts/measure_accuracy.py --envs
"""

import argparse
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import velqo

REFERENCE_DT = 1e-4  # [s]
STEPS = [0.001, 0.002, 0.005, 0.010, 0.020]  # [s]
SPEEDS = np.array([0.5, 1.0, 1.2, 1.5, 2.0, 3.0, 5.0, 7.0, 10.0])  # [m/s]
STEER = 0.1  # [rad]
SETTLE = 10.0  # [s] driven before the yaw rate is read
AVERAGED = 2.0  # [s] the last part of it, averaged
TIERS = {"L1": velqo.Tier.L1_Bicycle, "L2": velqo.Tier.L2_DoubleTrack}
INTEGRATORS = {"RK4": velqo.Integrator.RK4, "Euler": velqo.Integrator.SemiImplicitEuler}
# The speed hold: feed-forward of drag and rolling resistance, and a PI loop on vx
# whose integral takes up the cornering drag, so every step size settles at the speed.
KP = 2.0  # [1/s]
KI = 1.0  # [1/s^2]
COLUMN = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}


def holding_accel(params, vx):
    """The acceleration command [m/s^2] that balances drag and rolling resistance at vx."""
    drag = params.drag_coeff * vx * np.abs(vx)
    roll = params.roll_resist * params.mass * 9.80665 * np.tanh(vx / params.v_eps)
    return (drag + roll) / params.mass


def steady_yaw_rate(tier, integrator, dt):
    """The settled yaw rate [rad/s] at every speed of SPEEDS, one car per speed."""
    car = velqo.VehicleModel.create(
        TIERS[tier], velqo.VehicleParams(), INTEGRATORS[integrator], revision=velqo.Revision.R2
    )
    states = car.initial_states(0.0, 0.0, 0.0, SPEEDS)
    inputs = np.zeros((len(SPEEDS), 2))
    inputs[:, 0] = STEER
    feed_forward = holding_accel(car.params, SPEEDS)
    integral = np.zeros(len(SPEEDS))
    steps = round(SETTLE / dt)
    averaged = round(AVERAGED / dt)
    total = np.zeros(len(SPEEDS))
    for k in range(steps):
        error = SPEEDS - states[:, COLUMN["vel_body.x"]]
        integral += error * dt
        inputs[:, 1] = feed_forward + KP * error + KI * integral
        car.step_many(states, inputs, dt)
        if k >= steps - averaged:
            total += states[:, COLUMN["rates.z"]]
    return total / averaged


def measure():
    """{(tier, integrator): (reference yaw rates, {dt: relative errors})}; dt REFERENCE_DT is
    the integrator's own error at the reference's step."""
    results = {}
    for tier in TIERS:
        reference = steady_yaw_rate(tier, "RK4", REFERENCE_DT)
        for integrator in INTEGRATORS:
            steps = STEPS if integrator == "RK4" else [REFERENCE_DT, *STEPS]
            errors = {dt: steady_yaw_rate(tier, integrator, dt) / reference - 1.0 for dt in steps}
            results[(tier, integrator)] = (reference, errors)
    return results


def percent(value):
    return "diverged" if not math.isfinite(value) else f"{100.0 * value:+.2f}"


def table(results):
    """Markdown: the error in % of the reference, one row per tier, integrator and step."""
    lines = [
        "| tier | integrator | dt [ms] | " + " | ".join(f"{v:g} m/s" for v in SPEEDS) + " |",
        "|---|---|---|" + "---|" * len(SPEEDS),
    ]
    for (tier, integrator), (_, errors) in results.items():
        for dt, error in errors.items():
            cells = " | ".join(percent(e) for e in error)
            lines.append(f"| {tier} | {integrator} | {1000 * dt:g} | {cells} |")
    return "\n".join(lines) + "\n"


def largest_sound_steps(results, low=1.0, high=1.5, bound=0.02):
    """The largest step per tier and integrator that, with every smaller one, keeps within
    bound of the reference at speeds low-high [m/s]."""
    band = (low <= SPEEDS) & (high >= SPEEDS)
    sound = {}
    for key, (_, errors) in results.items():
        # Every smaller step must be sound too: the error need not grow with the step.
        sound[key] = None
        for dt in STEPS:
            if not np.all(np.abs(errors[dt][band]) <= bound):
                break
            sound[key] = dt
    return sound


def draw(results, path):
    figure, axes = plt.subplots(2, 2, figsize=(10, 7), sharex=True, sharey=True)
    for axis, ((tier, integrator), (_, errors)) in zip(axes.flat, results.items()):
        for colour, dt in enumerate(STEPS):
            error = np.clip(errors[dt], -2.0, 2.0)
            axis.plot(
                SPEEDS, 100.0 * error, marker="o", color=f"C{colour}", label=f"{1000 * dt:g} ms"
            )
        axis.axhspan(-2.0, 2.0, color="0.9")
        axis.set_title(f"{tier}, {integrator}, R2")
        axis.set_xscale("log")
        axis.set_ylim(-60.0, 60.0)
        axis.grid(True, which="both", alpha=0.3)
    for axis in axes[1]:
        axis.set_xlabel("held speed [m/s]")
    for axis in axes[:, 0]:
        axis.set_ylabel("steady yaw-rate error [%]")
    axes[0, 0].legend(title="step", fontsize="small")
    figure.suptitle(f"Steady yaw rate against a 0.1 ms step, steer {STEER} rad (grey: 2 %)")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


# [m/s] speed-loop targets of the environments' turn, settling at about 1.0, 1.2 and 1.5 m/s.
ENV_TARGETS = np.array([1.04, 1.24, 1.54])


def env_yaw_rates(tier, integrator, **options):
    """The environments' steady turn: three cars under STEER at ENV_TARGETS (action
    "speed") from rest, each yaw rate averaged over the last AVERAGED of SETTLE seconds."""
    import warnings

    import velqo.envs
    from gymnasium.vector import AutoresetMode

    env = velqo.envs.CarVectorEnv(
        3,
        tier=tier,
        integrator=integrator,
        action="speed",
        autoreset_mode=AutoresetMode.DISABLED,
        max_episode_steps=None,
        step_check="off",
        **options,
    )
    env.reset(seed=0)
    actions = np.column_stack([np.full(3, STEER), ENV_TARGETS])
    steps, tail = round(SETTLE / env.dt), round(AVERAGED / env.dt)
    total = np.zeros(3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for k in range(steps):
            env.step(actions)  # off the track, the cars turn on
            if k >= steps - tail:
                total += env.states[:, COLUMN["rates.z"]]
    return total / tail, env.substeps


def env_table():
    """The Markdown table of the environments' steady yaw-rate error [%]."""
    lines = [
        "| tier | integrator | substeps of 10 ms | 1.0 m/s | 1.2 m/s | 1.5 m/s |",
        "|---|---|---|---|---|---|",
    ]
    for tier_name, tier in TIERS.items():
        reference, _ = env_yaw_rates(tier, velqo.Integrator.RK4, dt=0.001, substeps=1)
        for name, integrator in INTEGRATORS.items():
            for substeps in (None, 1):
                rates, used = env_yaw_rates(tier, integrator, substeps=substeps)
                shown = f"{used} (default)" if substeps is None else f"{used}"
                errors = " | ".join(percent(e) for e in rates / reference - 1.0)
                lines.append(f"| {tier_name} | {name} | {shown} | {errors} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", help="also write the table to this file")
    parser.add_argument("--out", default="docs/accuracy.png")
    parser.add_argument("--envs", action="store_true", help="the environments' table alone")
    args = parser.parse_args()
    if args.envs:
        print(env_table())
        return
    results = measure()
    text = table(results)
    print(text)
    for (tier, integrator), dt in largest_sound_steps(results).items():
        shown = "none measured" if dt is None else f"{1000 * dt:g} ms"
        print(f"largest step within 2 % at 1-1.5 m/s, {tier} {integrator}: {shown}")
    if args.table:
        with open(args.table, "w", encoding="utf-8") as out:
            out.write(text)
    draw(results, args.out)


if __name__ == "__main__":
    main()
