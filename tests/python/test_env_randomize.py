"""Randomised cars in the environments: a randomised car steps bit for bit as a car
made with the parameters it drew, the draws lie in their ranges and differ per car
and per episode, the same seed gives the same draws at every thread count, the
environments pass their API checks, and the refusals of randomize."""

import math
import pickle
import warnings

import numpy as np
import pytest
import velqo
from gymnasium.utils.env_checker import check_env
from pettingzoo.test import parallel_api_test
from test_race_env import ProbedRaceEnv
from velqo.envs import CarEnv, CarVectorEnv, RaceEnv
from velqo.identify.parameters import free_parameters

RANGES = {"mu_y0": (0.8, 1.2), "mass": (3.0, 4.0), "izz": (0.04, 0.06)}
ACTION = np.array([0.2, 1.0])


def params_with(values):
    """VehicleParams with the drawn values of one car, set as randomize names them."""
    params = velqo.VehicleParams()
    for name, value in values.items():
        (parameter,) = free_parameters([name])
        parameter.set(params, value)
    return params


def drive(env, steps):
    states = []
    for _ in range(steps):
        env.step(ACTION)
        states.append(env.state.copy())
    return np.array(states)


def test_a_randomised_car_steps_as_the_car_made_with_its_draws():
    randomised = CarEnv(track="twisty", randomize=RANGES)
    randomised.reset(seed=3)
    firsts = {name: float(v[0]) for name, v in randomised.car_params.items()}
    first_run = drive(randomised, 40)
    randomised.reset()
    seconds = {name: float(v[0]) for name, v in randomised.car_params.items()}
    second_run = drive(randomised, 40)
    assert all(firsts[name] != seconds[name] for name in RANGES)

    for episode, (values, run) in enumerate([(firsts, first_run), (seconds, second_run)]):
        made = CarEnv(track="twisty", params=params_with(values))
        made.reset(seed=3)
        for _ in range(episode):
            made.reset()
        np.testing.assert_array_equal(drive(made, 40), run)


def test_randomising_keeps_the_starts_of_the_same_seed():
    plain, randomised = CarVectorEnv(8), CarVectorEnv(8, randomize=RANGES)
    np.testing.assert_array_equal(plain.reset(seed=5)[0], randomised.reset(seed=5)[0][:, :])
    assert plain.car_params == {}


def vector_run(threads, seed=11):
    env = CarVectorEnv(64, threads=threads, max_episode_steps=6, randomize=RANGES)
    env.reset(seed=seed)
    draws = [env.car_params]
    for _ in range(7):
        env.step(np.tile(ACTION, (64, 1)))
        draws.append(env.car_params)
    return draws, env.unwrapped._batch.states.copy()


def test_draws_lie_in_range_differ_per_car_and_episode_and_repeat_at_any_thread_count():
    draws, states = vector_run(1)
    for name, (low, high) in RANGES.items():
        first = draws[0][name]
        assert np.all((first >= low) & (first <= high))
        assert len(np.unique(first)) == 64
        # Every car's episode ended after 6 actions; the next step started a new one.
        assert np.all(draws[-1][name] != first)
        np.testing.assert_array_equal(draws[-2][name], first)
    for threads in (1, 2):
        again, again_states = vector_run(threads)
        for before, after in zip(draws, again):
            for name in RANGES:
                np.testing.assert_array_equal(before[name], after[name])
        np.testing.assert_array_equal(states, again_states)
    other, _ = vector_run(1, seed=12)
    assert not np.array_equal(other[0]["mass"], draws[0]["mass"])


def test_racing_cars_meet_with_their_own_mass():
    env = RaceEnv(4, randomize={"mass": (3.0, 4.0)}, contact="bounce")
    env.reset(seed=2)
    masses = env.car_params["mass"]
    assert len(np.unique(masses)) == 4 and np.all((masses >= 3.0) & (masses <= 4.0))


def test_randomised_environments_pass_the_api_checks():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*symmetric and normalized space")
        check_env(CarEnv(randomize=RANGES), skip_render_check=True)
    parallel_api_test(ProbedRaceEnv(3, randomize=RANGES, max_episode_steps=40), num_cycles=100)


@pytest.mark.parametrize(
    ("randomize", "message"),
    [
        ({"mu_yo": (0.8, 1.2)}, "unknown field 'mu_yo'; did you mean 'mu_y0'"),
        ({"mass": (4.0, 3.0)}, "low 4.0 above high 3.0"),
        ({"mass": (-1.0, 3.0)}, "leaves the car schema's bounds"),
        ({"mass": (math.nan, 3.0)}, "must be finite"),
        ({"pack_v_empty": (9.0, 13.0)}, "'pack_v_empty' at 13.0 makes a car the parameters refuse"),
        ({"mass": (3.0, math.inf)}, "must be finite"),
        ({"mass": 3.0}, "takes a pair"),
        ({"mass": (1.0, 2.0, 3.0)}, "takes a pair"),
        ({"v_max": (4.0, 5.0)}, "cannot be randomised"),
        ({"accel_max": (4.0, 5.0)}, "cannot be randomised"),
        ({"mu_y0": (0.8, 1.0), "tyre_front.mu_y0": (0.8, 1.0)}, "named before"),
        ([("mass", (3.0, 4.0))], "must be a dict"),
    ],
)
@pytest.mark.parametrize("make", [lambda r: CarEnv(randomize=r), lambda r: RaceEnv(2, randomize=r)])
def test_randomize_refusals(make, randomize, message):
    with pytest.raises(ValueError, match="randomize") as refused:
        make(randomize)
    assert message in str(refused.value)


@pytest.mark.parametrize(
    "make", [lambda: CarVectorEnv(4, randomize=RANGES), lambda: RaceEnv(3, randomize=RANGES)]
)
def test_a_copy_goes_on_with_the_draws_of_the_original(make):
    env = make()
    env.reset(seed=4)
    copy = pickle.loads(pickle.dumps(env))
    for name, values in env.car_params.items():
        np.testing.assert_array_equal(copy.car_params[name], values)
    for _ in range(20):
        for each in (env, copy):
            if isinstance(each, RaceEnv):
                each.step({agent: ACTION for agent in each.agents})
            else:
                each.step(np.tile(ACTION, (4, 1)))
    np.testing.assert_array_equal(copy.unwrapped._batch.states, env.unwrapped._batch.states)
