"""The simulation layer as Python sees it: policies, views, logs, hashes, manifests."""

import gc

import pytest
import velqo

OFFSET_BASIS = "cbf29ce484222325"
OUT_OF_RANGE = "velqo_sim: agent index out of range"


def agent(name="car", tier=velqo.Tier.L1_Bicycle, policy=None, vx=0.0):
    spec = velqo.AgentSpec()
    spec.name = name
    spec.tier = tier
    spec.policy = policy
    spec.initial_state.vel_body.x = vx
    return spec


def test_rng_and_hash_reference_values():
    assert velqo.Rng(0).next_u64() == velqo.derive_seed(0, 0) == 0xE220A8397B1DCDAF
    assert velqo.derive_seed(master_seed=0, stream_index=1) == 0x6E789E6AA1B965F4
    assert velqo.Rng().uniform() == velqo.Rng(0).uniform() == (0xE220A8397B1DCDAF >> 11) * 2.0**-53
    assert velqo.Rng(seed=2**64 - 1).next_u64() >= 0
    with pytest.raises(TypeError):
        velqo.Rng(-1)
    with pytest.raises(TypeError):
        velqo.Rng(2**64)
    r = velqo.Rng(5)
    assert r.uniform(lo=2.0, hi=3.0) >= 2.0
    assert isinstance(r.normal(mean=1.0, stddev=0.0), float)
    h = velqo.TrajectoryHash()
    assert h.hex() == velqo.hash_text("") == OFFSET_BASIS
    assert velqo.hash_text("a") == "af63dc4c8601ec8c"
    assert velqo.hash_text("abc") == "e71fa2190541574b"
    assert velqo.hash_text("ab\0cd") == velqo.hash_text("ab")
    h.update_text("abc")
    assert h.hex() == "e71fa2190541574b" and h.value() == 0xE71FA2190541574B
    zero, negative_zero = velqo.TrajectoryHash(), velqo.TrajectoryHash()
    zero.update(0.0)
    negative_zero.update(value=-0.0)
    assert zero.hex() == negative_zero.hex() == "a8c7f832281a39c5"
    state_hash = velqo.TrajectoryHash()
    state_hash.update_state(velqo.VehicleState())
    assert state_hash.hex() == "39001cd93b6ec804"


def test_simulation_defaults_and_refusals():
    sim = velqo.Simulation()
    assert (sim.dt, sim.step_count, sim.time, sim.agent_count) == (0.001, 0, 0.0, 0)
    assert sim.trajectory_hash() == OFFSET_BASIS
    with pytest.raises(IndexError, match=f"^{OUT_OF_RANGE}$"):
        sim.state(0)
    with pytest.raises(TypeError):
        sim.state(-1)
    config = velqo.SimulationConfig()
    config.dt = 0.0
    with pytest.raises(ValueError, match=r"^velqo_sim: dt must be positive \[s\]$"):
        velqo.Simulation(config)
    config.dt = 0.01
    config.hash_stride = 0
    with pytest.raises(ValueError, match=r"^velqo_sim: hash_stride must be at least 1$"):
        velqo.Simulation(config)
    with pytest.raises(ValueError, match=r"^velqo_sim: duration must not be negative$"):
        sim.run_for(-1.0)
    with pytest.raises(TypeError):
        sim.run(-1)
    with pytest.raises(ValueError, match="Tier L3_Extended"):
        sim.add_agent(agent(tier=velqo.Tier.L3_Extended))
    assert sim.agent_count == 0


def test_config_is_copied_at_construction():
    config = velqo.SimulationConfig()
    sim = velqo.Simulation(config=config)
    config.dt = 0.5
    assert sim.dt == 0.001


def test_python_policy_gets_copies_and_the_log_is_step_major():
    seen = []

    def policy(state, t, rng):
        seen.append((t, rng.uniform()))
        state.pos.x = 100.0  # a copy: the agent is not moved by this
        return velqo.DriveInput(0.1, 1.0)

    sim = velqo.Simulation()
    assert sim.add_agent(agent("a", policy=policy)) == 0
    assert sim.add_agent(agent("b", policy=policy)) == 1
    sim.set_input_logging(True)
    assert sim.input_logging
    sim.run(2)
    log = sim.input_log()
    assert len(log) == 4
    assert all((u.steer_cmd, u.accel_cmd) == (0.1, 1.0) for u in log)
    assert sim.state(0).pos.x < 1.0
    # The stream handed over is a copy, so every step draws the same value.
    draws_of_agent0 = [seen[0][1], seen[2][1]]
    assert draws_of_agent0[0] == draws_of_agent0[1]
    assert [t for t, _ in seen] == [0.0, 0.0, 0.001, 0.001]
    log[0].steer_cmd = 5.0
    assert sim.input_log()[0].steer_cmd == 0.1


def test_policy_property_forwards_and_none_means_empty():
    spec = velqo.AgentSpec()
    assert spec.policy is None

    def policy(state, t, rng):
        return velqo.DriveInput(0.2, 0.0)

    spec.policy = policy
    forwarded = spec.policy
    assert forwarded is not policy
    assert forwarded(velqo.VehicleState(), 0.0, velqo.Rng()).steer_cmd == 0.2
    spec.policy = None
    assert spec.policy is None
    with pytest.raises(TypeError):
        spec.policy = 3


def test_policy_failures_leave_the_simulation_unchanged():
    sim = velqo.Simulation()
    sim.add_agent(agent(policy=lambda s, t, r: velqo.DriveInput(0.0, 1.0)))
    sim.set_input_logging(True)
    sim.advance()
    before = (sim.step_count, sim.state(0).vel_body.x, len(sim.input_log()), sim.trajectory_hash())

    class Refused(Exception):
        pass

    def raising(state, t, rng):
        raise Refused("no")

    sim.add_agent(agent(policy=raising))
    after_add = sim.trajectory_hash()
    with pytest.raises(Refused):
        sim.advance()
    sim2 = velqo.Simulation()
    sim2.add_agent(agent(policy=lambda s, t, r: None))
    with pytest.raises(RuntimeError, match="must return a DriveInput, not NoneType"):
        sim2.advance()
    assert sim2.step_count == 0
    assert (sim.step_count, sim.state(0).vel_body.x, len(sim.input_log())) == before[:3]
    assert sim.trajectory_hash() == after_add


def test_a_policy_cannot_change_the_simulation_calling_it():
    sim = velqo.Simulation()
    calls = []

    def meddling(state, t, rng):
        for action in (
            sim.advance,
            sim.reset,
            lambda: sim.add_agent(agent()),
            lambda: sim.replay([]),
            lambda: sim.run(1),
            lambda: sim.run_for(1.0),
        ):
            try:
                action()
            except RuntimeError as error:
                calls.append(str(error))
        return velqo.DriveInput()

    sim.add_agent(agent(policy=meddling))
    sim.advance()
    assert len(calls) == 6 and all(text.startswith("velqo_sim: ") for text in calls)
    assert (sim.step_count, sim.agent_count) == (1, 1)


def test_views_keep_the_simulation_alive_and_survive_add_agent():
    sim = velqo.Simulation()
    sim.add_agent(agent(vx=1.0))
    state, diagnostics, model, rng = sim.state(0), sim.diagnostics(0), sim.model(0), sim.rng(0)
    for i in range(50):
        sim.add_agent(agent(name=str(i)))
    sim.advance()
    assert diagnostics.tier == velqo.Tier.L1_Bicycle
    assert state.vel_body.x == sim.state(0).vel_body.x < 1.0
    assert model.state_dimension == 6
    state.pos.x = 1.0
    assert sim.state(0).pos.x == 1.0
    first = velqo.Rng(velqo.derive_seed(0, 0)).next_u64()
    assert rng.next_u64() == first  # a view of the agent's own stream
    del sim
    gc.collect()
    assert state.pos.x == 1.0 and model.tier == velqo.Tier.L1_Bicycle


def test_index_errors():
    sim = velqo.Simulation()
    sim.add_agent(agent())
    sim.add_agent(agent())
    for call in (sim.state, sim.diagnostics, sim.model, sim.rng, sim.agent_trajectory_hash):
        with pytest.raises(IndexError, match=f"^{OUT_OF_RANGE}$"):
            call(5)


def test_diagnostics_not_kept_change_no_hash_and_are_refused():
    config = velqo.SimulationConfig()
    assert config.keep_diagnostics is True
    hashes = []
    for keep in (True, False):
        config.keep_diagnostics = keep
        sim = velqo.Simulation(config)
        sim.add_agent(agent(tier=velqo.Tier.L2_DoubleTrack, policy=velqo.step_steer()))
        sim.run(50)
        hashes.append(sim.trajectory_hash())
    assert hashes[0] == hashes[1]
    with pytest.raises(RuntimeError, match=r"SimulationConfig\.keep_diagnostics is false\)$"):
        sim.diagnostics(0)


def mixed_scenario():
    """Agents over all three tiers: native policies (none, the native step-steer
    manoeuvre called through its wrapper) and Python policies."""
    sim = velqo.Simulation()
    sim.set_input_logging(True)
    native = velqo.step_steer()

    def weave(state, t, rng):
        return velqo.DriveInput(0.2 if int(t * 4) % 2 else -0.2, velqo.hold_speed(state, 3.0))

    def noisy(state, t, rng):
        return velqo.DriveInput(0.05 * rng.normal(), 1.0)

    for tier in (velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack):
        sim.add_agent(agent(f"{tier.name}-coasting", tier, None, vx=4.0))
        sim.add_agent(agent(f"{tier.name}-step-steer", tier, native, vx=5.0))
        sim.add_agent(agent(f"{tier.name}-weave", tier, weave, vx=2.0))
        sim.add_agent(agent(f"{tier.name}-noisy", tier, noisy, vx=1.0))
    return sim


def test_mixed_scenario_is_reproduced_by_reset_and_replay():
    sim = mixed_scenario()
    sim.run(1500)
    hashes = [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)]
    combined = sim.trajectory_hash()
    log = sim.input_log()
    agents = sim.agent_count
    assert agents == 12 and len(log) == 1500 * agents and len(set(hashes)) == agents

    sim.reset()
    assert sim.step_count == 0 and sim.input_log() == []
    sim.run(1500)
    assert [sim.agent_trajectory_hash(i) for i in range(agents)] == hashes

    sim.replay(sim.input_log())
    assert [sim.agent_trajectory_hash(i) for i in range(agents)] == hashes
    assert sim.trajectory_hash() == combined and sim.input_log() == []

    fresh = mixed_scenario()
    fresh.replay(tuple(log))
    assert fresh.trajectory_hash() == combined
    with pytest.raises(ValueError, match="not a multiple of the agent count"):
        fresh.replay(log[:-1])
    assert fresh.trajectory_hash() == combined and fresh.step_count == 1500


def test_conformance_run_from_python():
    first = velqo.make_conformance_run()
    assert first.agent_count == 1 and first.step_count == 0 and first.dt == 0.001
    assert first.trajectory_hash() == "f4ed18ebf16aa5cc"
    assert first.agent_trajectory_hash(0) == OFFSET_BASIS
    second = velqo.make_conformance_run(velqo.ConformanceSpec())
    first.run_for(first.dt * 1500)
    second.run(1500)
    assert first.trajectory_hash() == second.trajectory_hash()
    spec = velqo.ConformanceSpec()
    assert (spec.tier, spec.integrator, spec.seed, spec.duration) == (
        velqo.Tier.L1_Bicycle,
        velqo.Integrator.RK4,
        20260801,
        5.0,
    )
    spec.tier = velqo.Tier.L3_Extended
    with pytest.raises(ValueError):
        velqo.make_conformance_run(spec)


def test_step_steer_and_hold_speed():
    policy = velqo.step_steer()
    state = velqo.VehicleState()
    state.vel_body.x = 3.0
    assert velqo.hold_speed(state, 5.0) == 8.0
    assert velqo.hold_speed(state=state, target=3.0, gain=2.0) == 0.0
    before = policy(state, 0.999, velqo.Rng())
    at = policy(state, 1.0, velqo.Rng())
    assert (before.steer_cmd, at.steer_cmd, at.accel_cmd) == (0.0, 0.1, 8.0)
    spec = velqo.StepSteerSpec()
    spec.steer = -0.2
    assert velqo.step_steer(spec=spec)(state, 2.0, velqo.Rng()).steer_cmd == -0.2


def test_manifest_fields_and_write(tmp_path):
    config = velqo.SimulationConfig()
    config.schema_version = "1.0"
    config.master_seed = 7
    sim = velqo.Simulation(config)
    sim.add_agent(agent("ego", velqo.Tier.L2_DoubleTrack))
    sim.run(10)
    manifest = sim.manifest()
    assert (manifest.velqo_core_version, manifest.schema_version, manifest.steps) == (
        "0.2.0",
        "1.0",
        10,
    )
    assert manifest.integrator == "rk4" and manifest.master_seed == 7
    entry = manifest.agents[0]
    assert (entry.name, entry.tier, entry.params_digest) == (
        "ego",
        "L2_DoubleTrack",
        "7babfa471934f533",
    )
    assert entry.seed == velqo.derive_seed(7, 0)
    assert manifest.agent_trajectory_hashes == [sim.agent_trajectory_hash(0)]
    assert manifest.trajectory_hash == sim.trajectory_hash()
    assert manifest.libc_id == "glibc" and manifest.libc_version
    assert manifest.cxx_flags == "-O2 -g -DNDEBUG -ffp-contract=off"
    assert not hasattr(manifest, "ground_truth_enabled")
    with pytest.raises(AttributeError):
        manifest.dt = 1.0
    with pytest.raises(TypeError):
        velqo.RunManifest()
    digest = manifest.configuration_digest()
    sim.run(5)
    assert sim.manifest().configuration_digest() == digest
    path = tmp_path / "manifest.json"
    assert manifest.write(str(path)) is True
    assert path.read_text() == manifest.to_json()
    assert manifest.write(str(tmp_path / "missing" / "m.json")) is False
    del manifest, sim
    gc.collect()
    assert entry.name == "ego"  # the entry view keeps its manifest alive
