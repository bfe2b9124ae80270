"""The environments' step size: dt, substeps and their defaults, the steady turn they give,
and the step-size guard they run."""

import pickle
import warnings

import numpy as np
import pytest
import velqo
import velqo.envs
from gymnasium.vector import AutoresetMode

STEER = 0.1  # [rad]
# [m/s] speed-loop targets that settle at about 1.0, 1.2 and 1.5 m/s against the drag.
TARGETS = np.array([1.04, 1.24, 1.54])
YAW_RATE = velqo.STATE_FIELDS.index("rates.z")


def settled_yaw_rates(tier="L1_Bicycle", seconds=10.0, **options):
    """Three cars turning under STEER at TARGETS from rest: each one's yaw rate [rad/s]
    averaged over the last 2 s, and its speed then [m/s]."""
    env = velqo.envs.CarVectorEnv(
        3,
        tier=tier,
        action="speed",
        autoreset_mode=AutoresetMode.DISABLED,
        max_episode_steps=None,
        **options,
    )
    env.reset(seed=0)
    actions = np.column_stack([np.full(3, STEER), TARGETS])
    action_time = env.dt * env.control_period
    steps, tail = round(seconds / action_time), round(2.0 / action_time)
    total = np.zeros(3)
    for k in range(steps):
        env.step(actions)  # off the track (terminated), the car turns on: nothing resets
        if k >= steps - tail:
            total += env.states[:, YAW_RATE]
    return total / tail, env.states[:, 6].copy()


@pytest.mark.parametrize(
    ("options", "substeps"),
    [
        ({}, 5),  # 10 ms in substeps of 2 ms with RK4
        ({"integrator": velqo.Integrator.SemiImplicitEuler}, 10),  # 1 ms with Euler
        ({"dt": 0.005}, 3),  # a step that is no whole number of 2 ms takes one more
        ({"dt": 0.001}, 1),
        ({"tier": "L2_DoubleTrack"}, 5),
        ({"tier": "L0_Kinematic"}, 1),  # no fast motion to follow
        ({"substeps": 2}, 2),
    ],
)
def test_every_env_takes_and_shows_dt_and_substeps_with_accurate_defaults(options, substeps):
    envs = [
        velqo.envs.CarEnv(**options),
        velqo.envs.CarVectorEnv(2, control_period=2, **options),
        velqo.envs.RaceEnv(**options),
    ]
    for env in envs:
        assert env.dt == options.get("dt", 0.01)
        assert env.substeps == substeps
        batch = pickle.loads(pickle.dumps(env))._batch
        assert (batch.dt, batch.substeps) == (env.dt, substeps)
    assert envs[1].control_period == 2


@pytest.mark.parametrize(
    ("options", "match"),
    [
        ({"substeps": 0}, "substeps must be at least 1"),
        ({"substeps": 1.5}, "substeps must be a whole number"),
        ({"control_period": 10**6}, "give substeps"),
        ({"control_period": 10**5, "substeps": 11}, "substeps must be at most 10"),
        ({"step_check": "loud"}, "step_check must be 'warn', 'error' or 'off'"),
    ],
)
def test_substeps_and_step_check_outside_their_ranges_are_refused_by_name(options, match):
    with pytest.raises(ValueError, match=match):
        velqo.envs.CarEnv(**options)


@pytest.mark.parametrize("tier", ["L1_Bicycle", "L2_DoubleTrack"])
def test_the_default_envs_turn_within_2_percent_of_a_1_ms_step(tier):
    reference, speeds = settled_yaw_rates(tier, dt=0.001, substeps=1)
    assert speeds == pytest.approx([1.0, 1.2, 1.5], abs=0.01)
    rates, _ = settled_yaw_rates(tier)
    assert np.all(np.abs(rates / reference - 1.0) < 0.02), rates / reference - 1.0


def test_the_guard_warns_once_per_car_at_one_10_ms_substep_and_never_changes_bits():
    # One physics step of 10 ms settles L1 at 1.5 m/s some 25 % off the true turn.
    with pytest.warns(velqo.StepSizeWarning) as caught:
        rates, _ = settled_yaw_rates(substeps=1)
    reference, _ = settled_yaw_rates(dt=0.001, substeps=1)
    assert abs(rates[2] / reference[2] - 1.0) > 0.1
    named = sorted(str(w.message).split("(index ")[1].split(")")[0] for w in caught)
    assert named == ["0", "1", "2"]
    assert "dt = 0.01 s" in str(caught[0].message)
    unchecked, _ = settled_yaw_rates(substeps=1, step_check="off")
    assert unchecked.tobytes() == rates.tobytes()


def test_the_guard_refuses_the_action_under_error_and_is_silent_at_the_defaults():
    env = velqo.envs.CarEnv(substeps=1, step_check="error", action="speed")
    env.reset(seed=0)
    env.unwrapped._batch.states[0, 6] = 1.0  # rolling at 1 m/s, where 10 ms is unstable
    before = env.state.copy()
    with pytest.raises(ValueError, match=r"agent 'car' \(index 0\) steps at dt = 0.01 s"):
        env.step(np.array([STEER, 1.0]))
    assert env.state.tobytes() == before.tobytes()
    with pytest.raises(ValueError, match="stability limit"):  # asked again, refused again
        env.step(np.array([STEER, 1.0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a warning would fail the run
        settled_yaw_rates(seconds=2.0, step_check="error")
