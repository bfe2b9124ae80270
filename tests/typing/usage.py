"""A user's typed program: checked with mypy --strict against the installed
package, so a stub that lost a type or a signature shows up as an error."""

import numpy as np
import numpy.typing as npt
import velqo


def straight_ahead(state: velqo.VehicleState, time: float, rng: velqo.Rng) -> velqo.DriveInput:
    return velqo.DriveInput(steer_cmd=0.0, accel_cmd=velqo.hold_speed(state, 3.0))


def step_one_second(tier: velqo.Tier) -> tuple[float, list[float]]:
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams())
    state, diagnostics = velqo.VehicleState(), velqo.StepDiagnostics()
    for _ in range(1000):  # 1 s at 1 kHz
        model.step(state, velqo.DriveInput(steer_cmd=0.1, accel_cmd=2.0), 0.001, diagnostics)
    return state.speed(), list(diagnostics.fz)


def lockstep_hashes() -> tuple[str, str, list[str]]:
    config = velqo.SimulationConfig()
    config.master_seed = 7
    simulation = velqo.Simulation(config)
    agent = velqo.AgentSpec()
    agent.tier = velqo.Tier.L1_Bicycle
    agent.policy = straight_ahead
    index: int = simulation.add_agent(agent)
    simulation.run_for(1.0)
    manifest = simulation.manifest()
    return (
        simulation.agent_trajectory_hash(index),
        manifest.configuration_digest(),
        [a.name for a in manifest.agents],
    )


def conformance_hash(integrator: velqo.Integrator = velqo.Integrator.RK4) -> str:
    spec = velqo.ConformanceSpec()
    spec.integrator = integrator
    simulation = velqo.make_conformance_run(spec)
    simulation.run_for(spec.duration)
    return simulation.trajectory_hash()


def portable_maths_record() -> tuple[velqo.Maths, str, str]:
    model = velqo.VehicleModel.create(
        velqo.Tier.L0_Kinematic, velqo.VehicleParams(), maths=velqo.Maths.Portable
    )
    spec = velqo.ConformanceSpec()
    spec.maths = model.maths
    simulation = velqo.make_conformance_run(spec)
    simulation.run_for(0.1)
    manifest = simulation.manifest()
    return simulation.model(0).maths, manifest.maths, manifest.maths_fingerprint


def many_cars_at_once(cars: int) -> tuple[list[velqo.VehicleState], str]:
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states = velqo.states_to_array([velqo.VehicleState() for _ in range(cars)])
    inputs = np.tile([0.1, 2.0], (cars, 1))
    diagnostics = np.zeros((cars, len(velqo.DIAGNOSTIC_FIELDS)))
    model.step_many(states, inputs, 0.001, diagnostics=diagnostics, threads=2)
    config = velqo.SimulationConfig()
    config.threads = 0
    simulation = velqo.Simulation(config)
    for state in velqo.array_to_states(states):
        agent = velqo.AgentSpec()
        agent.initial_state = state
        simulation.add_agent(agent)
    simulation.run(10)
    rows: npt.NDArray[np.float64] = simulation.states()
    return velqo.array_to_states(rows), simulation.trajectory_hash()


if __name__ == "__main__":
    version: str = velqo.__version__
    print(
        version,
        step_one_second(velqo.Tier.L2_DoubleTrack),
        lockstep_hashes(),
        many_cars_at_once(8)[1],
        portable_maths_record(),
        conformance_hash(),
    )


def jacobians_for_control(cars: int) -> tuple[npt.NDArray[np.float64], float]:
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states = model.initial_states(0.0, 0.0, 0.0, np.linspace(1.0, 3.0, cars))
    a, b = model.linearize_many(states, np.zeros((cars, 2)), 0.01, threads=0, substeps=2)
    start = model.initial_state(speed=2.0)
    one_a, one_b = model.linearize(start, velqo.DriveInput(0.1, 0.0), 0.01)
    model.step(start, velqo.DriveInput(0.1, 0.0), 0.02, substeps=2)
    limit: float = model.max_stable_dt(start, velqo.DriveInput(0.1, 0.0))
    return a[0] @ one_a + b[0] @ one_b.T, limit
