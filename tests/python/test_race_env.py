"""RaceEnv, checked by PettingZoo's own tests, and replayed from the simulation's logs."""

import numpy as np
import pytest
import velqo.envs
from pettingzoo.test import parallel_api_test, parallel_seed_test


def test_race_env_passes_pettingzoo_api_and_seed_tests():
    parallel_api_test(velqo.envs.RaceEnv(3, max_episode_steps=50), num_cycles=300)
    parallel_seed_test(lambda: velqo.envs.RaceEnv(3, track="twisty"))


def test_finished_cars_leave_agents_and_the_run_replays_to_its_hash():
    env = velqo.envs.RaceEnv(2, max_episode_steps=30)
    env.reset(seed=4)
    episodes = 0
    for step in range(100):
        if not env.agents:
            env.reset()
            episodes += 1
            continue
        speed = 1.0 if step % 2 else 0.5
        _, _, terminated, truncated, _ = env.step({a: [0.05, speed] for a in env.agents})
        assert all(terminated[a] or truncated[a] for a in set(terminated) - set(env.agents))
    assert episodes >= 2
    sim = env.simulation
    hash_of_run = sim.trajectory_hash()
    inputs, state_log = sim.input_log_array(), sim.state_log()
    assert len(state_log[0]) == 2 * (episodes + 1)
    sim.replay(inputs, state_log)
    assert sim.trajectory_hash() == hash_of_run
    sim.replay(inputs)
    assert sim.trajectory_hash() != hash_of_run


def test_race_env_refuses_bad_actions():
    env = velqo.envs.RaceEnv(2)
    env.reset(seed=0)
    for actions in [{"car_0": [0.0, np.nan]}, {"car_0": [0.0]}, {"car_9": [0.0, 0.0]}]:
        try:
            env.step(actions)
        except ValueError:
            continue
        raise AssertionError(f"{actions} was accepted")


def test_an_action_dict_that_leaves_out_a_live_agent_is_refused_by_name():
    env = velqo.envs.RaceEnv(3)
    env.reset(seed=0)
    before = env.simulation.states().copy()
    with pytest.raises(ValueError, match=r"^actions has no action for agent 'car_1', which is"):
        env.step({"car_0": [0.0, 1.0], "car_2": [0.0, 1.0]})
    assert env.simulation.states().tobytes() == before.tobytes()
    assert env.simulation.step_count == 0


def test_input_logs_are_optional_and_on_by_default():
    quiet, logged = velqo.envs.RaceEnv(2, log_inputs=False), velqo.envs.RaceEnv(2)
    for env in (quiet, logged):
        env.reset(seed=1)
        for _ in range(20):
            env.step({a: [0.0, 1.0] for a in env.agents})
        env.reset()
    assert len(quiet.simulation.input_log_array()) == 0
    assert len(quiet.simulation.state_log()[0]) == 0
    assert len(logged.simulation.state_log()[0]) == 2 * 2
    assert len(logged.simulation.input_log_array()) == 20
    assert quiet.simulation.trajectory_hash() == logged.simulation.trajectory_hash()
    with pytest.raises(ValueError, match="log_inputs must be True or False"):
        velqo.envs.RaceEnv(2, log_inputs=1)
