"""What the environments' cars sense: scans taken inside the engine's step equal
Simulation.scan from the same pose (against the track's walls, a map and the other
racing cars), the observation modes and their spaces, the noise from each car's
stream, the same bits at every thread count, and the checks of the options."""

import math
import pickle
import warnings

import numpy as np
import pytest
import velqo
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from pettingzoo.test import parallel_api_test
from test_race_env import ProbedRaceEnv
from velqo.envs import CarEnv, CarVectorEnv, RaceEnv
from velqo.envs.sensing import DEFAULT_LIDAR_BEAMS

FIELD = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}


def simulation_scan(lidar, poses, track=None, map_=None):
    """Simulation.scan of one agent at each pose (x, y, yaw) alone, portable maths."""
    scans = []
    for x, y, yaw in poses:
        config = velqo.SimulationConfig()
        config.maths = velqo.Maths.Portable
        sim = velqo.Simulation(config)
        spec = velqo.AgentSpec()
        spec.initial_state.pos.x, spec.initial_state.pos.y = x, y
        spec.initial_state.yaw = yaw
        sim.add_agent(spec)
        if map_ is not None:
            sim.set_map(velqo.load_map(map_))
        elif track is not None:
            sim.set_track(velqo.load_track(track))
        scans.append(sim.scan(lidar)[0])
    return np.array(scans)


def poses_of(states):
    return states[:, [FIELD["pos.x"], FIELD["pos.y"], FIELD["yaw"]]]


@pytest.mark.parametrize("track, map_", [("twisty", None), ("corridor", "corridor")])
def test_a_cars_scan_is_the_simulations_scan_from_its_pose(track, map_):
    lidar = velqo.Lidar(beams=181, max_range=6.0, mount_x=0.1)
    env = CarVectorEnv(3, track=track, map=map_, lidar=lidar, observation="lidar")
    observations, _ = env.reset(seed=5)
    for _ in range(20):
        observations, *_ = env.step(np.tile([0.2, 2.0], (3, 1)))
    expected = simulation_scan(lidar, poses_of(env.states), track=track, map_=map_)
    np.testing.assert_array_equal(observations, expected)
    np.testing.assert_array_equal(env._batch.scans, expected)
    assert observations.min() > 0.0 and observations.max() <= 6.0


def test_racing_cars_see_each_others_bodies_and_not_the_held_ones():
    lidar = velqo.Lidar(beams=91, fov=math.pi, max_range=5.0)
    env = RaceEnv(2, contact="off", lidar=lidar, observation="lidar", body_length=0.45)
    track = env.track
    k = 40
    ahead = (track.x[k] + 1.0 * track.tangent_x[k], track.y[k] + 1.0 * track.tangent_y[k])
    poses = np.array([[track.x[k], track.y[k], track.heading[k]], [*ahead, track.heading[k]]])
    observations, _ = env.reset(seed=1, options={"poses": poses})
    # Car 0 looks along the track at car 1's rear, 1 m ahead less half a body.
    straight_on = observations["car_0"][45]
    assert straight_on == pytest.approx(1.0 - 0.225, abs=1e-6)
    walls_only = simulation_scan(lidar, poses[:1], track="oval")[0]
    assert walls_only[45] > 2.0
    # Car 1 ends its episode: held out of the race, no longer seen.
    env._batch.engine.states[1, FIELD["pos.x"]] += 100.0
    env.step({"car_0": np.zeros(2), "car_1": np.zeros(2)})
    assert env.agents == ["car_0"]
    assert env._batch.scans[0][45] > 2.0


def test_observation_modes_concatenate_the_track_columns_and_the_ranges():
    lidar = velqo.Lidar(beams=12, max_range=4.0)
    track_only = CarEnv(track="twisty")
    both = CarEnv(track="twisty", lidar=lidar)
    lidar_only = CarEnv(track="twisty", lidar=lidar, observation="lidar")
    d = track_only.observation_space.shape[0]
    assert both.observation_space.shape == (d + 12,)
    assert lidar_only.observation_space.shape == (12,)
    assert both.observation_fields[:d] == track_only.observation_fields
    assert lidar_only.observation_fields == tuple(f"range_{i}" for i in range(12))
    np.testing.assert_array_equal(lidar_only.observation_space.low, 0.0)
    np.testing.assert_array_equal(lidar_only.observation_space.high, 4.0)
    a, _ = track_only.reset(seed=3)
    b, _ = both.reset(seed=3)
    c, _ = lidar_only.reset(seed=3)
    np.testing.assert_array_equal(b, np.concatenate([a, c]))
    # With observation "track" the car still scans, for its picture.
    kept = CarEnv(track="twisty", lidar=lidar, observation="track")
    np.testing.assert_array_equal(kept.reset(seed=3)[0], a)
    np.testing.assert_array_equal(kept._batch.scans[0], c)
    default = CarEnv(observation="lidar")
    assert default.observation_space.shape == (DEFAULT_LIDAR_BEAMS,)


def test_noise_comes_from_each_cars_stream_and_keeps_to_the_bounds():
    lidar = velqo.Lidar(beams=30, max_range=3.0, noise_std=0.05)
    clean = CarVectorEnv(4, track="twisty", lidar=velqo.Lidar(beams=30, max_range=3.0))
    d = clean.single_observation_space.shape[0]
    noise = np.full(d, 0.01)
    noisy = CarVectorEnv(4, track="twisty", lidar=lidar, obs_noise=noise)
    a, _ = clean.reset(seed=9)
    b, _ = noisy.reset(seed=9)
    assert not np.array_equal(a, b)
    assert np.abs(a - b).max() < 0.5
    for _ in range(30):
        b, *_ = noisy.step(np.tile([0.3, 3.0], (4, 1)))
        assert all(noisy.single_observation_space.contains(row) for row in b)
    # Car i is the CarEnv seeded seed + i, noise and all.
    single = CarEnv(track="twisty", lidar=lidar, obs_noise=noise)
    first, _ = single.reset(seed=11)
    np.testing.assert_array_equal(first, noisy.reset(seed=9)[0][2])


def drive(env, steps=40):
    """The observations of steps random actions (the same for every env)."""
    rng = np.random.default_rng(0)
    n = env.num_envs
    return np.array(
        [
            env.step(np.column_stack([rng.uniform(-0.4, 0.4, n), rng.uniform(0, 4, n)]))[0]
            for _ in range(steps)
        ]
    )


def test_the_same_bits_at_one_and_two_threads_and_through_a_pickle():
    lidar = velqo.Lidar(beams=64, noise_std=0.02)
    envs = [
        CarVectorEnv(300, track="corridor", map="corridor", lidar=lidar, threads=threads)
        for threads in (1, 2)
    ]
    runs = []
    for env in envs:
        env.reset(seed=2)
        runs.append(drive(env))
    np.testing.assert_array_equal(runs[0], runs[1])
    copy = pickle.loads(pickle.dumps(envs[1]))
    np.testing.assert_array_equal(copy._batch.scans, envs[1]._batch.scans)
    np.testing.assert_array_equal(drive(copy), drive(envs[1]))


def test_same_step_autoreset_keeps_the_sensed_final_observation():
    lidar = velqo.Lidar(beams=20, noise_std=0.01)
    kwargs = {"track": "twisty", "lidar": lidar, "max_episode_steps": 5}
    vector = CarVectorEnv(2, autoreset_mode=AutoresetMode.SAME_STEP, **kwargs)
    reference = SyncVectorEnv(
        [lambda: CarEnv(**kwargs)] * 2, autoreset_mode=AutoresetMode.SAME_STEP
    )
    np.testing.assert_array_equal(vector.reset(seed=4)[0], reference.reset(seed=4)[0])
    actions = np.tile([0.1, 1.0], (2, 1))
    for _ in range(7):
        got, expected = vector.step(actions), reference.step(actions)
        np.testing.assert_array_equal(got[0], expected[0])
        if "final_obs" in got[4]:
            np.testing.assert_array_equal(got[4]["final_obs"][0], expected[4]["final_obs"][0])


def test_the_checkers_pass_with_a_lidar():
    lidar = velqo.Lidar(beams=36, noise_std=0.01)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*symmetric and normalized space")
        check_env(CarEnv(track="twisty", lidar=lidar), skip_render_check=True)
        check_env(
            CarEnv(map="corridor", track="corridor", observation="lidar"), skip_render_check=True
        )
    parallel_api_test(
        ProbedRaceEnv(3, lidar=lidar, opponents=1, max_episode_steps=40), num_cycles=100
    )


@pytest.mark.parametrize(
    "options, message",
    [
        ({"observation": "radar"}, "observation must be one of"),
        ({"observation": 3}, "observation must be one of"),
        ({"lidar": 12}, "lidar must be a velqo.Lidar"),
        ({"obs_noise": [-0.1] * 10}, "obs_noise must be a 1-D sequence"),
        ({"obs_noise": [[0.1]]}, "obs_noise must be a 1-D sequence"),
        ({"obs_noise": [0.1, math.nan]}, "obs_noise must be a 1-D sequence"),
        ({"obs_noise": [0.1] * 3}, "obs_noise must hold 10 standard deviations"),
        ({"map": "no_such_map.yaml"}, "map"),
    ],
)
def test_bad_sensor_options_are_refused_naming_them(options, message):
    with pytest.raises(ValueError, match=message):
        CarEnv(**options)
    with pytest.raises(ValueError, match=message):
        RaceEnv(2, **options)
    with pytest.raises(ValueError, match="beams must be at least 1"):
        velqo.Lidar(beams=0)
