"""What the environments draw: the car where the view puts it, frames that follow the
car, videos through Gymnasium's RecordVideo, the human window on a real X server, the
render modes' checks, and the registration's episode limit in every vectorisation mode."""

import textwrap

import gymnasium as gym
import numpy as np
import pytest
import velqo.envs
from gymnasium.wrappers import RecordVideo
from gymnasium.wrappers.vector import RecordVideo as RecordVectorVideo
from render_support import decoded_frames, screen_while_shown
from velqo.envs.rendering import RenderModeError
from velqo.render.picture import BEAM, CAR_COLOURS, MAP_WALL

STRAIGHT = np.array([0.0, 1.0])


def centroid_of_colour_near(picture, colour, where, reach=30):
    """(column, row) of the mean of the pixels of exactly `colour` within `reach` pixels
    of `where` (the text panel writes the car's line in its colour too)."""
    rows, columns = np.nonzero((picture == np.array(colour, dtype=np.uint8)).all(axis=-1))
    near = (np.abs(columns - where[0]) < reach) & (np.abs(rows - where[1]) < reach)
    assert near.sum() > 20, f"too few pixels of colour {colour} near {where}"
    return np.array([columns[near].mean(), rows[near].mean()])


def test_the_car_is_drawn_where_the_view_puts_it_and_moves_with_it():
    env = velqo.envs.CarEnv(render_mode="rgb_array")
    assert env.metadata["render_fps"] == pytest.approx(100.0)
    env.reset(seed=3)
    pictures = []
    for _ in range(3):
        for _ in range(20):
            env.step(STRAIGHT)
        picture = env.render()
        assert picture.shape == (400, 600, 3) and picture.dtype == np.uint8
        state = env.state
        where = env._pictures._picture.view.to_pixels((state[0], state[1]))
        np.testing.assert_allclose(
            centroid_of_colour_near(picture, CAR_COLOURS[0], where), where, atol=2.0
        )
        pictures.append(picture)
    assert np.any(pictures[0] != pictures[1]) and np.any(pictures[1] != pictures[2])


def test_a_race_draws_every_car_where_it_is_with_its_place_and_lap():
    env = velqo.envs.RaceEnv(4, render_mode="rgb_array")
    assert env.metadata["render_fps"] == pytest.approx(100.0)
    env.reset(seed=2)
    for _ in range(40):
        env.step({agent: STRAIGHT for agent in env.agents})
    picture = env.render()
    assert picture.shape == (400, 600, 3)
    view = env._pictures._picture.view
    for i, state in enumerate(env._batch.states):
        where = view.to_pixels((state[0], state[1]))
        np.testing.assert_allclose(
            centroid_of_colour_near(picture, CAR_COLOURS[i], where), where, atol=2.0
        )
    with pytest.raises(RenderModeError):
        velqo.envs.RaceEnv(2, render_mode="ansi")


def test_record_video_writes_a_video_of_every_frame(tmp_path):
    env = RecordVideo(
        velqo.envs.CarEnv(render_mode="rgb_array", max_episode_steps=25), str(tmp_path / "videos")
    )
    env.reset(seed=0)
    done = False
    while not done:
        _, _, terminated, truncated, _ = env.step(STRAIGHT)
        done = terminated or truncated
    env.close()
    (video,) = (tmp_path / "videos").glob("*.mp4")
    assert decoded_frames(video, (600, 400)) == 26  # the reset's frame and each step's


def test_record_video_of_a_vector_env_records_its_one_view(tmp_path):
    envs = velqo.envs.CarVectorEnv(
        4,
        render_mode="rgb_array",
        render_cars=4,
        max_episode_steps=10,
        autoreset_mode=gym.vector.AutoresetMode.DISABLED,
    )
    recorder = RecordVectorVideo(envs, str(tmp_path / "videos"), record_first_only=True)
    recorder.reset(seed=0)
    frames = envs.render()
    assert len(frames) == 4 and all(frame is frames[0] for frame in frames)
    for _ in range(9):
        recorder.step(np.tile(STRAIGHT, (4, 1)))
    recorder.close()
    (video,) = (tmp_path / "videos").glob("*.mp4")
    assert decoded_frames(video, (600, 400)) >= 9


def test_render_modes_are_checked_and_render_needs_a_reset():
    for env_type in (velqo.envs.CarEnv, lambda **kw: velqo.envs.CarVectorEnv(2, **kw)):
        with pytest.raises(RenderModeError, match=r"one of 'human', 'rgb_array', got 'ansi'"):
            env_type(render_mode="ansi")
        with pytest.raises(gym.error.ResetNeeded, match="before calling"):
            env_type(render_mode="rgb_array").render()
        assert env_type().render() is None
    # A caller that probes render_mode by catching TypeError still falls back.
    assert issubclass(RenderModeError, TypeError) and issubclass(RenderModeError, ValueError)
    with pytest.raises(ValueError, match="render_cars must be at most num_envs"):
        velqo.envs.CarVectorEnv(2, render_cars=3)


HUMAN_WINDOW = textwrap.dedent(
    """
    import sys, numpy, velqo.envs
    env = velqo.envs.CarEnv(render_mode="human")
    env.reset(seed=0)
    for _ in range(30):
        env.step(numpy.array([0.1, 1.0]))
    print("shown", flush=True)
    sys.stdin.readline()
    env.close()
    """
)


def test_the_human_mode_draws_in_a_window_on_a_real_x_server(x_server):
    screen = screen_while_shown(HUMAN_WINDOW, x_server)
    assert (screen.reshape(-1, 3).sum(axis=1) > 0).mean() > 0.3


@pytest.mark.parametrize("mode", ["sync", "async", "vector_entry_point"])
@pytest.mark.parametrize("limit", [None, 7])
def test_the_registration_s_episode_limit_and_make_vec_s(mode, limit):
    extra = {} if limit is None else {"max_episode_steps": limit}
    envs = gym.make_vec("velqo/CarTrack-v0", num_envs=2, vectorization_mode=mode, **extra)
    envs.reset(seed=0)
    expected = 1000 if limit is None else limit
    for step in range(1, expected + 1):
        _, _, terminated, truncated, _ = envs.step(np.zeros((2, 2)))
        assert not terminated.any()
        assert truncated.all() == (step == expected), step
    envs.close()
    single = gym.make("velqo/CarTrack-v0", **extra)
    assert single.spec.max_episode_steps == expected


def test_a_lidar_s_beams_are_drawn_from_car_0_to_where_they_ended_over_the_map():
    lidar = velqo.Lidar(beams=9, fov=1.0, max_range=3.0)
    env = velqo.envs.CarEnv(track="corridor", map="corridor", lidar=lidar, render_mode="rgb_array")
    env.reset(seed=3)
    picture = env.render()
    view = env._pictures._picture.view
    state = env.state
    angles = state[velqo.STATE_FIELDS.index("yaw")] + lidar.angles()
    ranges = env._batch.scans[0]
    # Two thirds along each beam (beyond the car) a pixel next to it is the beams' colour;
    # the map's walls are drawn.
    assert ranges.min() > 1.0
    along = np.column_stack([np.cos(angles), np.sin(angles)]) * (2 / 3 * ranges)[:, None]
    for column, row in np.rint(view.to_pixels(along + state[:2])).astype(int):
        near = picture[row - 1 : row + 2, column - 1 : column + 2]
        assert (near == np.array(BEAM, dtype=np.uint8)).all(axis=-1).any()
    assert (picture == np.array(MAP_WALL, dtype=np.uint8)).all(axis=-1).sum() > 10_000
    plain = velqo.envs.CarEnv(track="corridor", render_mode="rgb_array")
    plain.reset(seed=3)
    assert not (plain.render() == np.array(BEAM, dtype=np.uint8)).all(axis=-1).any()
