"""Pickles and deep copies of velqo's objects come back bit for bit; a Simulation refuses."""

import copy
import pickle
import struct

import numpy as np
import pytest
import velqo

# A quiet NaN with a payload, which only a bit-exact round trip keeps.
NAN_WITH_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]


def bits(value):
    return struct.pack("<d", value)


def odd_state():
    state = velqo.VehicleState()
    state.yaw = -0.0
    state.pitch = NAN_WITH_PAYLOAD
    state.vel_body = velqo.Vec3(1.5, -2.25, 5e-324)
    return state


def round_trips(value):
    return [
        pickle.loads(pickle.dumps(value, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ] + [copy.deepcopy(value)]


def test_states_and_records_round_trip_bit_for_bit():
    state = odd_state()
    row = velqo.states_to_array([state]).tobytes()
    for back in round_trips(state):
        assert velqo.states_to_array([back]).tobytes() == row
    for back in round_trips(velqo.DriveInput(-0.0, NAN_WITH_PAYLOAD)):
        assert bits(back.steer_cmd) == bits(-0.0)
        assert bits(back.accel_cmd) == bits(NAN_WITH_PAYLOAD)
    record = velqo.StepDiagnostics()
    model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
    model.step(odd_state(), velqo.DriveInput(0.1, 1.0), 0.01, record)
    for back in round_trips(record):
        assert repr(back.fy) == repr(record.fy) and back.tier == record.tier


def coasting(state, time, rng):
    return velqo.DriveInput()


def test_params_model_config_and_agent_spec_round_trip():
    params = velqo.VehicleParams()
    params.mass = 3.25
    params.tyre_front.mu_y0 = 1.05
    model = velqo.VehicleModel.create(
        velqo.Tier.L2_DoubleTrack, params, velqo.Integrator.SemiImplicitEuler, velqo.Maths.Portable
    )
    for back in round_trips(model):
        assert (back.tier, back.integrator, back.maths) == (
            model.tier,
            model.integrator,
            model.maths,
        )
        assert velqo.params_digest(back.params) == velqo.params_digest(model.params)
    for back in round_trips(params.tyre_front):
        assert back.mu_y0 == 1.05
    config = velqo.SimulationConfig()
    config.dt = 0.002
    config.master_seed = 2**64 - 1
    config.keep_diagnostics = False
    for back in round_trips(config):
        assert (back.dt, back.master_seed, back.keep_diagnostics) == (0.002, 2**64 - 1, False)
    # A pickle from before keep_diagnostics existed holds two parts, and kept them.
    restore, (cls, state) = config.__reduce__()
    assert restore(cls, state[:2]).keep_diagnostics is True
    spec = velqo.AgentSpec()
    spec.name = "left"
    spec.initial_state = odd_state()
    spec.policy = coasting
    for back in round_trips(spec):
        assert back.name == "left" and back.policy(odd_state(), 0.0, velqo.Rng(1)).accel_cmd == 0.0
        assert velqo.states_to_array([back.initial_state]).tobytes() == (
            velqo.states_to_array([odd_state()]).tobytes()
        )


def test_simulation_refuses_with_type_error():
    sim = velqo.Simulation(velqo.SimulationConfig())
    for attempt in (lambda: pickle.dumps(sim), lambda: copy.deepcopy(sim)):
        with pytest.raises(TypeError, match="Simulation cannot be pickled"):
            attempt()
    assert np.isfinite(sim.states()).all()
