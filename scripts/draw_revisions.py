"""Checks revisions R1 and R2 against first-principles formulas where learning and control
begin (at rest, at low speed, in reverse, at the friction limit), prints the table, and
draws R1 against R2 starting from rest, parked and reversing (docs/revisions.png).

    .venv/bin/python scripts/draw_revisions.py [--out docs/revisions.png]
"""

import argparse
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import velqo

DT = 0.001  # [s]
TIERS = {"L1": velqo.Tier.L1_Bicycle, "L2": velqo.Tier.L2_DoubleTrack}
REVISIONS = {"R1": velqo.Revision.R1, "R2": velqo.Revision.R2}


def model(tier, revision, params=None):
    return velqo.VehicleModel.create(
        TIERS[tier], params or velqo.VehicleParams(), revision=REVISIONS[revision]
    )


def holding_accel(params, vx):
    """The acceleration command [m/s^2] that balances drag and rolling resistance at vx."""
    drag = params.drag_coeff * vx * abs(vx)
    roll = params.roll_resist * params.mass * 9.80665 * math.tanh(vx / params.v_eps)
    return (drag + roll) / params.mass


def drive(car, state, steer, accel, seconds, each=None):
    """Steps state in place; returns the samples each(state, diagnostics) gave."""
    diagnostics = velqo.StepDiagnostics()
    command = velqo.DriveInput(steer_cmd=steer, accel_cmd=accel)
    samples = []
    for _ in range(round(seconds / DT)):
        car.step(state, command, DT, diagnostics)
        if each is not None:
            samples.append(each(state, diagnostics))
    return samples


def parked(tier, revision, steer=0.1, seconds=10.0):
    """Heading change [rad] and distance [m] of a car at rest, wheels steered, no command."""
    car = model(tier, revision)
    state = car.initial_state(0.0, 0.0, 0.0, 0.0)
    state.steer = steer
    headings = drive(car, state, steer, 0.0, seconds, lambda s, d: (s.yaw, s.pos.x, s.pos.y))
    return np.array(headings)


def curvature_ratio(tier, revision, speed, steer=0.05):
    """Settled r / vx over the kinematic tan(steer) / L at a held speed."""
    car = model(tier, revision)
    params = car.params
    state = car.initial_state(0.0, 0.0, 0.0, speed)
    drive(car, state, steer, holding_accel(params, speed), 4.0)
    return (state.yaw_rate / state.vel_body.x) / (math.tan(state.steer) / params.wheelbase)


def launch(tier, revision, steer=0.05, seconds=0.3):
    """Sideslip angle [rad] against time, full throttle from rest with the wheels steered."""
    car = model(tier, revision)
    state = car.initial_state(0.0, 0.0, 0.0, 0.0)
    state.steer = steer
    return np.array(
        drive(
            car,
            state,
            steer,
            car.params.accel_max,
            seconds,
            lambda s, d: math.atan2(s.vel_body.y, s.vel_body.x) if s.vel_body.x > 0 else 0.0,
        )
    )


def reverse(tier, revision, steer, seconds=4.0, speed=-1.0):
    """Path and the settled yaw rate over the kinematic vx tan(steer) / L, reversing."""
    car = model(tier, revision)
    params = car.params
    state = car.initial_state(0.0, 0.0, 0.0, speed)
    path = drive(
        car, state, steer, holding_accel(params, speed), seconds, lambda s, d: (s.pos.x, s.pos.y)
    )
    kinematic = state.vel_body.x * math.tan(state.steer) / params.wheelbase
    return np.array(path), state.yaw_rate / kinematic if kinematic else float("nan"), state


def leftover_lags(revision, seconds=2.0):
    """Distance [m] and speed [m/s] of an L2 car left at rest with tyre lags of 0.05 rad."""
    car = model("L2", revision)
    state = car.initial_state(0.0, 0.0, 0.0, 0.0)
    state.alpha_lag = (0.05, 0.05, 0.05, 0.05)
    drive(car, state, 0.0, 0.0, seconds)
    return math.hypot(state.pos.x, state.pos.y), math.hypot(state.vel_body.x, state.vel_body.y)


def braking_in_a_turn(revision):
    """Largest combined acceleration over mu_clip g, braking at the command's limit from
    6 m/s with steer 0.25, no drag or rolling resistance."""
    params = velqo.VehicleParams()
    params.drag_coeff = 0.0
    params.roll_resist = 0.0
    car = model("L1", revision, params)
    state = car.initial_state(0.0, 0.0, 0.0, 6.0)
    combined = drive(car, state, 0.25, -params.decel_max, 0.5, lambda s, d: math.hypot(d.ax, d.ay))
    return max(combined) / (params.mu_clip * 9.80665)


def lags_text(revision):
    distance, speed = leftover_lags(revision)
    return f"{distance:.3g} m, {speed:.2g} m/s"


def table():
    rows = []
    for revision in REVISIONS:
        for tier in TIERS:
            heading = parked(tier, revision)
            _, reverse_ratio, _ = reverse(tier, revision, 0.05)
            _, _, straight = reverse(tier, revision, 0.0)
            rows.append(
                (
                    f"{revision} {tier}",
                    f"{abs(heading[-1, 0]):.3g}",
                    f"{curvature_ratio(tier, revision, 0.05):.3f}",
                    f"{curvature_ratio(tier, revision, 0.4):.3f}",
                    f"{math.degrees(np.max(np.abs(launch(tier, revision, seconds=1.0)))):.2f}",
                    f"{reverse_ratio:.3f}",
                    f"{straight.pos.y:.3g}",
                    lags_text(revision) if tier == "L2" else "",
                    f"{braking_in_a_turn(revision):.4f}" if tier == "L1" else "",
                )
            )
    header = (
        "revision, tier",
        "parked 10 s: |yaw| [rad]",
        "curvature/kinematic at 0.05 m/s",
        "at 0.4 m/s",
        "launch: max sideslip [deg]",
        "reverse 1 m/s: r/kinematic",
        "straight reverse: y [m]",
        "lags 0.05 at rest, 2 s",
        "braking in a turn: a/(mu g)",
    )
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def draw(out):
    figure, axes = plt.subplots(1, 3, figsize=(16, 4.6))
    styles = {"R1": dict(linestyle="--"), "R2": dict(linestyle="-")}
    colours = {"L1": "tab:blue", "L2": "tab:orange"}

    ax = axes[0]
    for revision in REVISIONS:
        for tier in TIERS:
            sideslip = launch(tier, revision)
            t = np.arange(1, len(sideslip) + 1) * DT
            ax.plot(
                t,
                np.degrees(sideslip),
                color=colours[tier],
                label=f"{tier} {revision}",
                **styles[revision],
            )
    kinematic = math.degrees(math.atan(0.5 * math.tan(0.05)))
    ax.axhline(kinematic, color="grey", linewidth=0.8, label="kinematic")
    ax.set(
        title="From rest: full throttle, steer 0.05 rad",
        xlabel="time [s]",
        ylabel="sideslip angle [deg]",
    )
    ax.legend(fontsize=8)

    ax = axes[1]
    for revision in REVISIONS:
        for tier in TIERS:
            heading = parked(tier, revision)
            t = np.arange(1, len(heading) + 1) * DT
            ax.plot(
                t,
                heading[:, 0],
                color=colours[tier],
                label=f"{tier} {revision}",
                **styles[revision],
            )
    ax.set(title="Parked: steer 0.1 rad, no command", xlabel="time [s]", ylabel="heading [rad]")
    ax.legend(fontsize=8)

    ax = axes[2]
    for revision in REVISIONS:
        for tier in TIERS:
            path, _, _ = reverse(tier, revision, 0.2, seconds=6.0)
            ax.plot(
                path[:, 0],
                path[:, 1],
                color=colours[tier],
                label=f"{tier} {revision}",
                **styles[revision],
            )
    params = velqo.VehicleParams()
    # The centre of mass on the kinematic circle about the rear axle's turning centre.
    radius = math.hypot(params.wheelbase / math.tan(0.2), params.lr)
    angle = np.linspace(0.0, 6.0 / radius, 200)
    ax.plot(
        -radius * np.sin(angle),
        radius * (1.0 - np.cos(angle)),
        color="grey",
        linewidth=0.8,
        label="kinematic",
    )
    ax.set(
        title="Reversing at 1 m/s, steer 0.2 rad", xlabel="x [m]", ylabel="y [m]", aspect="equal"
    )
    ax.legend(fontsize=8)

    figure.tight_layout()
    figure.savefig(out, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="docs/revisions.png")
    parser.add_argument("--no-table", action="store_true")
    args = parser.parse_args()
    if not args.no_table:
        table()
    draw(args.out)


if __name__ == "__main__":
    main()
