"""The learning environments, checked by Gymnasium's own tools and against SyncVectorEnv."""

import copy
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import gymnasium
import numpy as np
import pytest
import velqo
import velqo.envs
from gymnasium.error import ResetNeeded
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from velqo.envs import streams


def test_car_env_passes_gymnasium_check_env():
    # Actions are in the car's own units (rad, m/s^2), which the checker only advises against.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*symmetric and normalized space")
        check_env(velqo.envs.CarEnv(), skip_render_check=True)
        check_env(velqo.envs.CarEnv(track="twisty", tier="L2_DoubleTrack"), skip_render_check=True)
        check_env(velqo.envs.CarEnv(action="speed"), skip_render_check=True)


def test_speed_actions_follow_the_proportional_loop_within_the_acceleration_range():
    # [steer_cmd, target_speed]: accel_cmd = 4 / s * (target - vx), clipped to the car's
    # range, at every physics substep (3 steps of 10 ms, each 5 substeps by default); the
    # same car given those accelerations one physics step at a time drives the same bits.
    options = {"track": "twisty", "max_episode_steps": 10_000}
    speed = velqo.envs.CarVectorEnv(
        3, action="speed", autoreset_mode=AutoresetMode.DISABLED, control_period=3, **options
    )
    assert (speed.dt, speed.substeps) == (0.01, 5)
    accel = velqo.envs.CarVectorEnv(
        3, autoreset_mode=AutoresetMode.DISABLED, dt=0.01 / 5, substeps=1, **options
    )
    params = speed.model.params
    assert speed.single_action_space.high.tolist() == [params.steer_max, params.v_max]
    assert speed.single_action_space.low.tolist() == [-params.steer_max, -params.v_max]
    speed.reset(seed=2)
    accel.reset(seed=2)
    targets = np.array([[0.0, 3.0], [0.05, 0.5], [-0.05, -1.0]])
    for _ in range(60):
        speed.step(targets)
        for _ in range(3 * 5):
            vx = accel.states[:, 6]
            demand = np.clip(4.0 * (targets[:, 1] - vx), -params.decel_max, params.accel_max)
            accel.step(np.column_stack([targets[:, 0], demand]))
        assert speed.states.tobytes() == accel.states.tobytes()
    assert speed.states[0, 6] == pytest.approx(3.0, abs=0.05)
    assert speed.states[2, 6] == pytest.approx(-1.0, abs=0.05)
    with pytest.raises(ValueError, match="action must be 'accel' or 'speed'"):
        velqo.envs.CarEnv(action="torque")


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
        ("control_period", 10**6 + 1),
        ("control_period", 10**30),
        ("max_episode_steps", 2**63),
        ("threads", 2**64),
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


def test_observation_columns_come_from_the_engines_table():
    env = velqo.envs.CarVectorEnv(2, lookahead=(0.5, 7.25))
    assert velqo.envs.OBSERVATION_FIELDS == velqo._velqo.OBSERVATION_FIELDS
    fields = velqo.envs.OBSERVATION_FIELDS + ("curvature_ahead_0.5", "curvature_ahead_7.25")
    assert env.observation_fields == fields
    assert env.single_observation_space.shape == (len(fields),)
    high = env.single_observation_space.high
    v_max, track = env.model.params.v_max, env.track
    lateral = 0.5 * track.width.max() + 2.0 * (2.0 * v_max) * 0.01 * 1
    curvature = np.abs(track.curvature).max()
    assert high.tolist() == [2 * v_max, 2 * v_max, 20.0, 0.4, lateral, np.pi] + [curvature] * 2
    assert (env.single_observation_space.low == -high).all()


@pytest.mark.parametrize(
    ("make", "step"),
    [
        (velqo.envs.CarEnv, lambda env: env.step([0.0, 0.0])),
        (lambda: velqo.envs.CarVectorEnv(2), lambda env: env.step(np.zeros((2, 2)))),
        (lambda: velqo.envs.RaceEnv(2), lambda env: env.step({a: [0.0, 0.0] for a in env.agents})),
    ],
)
def test_a_step_before_reset_is_refused(make, step):
    env = make()
    name = type(env).__name__
    with pytest.raises(ResetNeeded, match=rf"^Cannot call {name}.step\(\) before calling {name}"):
        step(env)
    env.reset(seed=0)
    step(env)


def test_a_vector_env_steps_once_every_car_was_reset():
    env = velqo.envs.CarVectorEnv(3, autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=0, options={"reset_mask": np.array([True, False, True])})
    with pytest.raises(ResetNeeded):
        env.step(np.zeros((3, 2)))
    env.reset(options={"reset_mask": np.array([False, True, False])})
    env.step(np.zeros((3, 2)))


@pytest.mark.parametrize(
    ("seed", "match"),
    [
        (
            True,
            r"seed must be an integer, a list of num_envs=2 integers or Nones, or None, got True",
        ),
        (np.random.default_rng(1), "seed must be an integer, a list .* got Generator"),
        (2.0, "seed must be an integer, a list"),
        ("3", "seed must be an integer, a list"),
        (-1, r"seed must be in \[0, 2\*\*64 - num_envs\] .* got -1$"),
        (2**64 - 1, r"seed must be in .* car i draws from seed \+ i, got 18446744073709551615$"),
        ([0, -1], r"^seed\[1\] must be in \[0, 2\*\*64\), got -1$"),
        ([0, True], r"^seed\[1\] must be an integer or None, got True$"),
        ([0], "got 1 seeds"),
    ],
)
def test_bad_seeds_are_refused_by_name_before_anything_is_reseeded(seed, match):
    env = velqo.envs.CarVectorEnv(2)
    env.reset(seed=5)
    before = (env.np_random.bit_generator.state, env.states.tobytes(), env._batch.streams.copy())
    with pytest.raises(ValueError, match=match):
        env.reset(seed=seed)
    after = (env.np_random.bit_generator.state, env.states.tobytes(), env._batch.streams)
    assert before[:2] == after[:2] and (before[2] == after[2]).all()
    assert env.reset(seed=np.int64(5))[0].tobytes() == env.reset(seed=[5, 6])[0].tobytes()
    assert env.reset(seed=np.array([5, 6]))[0].tobytes() == env.reset(seed=5)[0].tobytes()


def test_car_env_checks_its_seed_before_reseeding():
    env = velqo.envs.CarEnv()
    env.reset(seed=5)
    state = env.np_random.bit_generator.state
    with pytest.raises(ValueError, match="seed must be an integer or None, got True"):
        env.reset(seed=True)
    assert env.np_random.bit_generator.state == state


INTERRUPTED_STEP = textwrap.dedent(
    """
    import sys, time, numpy as np, gymnasium, velqo.envs
    n = 256
    env = velqo.envs.CarVectorEnv(n, control_period=10**6, substeps=1, threads=int(sys.argv[1]))
    env.reset(seed=0)
    actions = np.zeros((n, 2))
    print("stepping", flush=True)
    try:
        env.step(actions)  # some hours of work
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    try:
        env.step(actions)
    except gymnasium.error.ResetNeeded as refusal:
        print(refusal, flush=True)
    env.reset(seed=1)
    print(env._batch.engine.needs_reset, flush=True)
    """
)


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_step_and_the_env_then_needs_a_reset(threads):
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_STEP, str(threads)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "stepping\n"
        time.sleep(0.5)  # well inside the step
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, err) == (0, "")
    assert out.splitlines() == [
        "interrupted",
        "Cannot call CarVectorEnv.step() before calling CarVectorEnv.reset(): "
        "the last step was interrupted",
        "False",
    ]


def test_registered_for_make_and_make_vec():
    env = gymnasium.make("velqo/CarTrack-v0", track="twisty")
    assert env.reset(seed=1)[0].shape == env.observation_space.shape
    vector = gymnasium.make_vec(
        "velqo/CarTrack-v0", num_envs=3, vectorization_mode="vector_entry_point"
    )
    assert isinstance(vector.unwrapped, velqo.envs.CarVectorEnv)
    assert vector.reset(seed=1)[0].shape == (3, 10)


def test_import_velqo_registers_and_an_rgb_array_env_steps_without_pygame():
    # As a learner's helper meets it (Stable-Baselines3's make_vec_env): velqo.envs never
    # imported, render_mode "rgb_array" asked for, and nothing drawn.
    program = (
        "import sys; sys.modules['pygame'] = None\n"
        "import gymnasium, velqo\n"
        "env = gymnasium.make('velqo/CarTrack-v0', render_mode='rgb_array')\n"
        "env.reset(seed=0); env.step(env.action_space.sample())\n"
        "try:\n    env.render()\nexcept ImportError as error:\n    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert result.stdout.strip() == (
        "rendering needs pygame: install the extra with pip install 'velqo[render]'"
    ), result.stderr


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


@pytest.mark.parametrize(
    ("option", "value", "match"),
    [
        ("control_period", 10**15, "control_period must be at most 1000000"),
        ("control_period", 0, "control_period must be at least 1"),
        ("dt", float("nan"), "dt"),
        ("num_cars", 0, "num_envs must be at least 1"),
        ("threads", -1, "threads must be at least 0"),
        ("lookahead", np.array([np.nan]), "lookahead"),
        ("max_episode_steps", 2**64, "max_episode_steps must be at most"),
    ],
)
def test_unpickling_refuses_what_the_constructor_refuses(option, value, match):
    batch = velqo.envs.CarVectorEnv(2)._batch
    state = batch.__getstate__()
    state[option] = value
    with pytest.raises(ValueError, match=match):
        type(batch).__new__(type(batch)).__setstate__(state)
    state = batch.__getstate__()
    state["engine_arrays"]["states"] = np.zeros((3, 28))
    with pytest.raises(ValueError, match=r"states must be a float64 array of shape \(2, 28\)"):
        type(batch).__new__(type(batch)).__setstate__(state)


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
    assert race.model.revision == velqo.Revision.R2
