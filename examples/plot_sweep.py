"""
A sweep over speed and steer
============================

One scenario run many times with overrides: the L1 agent of ``step_steer.toml`` at five speeds
and five steer angles. ``velqo.sweep`` takes the runs as a list of override mappings (key paths
into the scenario) and any ``concurrent.futures.Executor``; the table it returns is the same
whatever ran it, and so is its sweep hash.
"""

# mypy: allow-untyped-calls

import concurrent.futures

import matplotlib.pyplot as plt
import numpy as np
import velqo

speeds = [2.0, 3.0, 4.0, 5.0, 6.0]  # [m/s]
steers = [0.02, 0.05, 0.08, 0.11, 0.14]  # [rad]
runs = [
    {
        "agents.bicycle.initial.speed": speed,
        "agents.bicycle.step_steer.target_speed": speed,
        "agents.bicycle.step_steer.steer": steer,
        "duration": 3.0,
    }
    for speed in speeds
    for steer in steers
]

with concurrent.futures.ProcessPoolExecutor(max_workers=2) as executor:
    result = velqo.sweep("step_steer.toml", runs, executor, metrics_agent="bicycle")
print(f"{len(result.rows)} runs, sweep hash {result.sweep_hash}")

# %%
# Each row holds the run's overrides, its seed and trajectory hash, and the metrics. Without tyre
# slip the car would turn at the kinematic yaw rate :math:`v \tan\delta / L`; the tyres' slip
# angles make it turn less (it understeers), more so as speed grows, and at the higher speeds
# and larger angles the front axle reaches its friction limit.

wheelbase = velqo.VehicleParams().lf + velqo.VehicleParams().lr  # [m]
figure, axis = plt.subplots(figsize=(7, 4.5), layout="constrained")
for speed in speeds:
    rows = [row for row in result.rows if row["agents.bicycle.initial.speed"] == speed]
    steer = np.array([row["agents.bicycle.step_steer.steer"] for row in rows])
    yaw_rate = np.array([row["max_yaw_rate"] for row in rows])
    (line,) = axis.plot(np.degrees(steer), yaw_rate, "o-", label=f"{speed:.0f} m/s")
    fine = np.linspace(0.0, steers[-1], 50)
    axis.plot(np.degrees(fine), speed * np.tan(fine) / wheelbase, ":", color=line.get_color())
axis.set(
    xlabel="steer [deg]",
    ylabel="max yaw rate [rad/s]",
    title="L1 step steer: simulated (solid), kinematic (dotted)",
)
axis.legend(title="speed")
plt.show()

# %%
# On a Dask cluster the same call takes the cluster's executor,
# ``distributed.Client("tcp://host:8786").get_executor()``, and gives the same table and hash.
