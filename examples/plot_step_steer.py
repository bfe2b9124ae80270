"""
Step steer at two tiers
=======================

The run of ``examples/step_steer.toml`` built in Python: the default car at the single-track
tier (L1) and at the double-track tier (L2), driven straight at 5 m/s, then given a steer step of
0.1 rad at 1 s. The simulation records every step natively; the picture is drawn from the
recording's arrays, whose columns ``velqo.STATE_FIELDS`` and ``velqo.DIAGNOSTIC_FIELDS`` name.
The agents' trajectory hashes are those ``python -m velqo run examples/step_steer.toml`` prints.
"""

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import velqo

config = velqo.SimulationConfig()
config.dt = 0.001  # [s]
simulation = velqo.Simulation(config)
tiers = {"bicycle": velqo.Tier.L1_Bicycle, "double track": velqo.Tier.L2_DoubleTrack}
for name, tier in tiers.items():
    start = velqo.VehicleState()
    start.vel_body = velqo.Vec3(5.0, 0.0)  # [m/s] forward
    manoeuvre = velqo.StepSteerSpec()
    manoeuvre.target_speed, manoeuvre.steer, manoeuvre.t_step = 5.0, 0.1, 1.0
    spec = velqo.AgentSpec()
    spec.name, spec.tier, spec.initial_state = name, tier, start
    spec.policy = velqo.step_steer(manoeuvre)  # native: no Python per step
    simulation.add_agent(spec)

simulation.record(every=1)
simulation.run_for(5.0)
recording = simulation.recording()
for index in range(simulation.agent_count):
    print(f"agent {index}: trajectory hash {simulation.agent_trajectory_hash(index)}")

# %%
# The recording holds ``states`` of shape (T, agents, 28) and ``diagnostics`` of shape
# (T, agents, 41). A column is looked up by name.
time = recording["time"]
states = recording["states"]
diagnostics = recording["diagnostics"]


def state(field: str, agent: int) -> npt.NDArray[np.float64]:
    return np.asarray(states[:, agent, velqo.STATE_FIELDS.index(field)])


def diagnostic(field: str, agent: int) -> npt.NDArray[np.float64]:
    return np.asarray(diagnostics[:, agent, velqo.DIAGNOSTIC_FIELDS.index(field)])


figure, axes = plt.subplots(2, 2, figsize=(9, 6.5), layout="constrained")
for agent, label in enumerate(("L1 bicycle", "L2 double track")):
    axes[0, 0].plot(state("pos.x", agent), state("pos.y", agent), label=label)
    axes[0, 1].plot(time, state("rates.z", agent), label=label)
    axes[1, 0].plot(time, diagnostic("ay", agent), label=label)
    axes[1, 1].plot(time, np.degrees(state("steer", agent)), label=label)
axes[0, 0].set(xlabel="x [m]", ylabel="y [m]", title="path", aspect="equal")
axes[0, 1].set(xlabel="time [s]", ylabel="yaw rate [rad/s]", title="yaw rate")
axes[1, 0].set(xlabel="time [s]", ylabel="a_y [m/s²]", title="lateral acceleration")
axes[1, 1].set(xlabel="time [s]", ylabel="steer [deg]", title="achieved steer angle")
axes[0, 0].legend()
plt.show()

# %%
# At L2 the steering servo takes a few hundredths of a second to reach the commanded angle and
# overshoots a little; the tyres' relaxation lags the lateral force behind the slip angle. The
# vertical loads show the load transfer onto the outer (right-hand) wheels in the left turn:

figure, axis = plt.subplots(figsize=(7, 3.5), layout="constrained")
for wheel, name in enumerate(("front left", "front right", "rear left", "rear right")):
    axis.plot(time, state(f"Fz[{wheel}]", 1), label=name)
axis.set(xlabel="time [s]", ylabel="F_z [N]", title="L2 wheel loads")
axis.legend(ncols=2)
plt.show()
