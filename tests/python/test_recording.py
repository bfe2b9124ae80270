"""Recording a run as arrays, the column names, and native policies as Python holds them."""

import numpy
import pytest
import velqo


def agent(name, tier, policy):
    spec = velqo.AgentSpec()
    spec.name = name
    spec.tier = tier
    spec.policy = policy
    spec.initial_state.vel_body.x = 4.0
    return spec


def two_tiers():
    sim = velqo.Simulation()
    sim.add_agent(agent("l1", velqo.Tier.L1_Bicycle, velqo.sine_steer()))

    def weave(state, t, rng):  # a Python policy: recorded the same way
        return velqo.DriveInput(0.1 * rng.normal(), velqo.hold_speed(state, 3.0))

    sim.add_agent(agent("l2", velqo.Tier.L2_DoubleTrack, weave))
    return sim


def test_field_names():
    assert len(velqo.STATE_FIELDS) == 28
    assert velqo.STATE_FIELDS[:4] == ("pos.x", "pos.y", "pos.z", "yaw")
    assert velqo.STATE_FIELDS[12] == "omega_w[0]" and velqo.STATE_FIELDS[-1] == "alpha_lag[3]"
    assert velqo.INPUT_FIELDS == ("steer_cmd", "accel_cmd")
    assert len(velqo.DIAGNOSTIC_FIELDS) == 41 and velqo.DIAGNOSTIC_FIELDS[-1] == "tier"
    assert "tyre_saturated[3]" in velqo.DIAGNOSTIC_FIELDS


def test_recording_is_what_step_gives_bit_for_bit():
    sim = two_tiers()
    sim.record()
    sim.run(300)
    recording = sim.recording()
    assert recording["time"].shape == recording["step"].shape == (300,)
    assert recording["states"].shape == (300, 2, 28)
    assert recording["inputs"].shape == (300, 2, 2)
    assert recording["diagnostics"].shape == (300, 2, 41)
    assert recording["step"][0] == 1 and recording["time"][-1] == 300 * sim.dt

    for index in range(2):
        model = sim.model(index)
        state, diagnostics = velqo.VehicleState(), velqo.StepDiagnostics()
        state.vel_body.x = 4.0
        states, diags = [], []
        for steer, accel in recording["inputs"][:, index]:
            model.step(state, velqo.DriveInput(steer, accel), sim.dt, diagnostics)
            states.append(
                [
                    state.pos.x,
                    state.yaw,
                    state.vel_body.y,
                    state.rates.z,
                    *state.omega_w,
                    state.steer,
                    *state.Fz,
                ]
            )
            diags.append(
                [
                    diagnostics.ay,
                    diagnostics.fz[3],
                    diagnostics.pack_current,
                    float(diagnostics.tier),
                ]
            )
        columns = [
            velqo.STATE_FIELDS.index(name)
            for name in (
                "pos.x",
                "yaw",
                "vel_body.y",
                "rates.z",
                "omega_w[0]",
                "omega_w[1]",
                "omega_w[2]",
                "omega_w[3]",
                "steer",
                "Fz[0]",
                "Fz[1]",
                "Fz[2]",
                "Fz[3]",
            )
        ]
        assert recording["states"][:, index, columns].tobytes() == numpy.array(states).tobytes()
        columns = [
            velqo.DIAGNOSTIC_FIELDS.index(name) for name in ("ay", "fz[3]", "pack_current", "tier")
        ]
        assert recording["diagnostics"][:, index, columns].tobytes() == numpy.array(diags).tobytes()

    plain = two_tiers()
    plain.run(300)
    assert plain.trajectory_hash() == sim.trajectory_hash()


def test_every_reset_replay_and_refusals():
    sim = two_tiers()
    with pytest.raises(ValueError, match="call record"):
        sim.recording()
    sim.set_input_logging(True)
    sim.record(every=4)
    sim.run(10)
    assert list(sim.recording()["step"]) == [4, 8]
    states = sim.recording()["states"]
    sim.replay(sim.input_log_array())
    assert sim.recording()["states"].tobytes() == states.tobytes()
    sim.reset()
    assert sim.recording()["states"].shape == (0, 2, 28)
    with pytest.raises(RuntimeError, match="stop_recording"):
        sim.add_agent(agent("late", velqo.Tier.L0_Kinematic, None))
    with pytest.raises(ValueError, match="at least 1"):
        sim.record(every=0)
    sim.stop_recording()
    sim.add_agent(agent("late", velqo.Tier.L0_Kinematic, None))


def test_take_hands_the_recording_over_without_a_copy():
    sim = two_tiers()
    sim.record(every=2)
    sim.run(10)
    copied = sim.recording()
    taken = sim.recording(take=True)
    for name, array in taken.items():
        assert array.tobytes() == copied[name].tobytes(), name
        assert not array.flags.owndata and array.base is not None, name  # the native memory
    assert sim.recording()["step"].shape == (0,)
    sim.run(2)
    assert list(sim.recording(take=True)["step"]) == [12]
    del sim
    assert taken["states"].sum() == copied["states"].sum()  # still readable


def test_native_policies_stay_native():
    spec = velqo.AgentSpec()
    spec.policy = velqo.ramp_steer()
    assert isinstance(spec.policy, velqo.NativePolicy)
    again = velqo.AgentSpec()
    again.policy = spec.policy
    state = velqo.VehicleState()
    assert again.policy(state, 5.0, velqo.Rng()).steer_cmd == 0.2
    with pytest.raises(TypeError):
        velqo.NativePolicy()


def test_logged_inputs_replays_by_step():
    sim = two_tiers()
    sim.set_input_logging(True)
    sim.run(50)
    log = sim.input_log_array()
    replayed = velqo.Simulation()
    for index in range(2):
        replayed.add_agent(
            agent(
                f"l{index + 1}", sim.model(index).tier, velqo.logged_inputs(log[:, index], sim.dt)
            )
        )
    replayed.run(50)
    assert replayed.trajectory_hash() == sim.trajectory_hash()
    with pytest.raises(ValueError, match="shape"):
        velqo.logged_inputs(log, sim.dt)
