"""Makes the example logs of examples/identify: a car driven by a script, logged
at 100 Hz with the noise and bias of the sensors of a small car.

    python examples/identify/make_logs.py [OUT_DIR]

The car is the "true" car of true_car/car.toml: the default 1/10-scale car
with softer front and stiffer rear tyres, less grip and more yaw inertia. It is
simulated by the L2 double-track model at 1 kHz with portable maths; the
commands change every 10 ms, as a 100 Hz controller's do. The logs:

    ramp.parquet      30 s at 3 m/s with the steer ramped slowly from 0 to 0.32 rad:
                      the steady-state ramp steer that finds the friction limit
    free.parquet      60 s of free driving: smooth random steer, speed 2-5 m/s
    slalom.parquet    20 s of a sine steer at 3.5 m/s, kept out of the fit (held out)

Each log measures vx (wheel odometry, noise 0.02 m/s), vy (optical flow,
0.03 m/s), yaw_rate (gyro, 0.01 rad/s, offset 0.004 rad/s), ax and ay
(accelerometer, 0.08 m/s^2, offsets 0.05 and -0.04 m/s^2) and omega_w (mean
wheel speed, 0.4 rad/s), stored in single precision as a logger would. Noise
comes from velqo's own random stream, so the same seed gives the same logs.
"""

import math
import pathlib
import sys

import numpy as np
import velqo

SAMPLE_RATE = 100.0  # [Hz] of the logs
SUBSTEPS = 10  # model steps per sample: the car is simulated at 1 kHz
NOISE = {  # channel -> (standard deviation, offset) [the channel's unit]
    "vx": (0.02, 0.0),
    "vy": (0.03, 0.0),
    "yaw_rate": (0.01, 0.004),
    "ax": (0.08, 0.05),
    "ay": (0.08, -0.04),
    "omega_w": (0.4, 0.0),
}
_STATE = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}
_DIAGNOSTIC = {name: i for i, name in enumerate(velqo.DIAGNOSTIC_FIELDS)}


def true_car():
    """The car the example logs were driven with."""
    car = velqo.VehicleParams()
    car.c_alpha_f = 380.0
    car.c_alpha_r = 520.0
    car.izz = 0.058
    car.tyre_front.mu_y0 = 0.95
    car.tyre_rear.mu_y0 = 0.95
    return car


def ramp_steer(duration=30.0, speed=3.0, steer_end=0.32):
    """Steer [rad] and target speed [m/s] per sample of a slow steer ramp."""
    t = np.arange(round(duration * SAMPLE_RATE)) / SAMPLE_RATE
    return t, steer_end * t / duration, np.full(t.size, speed)


def free_driving(duration=60.0, seed=11):
    """Smooth random steer and speed: sums of sines of random frequency and phase."""
    rng = velqo.Rng(seed, velqo.Maths.Portable)
    t = np.arange(round(duration * SAMPLE_RATE)) / SAMPLE_RATE
    steer_waves = [(rng.uniform(0.15, 1.2), rng.uniform(0.0, 6.3)) for _ in range(5)]
    speed_waves = [(rng.uniform(0.03, 0.15), rng.uniform(0.0, 6.3)) for _ in range(3)]
    steer = np.array(
        [sum(0.06 * math.sin(2.0 * math.pi * f * x + p) for f, p in steer_waves) for x in t]
    )
    speed = np.array(
        [3.5 + sum(0.5 * math.sin(2.0 * math.pi * f * x + p) for f, p in speed_waves) for x in t]
    )
    return t, steer, speed


def slalom(duration=20.0, speed=3.5, amplitude=0.15, frequency=0.7):
    t = np.arange(round(duration * SAMPLE_RATE)) / SAMPLE_RATE
    steer = np.array([amplitude * math.sin(2.0 * math.pi * frequency * x) for x in t])
    return t, steer, np.full(t.size, speed)


def simulate_log(car, time, steer, target_speed, noise=NOISE, seed=1, tier=None):
    """The log of CAR driven with STEER [rad] while a speed controller follows
    TARGET_SPEED [m/s], one entry per sample at TIME [s]; a pandas DataFrame.
    NOISE: channel -> (standard deviation, offset); None for clean channels."""
    import pandas as pd

    tier = velqo.Tier.L2_DoubleTrack if tier is None else tier
    model = velqo.VehicleModel.create(tier, car, velqo.Integrator.RK4, velqo.Maths.Portable)
    dt = 1.0 / SAMPLE_RATE
    state = velqo.states_to_array([velqo.VehicleState()])
    state[0, _STATE["vel_body.x"]] = target_speed[0]
    diagnostics = np.zeros((1, len(velqo.DIAGNOSTIC_FIELDS)))
    # A step of zero length fills the derived outputs (wheel speeds, loads) and
    # the accelerations of the start; only the single step takes a zero step.
    start = velqo.array_to_states(state)[0]
    start_diagnostics = velqo.StepDiagnostics()
    model.step(start, velqo.DriveInput(), 0.0, start_diagnostics)
    state[:] = velqo.states_to_array([start])
    diagnostics[0, _DIAGNOSTIC["ax"]] = start_diagnostics.ax
    diagnostics[0, _DIAGNOSTIC["ay"]] = start_diagnostics.ay
    columns = {name: np.empty(time.size) for name in ("steer_cmd", "accel_cmd", *NOISE)}
    for k in range(time.size):
        _record(columns, k, state, diagnostics)
        vx = state[0, _STATE["vel_body.x"]]
        accel = min(max(2.0 * (target_speed[k] - vx), -3.0), 3.0)
        columns["steer_cmd"][k] = steer[k]
        columns["accel_cmd"][k] = accel
        command = np.array([[steer[k], accel]])
        for _ in range(SUBSTEPS):
            model.step_many(state, command, dt / SUBSTEPS, diagnostics)
    rng = velqo.Rng(seed, velqo.Maths.Portable)
    for channel, (deviation, offset) in (noise or {}).items():
        draws = np.array([rng.normal(0.0, deviation) for _ in range(time.size)])
        columns[channel] = columns[channel] + offset + draws
    return pd.DataFrame({"time": time, **columns})


def _record(columns, k, state, diagnostics):
    columns["vx"][k] = state[0, _STATE["vel_body.x"]]
    columns["vy"][k] = state[0, _STATE["vel_body.y"]]
    columns["yaw_rate"][k] = state[0, _STATE["rates.z"]]
    columns["ax"][k] = diagnostics[0, _DIAGNOSTIC["ax"]]
    columns["ay"][k] = diagnostics[0, _DIAGNOSTIC["ay"]]
    w = [state[0, _STATE[f"omega_w[{i}]"]] for i in range(4)]
    columns["omega_w"][k] = ((w[0] + w[1]) + (w[2] + w[3])) * 0.25


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    car = true_car()
    velqo.save_car(
        car,
        out / "true_car",
        source="The true car of the example logs (make_logs.py): the default car with "
        "c_alpha_f 380, c_alpha_r 520, izz 0.058 and mu_y0 0.95 on both axles.",
    )
    for name, manoeuvre, seed in (
        ("ramp", ramp_steer(), 1),
        ("free", free_driving(), 2),
        ("slalom", slalom(), 3),
    ):
        log = simulate_log(car, *manoeuvre, seed=seed)
        # As a logger stores them: single precision for the commands and sensors.
        log = log.astype({column: "float32" for column in log.columns if column != "time"})
        log.to_parquet(out / f"{name}.parquet", index=False, compression="zstd")
        print(f"wrote {out / name}.parquet: {len(log)} samples")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
