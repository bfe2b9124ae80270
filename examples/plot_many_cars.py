"""
Many cars at once
=================

``VehicleModel.step_many`` steps the rows of an (N, 28) array in place, without a Python object
per car and without the interpreter lock. Each row ends bit-identical to ``step`` on the same
state, whatever the thread count. The figure is the throughput this machine gave while the site
was built: million agent-steps per second against the number of cars, for the single-track tier in
both maths modes (the portable one runs cars side by side in vector lanes).
"""

import time

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import velqo


def moving_cars(count: int) -> npt.NDArray[np.float64]:
    start = velqo.VehicleState()
    start.vel_body = velqo.Vec3(5.0, 0.0)  # [m/s]
    return velqo.states_to_array([start] * count)


def throughput(model: velqo.VehicleModel, count: int, threads: int) -> float:
    """Million agent-steps per second: the better of two timings of 40,000 agent-steps."""
    states = moving_cars(count)
    inputs = np.tile([0.1, 1.0], (count, 1))  # [steer_cmd rad, accel_cmd m/s^2]
    steps = max(1, 40_000 // count)
    best = float("inf")
    for _ in range(2):
        began = time.perf_counter()
        for _ in range(steps):
            model.step_many(states, inputs, 0.001, threads=threads)
        best = min(best, time.perf_counter() - began)
    return count * steps / best / 1e6


# %%
# First the promise: a row stepped in a batch equals the same car stepped alone, bit for bit.

model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
batch = moving_cars(1000)
model.step_many(batch, np.tile([0.1, 1.0], (1000, 1)), 0.001, threads=2)
alone = velqo.array_to_states(moving_cars(1))[0]
model.step(alone, velqo.DriveInput(steer_cmd=0.1, accel_cmd=1.0), 0.001, None)
assert np.array_equal(batch[999], velqo.states_to_array([alone])[0])
print("row 999 of the batch equals the car stepped alone")

# %%
# Then the throughput, with one and two threads.

counts = [1, 64, 4096, 32768]
figure, axis = plt.subplots(figsize=(7, 4.5), layout="constrained")
for maths in (velqo.Maths.CLibrary, velqo.Maths.Portable):
    model = velqo.VehicleModel.create(
        velqo.Tier.L1_Bicycle, velqo.VehicleParams(), velqo.Integrator.RK4, maths
    )
    for threads, style in ((1, "o-"), (2, "s--")):
        rates = [throughput(model, count, threads) for count in counts]
        axis.plot(counts, rates, style, label=f"{maths.name}, {threads} thread(s)")
        print(f"{maths.name:9} threads={threads}: " + ", ".join(f"{r:.2f}" for r in rates))
axis.set(
    xscale="log",
    xlabel="cars N",
    ylabel="million agent-steps per second",
    title="L1 RK4 step_many at dt = 1 ms (this build machine, while it built)",
)
axis.set_ylim(bottom=0.0)
axis.legend()
plt.show()
