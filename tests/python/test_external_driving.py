"""Simulation.set_inputs, set_states and state_log, and the agent index a policy learns."""

import numpy as np
import pytest
import velqo


def two_agents(policy=None):
    sim = velqo.Simulation(velqo.SimulationConfig())
    for name in ("a", "b"):
        spec = velqo.AgentSpec()
        spec.name = name
        spec.policy = policy
        sim.add_agent(spec)
    return sim


def test_set_inputs_drive_agents_without_policy_and_are_logged():
    sim = two_agents()
    sim.set_input_logging(True)
    sim.set_inputs(np.array([[0.1, 2.0], [0.0, -1.0]]))
    sim.run(3)
    assert sim.input_log_array()[:, :, 1].tolist() == [[2.0, -1.0]] * 3
    rows = sim.states()
    sim.set_states(np.array([1]), rows[:1])
    assert sim.states()[1].tobytes() == rows[0].tobytes()
    steps, agents, states = sim.state_log()
    assert steps.tolist() == [3] and agents.tolist() == [1]
    assert states.tobytes() == rows[:1].tobytes()


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda sim: sim.set_inputs(np.zeros((3, 2))), r"inputs must be .* shape \(2, 2\)"),
        (lambda sim: sim.set_inputs(np.zeros((2, 2), np.float32)), "inputs must be a float64"),
        (lambda sim: sim.set_states(np.array([2]), np.zeros((1, 28))), "agent indices below 2"),
        (lambda sim: sim.set_states(np.array([0, 1]), np.zeros((1, 28))), r"shape \(2, 28\)"),
        (lambda sim: sim.set_states(np.array([0.5]), np.zeros((1, 28))), "agents must be"),
    ],
)
def test_bad_arguments_raise_and_change_nothing(call, match):
    sim = two_agents()
    before = sim.states()
    with pytest.raises(ValueError, match=match):
        call(sim)
    assert sim.states().tobytes() == before.tobytes()


@pytest.mark.parametrize(
    ("value", "column", "message"),
    [
        (np.nan, 0, r'agent 1 \("b"\): steer_cmd must be finite, not nan$'),
        (np.inf, 1, r'agent 1 \("b"\): accel_cmd must be finite, not inf$'),
        (-np.inf, 1, r'agent 1 \("b"\): accel_cmd must be finite, not -inf$'),
    ],
)
def test_set_inputs_refuses_values_that_are_not_finite(value, column, message):
    sim = two_agents()
    sim.set_input_logging(True)
    sim.set_inputs(np.array([[0.1, 2.0], [0.0, -1.0]]))
    bad = np.array([[0.1, 2.0], [0.0, -1.0]])
    bad[1, column] = value
    with pytest.raises(ValueError, match=r"^velqo_sim: set_inputs: " + message):
        sim.set_inputs(bad)
    sim.run(2)  # under the inputs set before
    assert sim.input_log_array()[:, 1].tolist() == [[0.0, -1.0]] * 2
    assert np.isfinite(sim.states()).all()


def test_set_inputs_ignores_the_rows_of_agents_with_a_policy_even_when_not_finite():
    sim = velqo.Simulation(velqo.SimulationConfig())
    for name, policy in (
        ("driven", lambda state, time, rng: velqo.DriveInput(0.0, 1.0)),
        ("b", None),
    ):
        spec = velqo.AgentSpec()
        spec.name = name
        spec.policy = policy
        sim.add_agent(spec)
    sim.set_inputs(np.array([[np.nan, np.nan], [0.0, 1.0]]))
    sim.run(2)
    assert np.isfinite(sim.states()).all()


def test_a_policy_with_an_agent_keyword_learns_its_agent():
    seen = []

    def policy(state, time, rng, agent):
        seen.append(agent)
        return velqo.DriveInput()

    sim = two_agents(policy)
    sim.run(2)
    assert seen == [0, 1, 0, 1]
    classic = two_agents(lambda state, time, rng: velqo.DriveInput())
    classic.run(1)


@pytest.mark.parametrize(
    ("steps", "words"),
    [([99], "beyond the input log's 7 steps"), ([5, 2], "not in step order")],
    ids=["past the inputs", "out of step order"],
)
def test_replay_refuses_a_state_log_it_could_not_follow(steps, words):
    sim = velqo.Simulation(velqo.SimulationConfig())
    sim.add_agent(velqo.AgentSpec())
    sim.set_input_logging(True)
    sim.run(7)
    log = sim.input_log_array()
    before = sim.trajectory_hash()
    overrides = (np.array(steps), np.zeros(len(steps), dtype=np.int64), np.zeros((len(steps), 28)))
    with pytest.raises(ValueError, match=words):
        sim.replay(log, overrides)
    assert (sim.step_count, sim.trajectory_hash()) == (7, before)
