"""The step-size guard of Simulation: SimulationConfig.step_check and velqo.StepSizeWarning."""

import pathlib
import pickle
import warnings

import numpy as np
import pytest
import velqo

STEER = 0.1  # [rad]
SPEED = 1.5  # [m/s]


def steady_turn(revision=velqo.Revision.R2):
    """L1 in its steady turn at 1.5 m/s under STEER, found at a 0.1 ms step, speed held."""
    model = velqo.VehicleModel.create(
        velqo.Tier.L1_Bicycle,
        velqo.VehicleParams(),
        velqo.Integrator.RK4,
        velqo.Maths.CLibrary,
        revision,
    )
    state = model.initial_state(speed=SPEED)
    for _ in range(30000):
        model.step(state, velqo.DriveInput(STEER, 0.0), 1e-4)
        state.vel_body.x = SPEED
    return state


def turning_simulation(dt, step_check="warn", state=None, policy=None):
    config = velqo.SimulationConfig()
    config.dt = dt
    config.revision = velqo.Revision.R2
    config.step_check = step_check
    sim = velqo.Simulation(config)
    spec = velqo.AgentSpec()
    spec.name = "turner"
    spec.tier = velqo.Tier.L1_Bicycle
    spec.initial_state = steady_turn() if state is None else state
    spec.policy = policy
    sim.add_agent(spec)
    sim.set_inputs(np.array([[STEER, 0.0]]))
    return sim


@pytest.fixture(scope="module")
def turn():
    return steady_turn()


def test_a_step_above_the_limit_warns_once_naming_the_agent_step_and_limit(turn):
    sim = turning_simulation(0.01, state=turn)
    with pytest.warns(velqo.StepSizeWarning) as caught:
        sim.run(200)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert "'turner'" in message and "dt = 0.01 s" in message
    limit = float(message.split("limit of ")[1].split(" s")[0])
    assert 0.005 < limit < 0.01
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sim.run(200)  # once per agent


def a_noisy_turn(state, time, rng):
    return velqo.DriveInput(STEER + 1e-6 * rng.uniform(), 0.0)


def test_a_policy_s_agent_is_checked_with_the_input_it_is_about_to_step_with(turn):
    with pytest.warns(velqo.StepSizeWarning, match="'turner'"):
        turning_simulation(0.01, state=turn, policy=a_noisy_turn).advance()


def test_a_step_below_the_limit_and_off_are_silent(turn):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        turning_simulation(0.001, state=turn).run(500)
        turning_simulation(0.01, "off", state=turn).run(200)


def test_error_refuses_before_stepping_naming_the_agent(turn):
    sim = turning_simulation(0.01, "error", state=turn, policy=a_noisy_turn)
    for _ in range(2):
        with pytest.raises(ValueError, match="'turner'"):
            sim.advance()
        assert sim.step_count == 0
    # The policy's draw was put back.
    fresh = turning_simulation(0.01, "off", state=turn, policy=a_noisy_turn)
    assert sim.rng(0).next_u64() == fresh.rng(0).next_u64()


def test_the_check_changes_no_bit_of_a_trajectory(turn):
    hashes = []
    for step_check in ["off", "warn"]:
        sim = turning_simulation(0.01, step_check, state=turn)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sim.run(300)
        hashes.append(sim.trajectory_hash())
    assert hashes[0] == hashes[1]


def test_step_check_takes_three_words_and_pickles():
    config = velqo.SimulationConfig()
    assert config.step_check == "warn"
    with pytest.raises(ValueError, match='"warn", "error" or "off"'):
        config.step_check = "loud"
    for word in ["warn", "error", "off"]:
        config.step_check = word
        assert pickle.loads(pickle.dumps(config)).step_check == word


def test_a_scenario_s_step_check_reaches_the_config_and_not_the_digest(tmp_path):
    root = pathlib.Path(__file__).resolve().parents[2]
    text = (root / "examples" / "step_steer.toml").read_text()
    text = text.replace('"../cars', f'"{root.as_posix()}/cars')
    plain, checked = tmp_path / "plain.toml", tmp_path / "checked.toml"
    plain.write_text(text)
    checked.write_text('step_check = "off"\n' + text)
    without, with_key = velqo.load_scenario(plain), velqo.load_scenario(checked)
    assert without.config().step_check == "warn" and with_key.config().step_check == "off"
    assert with_key.digest() == without.digest()
