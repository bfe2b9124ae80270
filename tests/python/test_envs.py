"""The learning environments, checked by Gymnasium's own tools and against SyncVectorEnv."""

import copy
import pickle
import threading
import time
import warnings

import gymnasium
import numpy as np
import pytest
import velqo
import velqo.envs
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from velqo.envs import streams


def test_car_env_passes_gymnasium_check_env():
    # Actions are in the car's own units (rad, m/s^2), which the checker only advises against.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*symmetric and normalized space")
        check_env(velqo.envs.CarEnv(), skip_render_check=True)
        check_env(velqo.envs.CarEnv(track="twisty", tier="L2_DoubleTrack"), skip_render_check=True)


@pytest.mark.parametrize(
    "mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED]
)
def test_vector_env_equals_sync_vector_env_of_car_envs_bit_for_bit(mode):
    n, horizon = 6, 40  # short episodes, so 1,000 steps see many resets of every kind
    options = {"track": "twisty", "max_episode_steps": horizon}
    vector = velqo.envs.CarVectorEnv(n, autoreset_mode=mode, **options)
    sync = SyncVectorEnv(
        [lambda: velqo.envs.CarEnv(**options) for _ in range(n)], autoreset_mode=mode
    )
    assert vector.metadata["autoreset_mode"] == mode
    assert vector.single_observation_space == sync.single_observation_space
    assert vector.single_action_space == sync.single_action_space
    assert vector.reset(seed=5)[0].tobytes() == sync.reset(seed=5)[0].tobytes()
    draws = np.random.default_rng(1)
    low, high = vector.single_action_space.low, vector.single_action_space.high
    ends = 0
    for step in range(1000):
        actions = draws.uniform(low, high, size=(n, 2)).astype(np.float32)
        ours, theirs = vector.step(actions), sync.step(actions)
        for a, b in zip(ours[:4], theirs[:4]):
            assert np.asarray(a).tobytes() == np.asarray(b).tobytes(), step
        if mode == AutoresetMode.SAME_STEP and "final_obs" in ours[4]:
            mask = ours[4]["_final_obs"]
            assert (mask == theirs[4]["_final_obs"]).all()
            assert np.stack(theirs[4]["final_obs"][mask]).tobytes() == (
                ours[4]["final_obs"][mask].tobytes()
            )
        ended = ours[2] | ours[3]
        ends += int(ended.sum())
        if mode == AutoresetMode.DISABLED and ended.any():
            vector.reset(options={"reset_mask": ended})
            sync.reset(options={"reset_mask": ended.copy()})
    assert ends > 2 * n


def test_same_seed_same_episodes_and_starts_come_from_velqos_streams():
    env = velqo.envs.CarEnv()
    first = [env.reset(seed=9)[0], env.reset()[0]]
    again = env.reset(seed=9)[0]
    assert first[0].tobytes() == again.tobytes()
    assert first[0].tobytes() != first[1].tobytes()
    masters = np.array([0, 9, 2**64 - 1], dtype=np.uint64)
    seeds = streams.derive_seeds(masters, 0)
    assert seeds.tolist() == [velqo.derive_seed(int(m), 0) for m in masters]
    draws = streams.draw_uniforms(seeds.copy(), 3)
    for row, seed in zip(draws, seeds):
        rng = velqo.Rng(int(seed))
        assert row.tolist() == [rng.uniform() for _ in range(3)]
    # The engine draws a start natively: three uniforms of velqo.Rng(derive_seed(seed, 0)).
    env.reset(seed=9)
    rng = velqo.Rng(velqo.derive_seed(9, 0))
    u_sample, u_offset, u_heading = (rng.uniform() for _ in range(3))
    track = env.track
    k = min(int(u_sample * len(track)), len(track) - 1)
    offset = ((u_offset * 2.0) - 1.0) * (0.25 * 0.5) * track.width[k]
    x = track.x[k] + offset * -track.tangent_y[k]
    y = track.y[k] + offset * track.tangent_x[k]
    yaw = track.heading[k] + ((u_heading * 2.0) - 1.0) * 0.1
    assert env.state[[0, 1, 3]].tolist() == [x, y, yaw]


def test_actions_are_converted_exactly_and_bad_ones_refused():
    env = velqo.envs.CarVectorEnv(2)
    env.reset(seed=0)
    command = np.array([[0.1, 1.0], [-0.3, 2.5]], dtype=np.float32)
    env.step(command)
    assert env._batch.inputs.tolist() == command.astype(np.float64).tolist()
    before = env.states.copy()
    for bad, match in [
        (np.zeros((3, 2)), r"actions must have shape \(2, 2\)"),
        (np.array([[0.0, np.nan], [0.0, 0.0]]), "must be finite"),
        ([["a", "b"], ["c", "d"]], "actions must be real numbers"),
        (np.zeros((2, 2), dtype=complex), r"real numbers of shape \(2, 2\).*complex"),
        (np.ones((2, 2), dtype=bool), r"real numbers of shape \(2, 2\).*bool"),
        ([[0.0, 1.0], [0.0]], "actions must be real numbers"),
    ]:
        with pytest.raises(ValueError, match=match):
            env.step(bad)
    assert env.states.tobytes() == before.tobytes()
    single = velqo.envs.CarEnv()
    single.reset(seed=0)
    with pytest.raises(ValueError, match=r"action must have shape \(2,\)"):
        single.step(np.zeros(3))
    with pytest.raises(ValueError, match="reset_mask"):
        env.reset(options={"reset_mask": np.ones(3, dtype=bool)})


@pytest.mark.parametrize(
    ("option", "value"),
    [
        ("num_envs", 2.5),
        ("num_envs", 0),
        ("threads", -1),
        ("control_period", 1.5),
        ("start_speed", np.nan),
        ("start_speed", 1e300),
        ("start_offset_fraction", 2.0),
        ("start_heading_spread", -0.1),
        ("lookahead", (1.0, np.nan)),
        ("lookahead", (1e300,)),
        ("lookahead", (-1.0,)),
        ("off_track_penalty", np.inf),
    ],
)
def test_options_outside_their_ranges_are_refused_by_name(option, value):
    # Each of these once built an env whose reset or step never returned or ran on NaN.
    options = {"num_envs": 2, option: value}
    with pytest.raises(ValueError, match=option):
        velqo.envs.CarVectorEnv(**options)


def test_registered_for_make_and_make_vec():
    env = gymnasium.make("velqo/CarTrack-v0", track="twisty")
    assert env.reset(seed=1)[0].shape == env.observation_space.shape
    vector = gymnasium.make_vec(
        "velqo/CarTrack-v0", num_envs=3, vectorization_mode="vector_entry_point"
    )
    assert isinstance(vector.unwrapped, velqo.envs.CarVectorEnv)
    assert vector.reset(seed=1)[0].shape == (3, 10)


def test_leaving_the_track_ends_the_episode_with_the_penalty():
    env = velqo.envs.CarEnv(off_track_penalty=10.0)
    env.reset(seed=2)
    for _ in range(500):
        _, reward, terminated, truncated, _ = env.step([0.4, 8.0])
        if terminated:
            break
    assert terminated and not truncated
    assert reward < -9.0


def test_environments_deep_copy_and_pickle_into_the_same_future():
    env = velqo.envs.CarVectorEnv(3, track="twisty")
    env.reset(seed=3)
    env.step(np.zeros((3, 2)))
    copies = [copy.deepcopy(env), pickle.loads(pickle.dumps(env))]
    actions = np.random.default_rng(2).uniform(-0.3, 2.0, size=(50, 3, 2))
    results = [[e.step(a)[:4] for a in actions] for e in [env, *copies]]
    for other in results[1:]:
        for ours, theirs in zip(results[0], other):
            assert all(
                np.asarray(x).tobytes() == np.asarray(y).tobytes() for x, y in zip(ours, theirs)
            )


def test_thread_count_and_copy_change_no_bit_and_copy_false_reuses_the_arrays():
    # 70 cars: more than one block of the engine and a slice per thread.
    n, options = 70, {"max_episode_steps": 30, "autoreset_mode": AutoresetMode.SAME_STEP}
    one = velqo.envs.CarVectorEnv(n, threads=1, **options)
    two = velqo.envs.CarVectorEnv(n, threads=2, copy=False, **options)
    assert one.reset(seed=4)[0].tobytes() == two.reset(seed=4)[0].tobytes()
    draws = np.random.default_rng(3)
    low, high = one.single_action_space.low, one.single_action_space.high
    first = None
    for _ in range(100):
        actions = draws.uniform(low, high, size=(n, 2))
        ours, theirs = one.step(actions), two.step(actions)
        for a, b in zip(ours[:4], theirs[:4]):
            assert a.tobytes() == b.tobytes()
        assert ours[4].keys() == theirs[4].keys()
        for key in ours[4]:
            assert ours[4][key].tobytes() == theirs[4][key].tobytes()
        first = theirs[0] if first is None else first
        assert theirs[0] is first  # copy=False: the env's own array, overwritten by each step


def test_a_batch_being_stepped_refuses_other_threads():
    env = velqo.envs.CarVectorEnv(65_536)
    env.reset(seed=0)
    actions = np.zeros((65_536, 2))
    stop = threading.Event()

    def keep_stepping():
        while not stop.is_set():
            env.step(actions)

    runner = threading.Thread(target=keep_stepping)
    runner.start()
    refused = None
    try:
        deadline = time.monotonic() + 60.0
        while refused is None and time.monotonic() < deadline:
            try:
                env.reset(seed=1)
            except RuntimeError as error:
                refused = error
    finally:
        stop.set()
        runner.join()
    assert "being stepped in another thread" in str(refused)


def test_episodes_start_at_rest_in_revision_r2_and_rolling_in_r1():
    default = velqo.envs.CarVectorEnv(4)
    obs, _ = default.reset(seed=3)
    assert default.model.revision == velqo.Revision.R2
    assert np.all(obs[:, 0] == 0.0) and np.all(obs[:, 1] == 0.0)
    # At rest with a steer and no throttle a car stays where it started.
    start = default.states.copy()
    for _ in range(50):
        default.step(np.tile([0.3, 0.0], (4, 1)))
    assert np.array_equal(default.states[:, :3], start[:, :3])

    rolling = velqo.envs.CarEnv(revision=velqo.Revision.R1)
    obs, _ = rolling.reset(seed=3)
    assert rolling.model.revision == velqo.Revision.R1
    assert obs[0] == velqo.envs.MIN_START_SPEED
    race = velqo.envs.RaceEnv(2)
    assert race.simulation.model(0).revision == velqo.Revision.R2
