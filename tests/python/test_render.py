"""Pictures of cars: where a car is drawn, that a moving car moves, the animation
files a run writes, and the window under a real X server (Xvfb)."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from render_support import decoded_frames, screen_while_shown
from velqo.render import CarPose, GroundPicture, TrackPicture, View
from velqo.render.animation import write_animation
from velqo.render.picture import CAR_COLOURS
from velqo.render.run_animation import animate_run
from velqo.track_files import load_track


def centroid_of_colour(picture, colour):
    """(column, row) of the mean of the pixels of exactly `colour`."""
    rows, columns = np.nonzero((picture == np.array(colour, dtype=np.uint8)).all(axis=-1))
    assert len(rows), f"no pixel of colour {colour}"
    return np.array([columns.mean(), rows.mean()])


def test_the_view_puts_the_corners_of_what_it_fits_inside_its_margins():
    view = View.fit(np.array([[-3.0, -1.0], [5.0, 2.0]]), size=(600, 400), margin=20)
    corners = view.to_pixels(np.array([[-3.0, -1.0], [5.0, 2.0]]))
    assert np.all(corners[:, 0] >= 20 - 1e-9) and np.all(corners[:, 0] <= 580 + 1e-9)
    assert np.all(corners[:, 1] >= 20 - 1e-9) and np.all(corners[:, 1] <= 380 + 1e-9)
    assert corners[0, 1] > corners[1, 1]  # y up in the world, rows down in the image
    np.testing.assert_allclose(view.to_world(corners), [[-3.0, -1.0], [5.0, 2.0]])


@pytest.mark.parametrize(
    "pose",
    [(0.0, 0.0, 0.0), (3.0, -2.0, 0.7), (-4.0, 1.5, -2.5)],
    ids=["origin", "right, below, turned left", "left, above, turned right"],
)
def test_a_car_is_drawn_where_the_view_puts_it(pose):
    x, y, yaw = pose
    ground = GroundPicture(np.array([[-6.0, -4.0], [6.0, 4.0]]), size=(600, 400))
    picture = ground.frame([CarPose(x, y, yaw)])
    assert picture.shape == (400, 600, 3) and picture.dtype == np.uint8
    # The front wheels are drawn over the body at the front: the body's own colour
    # is centred a little behind the reference point, by less than two pixels here.
    expected = ground.view.to_pixels((x, y))
    np.testing.assert_allclose(centroid_of_colour(picture, CAR_COLOURS[0]), expected, atol=2.0)


def test_frames_differ_when_a_car_moves_and_only_then():
    track = load_track("oval")
    picture = TrackPicture(track, size=(600, 400))
    k = len(track) // 3
    at = CarPose(track.x[k], track.y[k], track.heading[k])
    moved = CarPose(track.x[k + 5], track.y[k + 5], track.heading[k + 5])
    first, again, later = picture.frame([at]), picture.frame([at]), picture.frame([moved])
    np.testing.assert_array_equal(first, again)
    assert np.any(first != later)


def test_every_car_of_a_grid_shows_in_its_own_colour_with_its_trail():
    track = load_track("oval")
    picture = TrackPicture(track, size=(600, 400))
    cars = []
    for i in range(8):
        k = i * len(track) // 8 + 40
        trail = np.stack([track.x[k - 40 : k], track.y[k - 40 : k]], axis=1)
        cars.append(CarPose(track.x[k], track.y[k], track.heading[k], trail=trail))
    frame = picture.frame(cars)
    for i, car in enumerate(cars):
        expected = picture.view.to_pixels((car.x, car.y))
        np.testing.assert_allclose(centroid_of_colour(frame, CAR_COLOURS[i]), expected, atol=2.0)
    without_trails = picture.frame([CarPose(c.x, c.y, c.yaw) for c in cars])
    assert np.count_nonzero(np.any(frame != without_trails, axis=-1)) > 8 * 40
    with_text = picture.frame(cars, lines=["t = 1.00 s"])
    assert np.any(with_text[:30, :120] != frame[:30, :120])  # the panel, top left


def test_animations_decode_to_the_frames_written(tmp_path):
    pictures = [np.full((41, 61, 3), 10 * i, dtype=np.uint8) for i in range(12)]
    gif = write_animation(pictures, tmp_path / "a.gif", fps=10)
    from PIL import Image

    with Image.open(gif) as image:
        assert image.n_frames == 12
    mp4 = write_animation(iter(pictures), tmp_path / "a.mp4", fps=10)
    assert mp4.suffix == ".mp4"
    # 61 x 41 trimmed to even sizes, which the encoder needs and every player plays.
    assert decoded_frames(mp4, (60, 40)) == 12


def test_a_run_animates_at_its_frame_rate(tmp_path):
    time_s = np.arange(0.0, 2.0 + 1e-9, 0.01)
    states = np.zeros((len(time_s), 2, 28))
    states[:, 0, 0] = time_s  # agent 0 drives along x at 1 m/s
    states[:, 1, 1] = 0.5 * time_s
    path = animate_run({"time": time_s, "states": states}, tmp_path / "run.gif", fps=10)
    from PIL import Image

    with Image.open(path) as image:
        assert image.n_frames == 21  # 2 s at 10 frames per second, both ends
    with pytest.raises(ValueError, match="empty"):
        animate_run({"time": np.zeros(0), "states": np.zeros((0, 1, 28))}, tmp_path / "x.gif")


WINDOW_SCRIPT = textwrap.dedent(
    """
    import sys, numpy as np
    from velqo.render import Window, TrackPicture, CarPose
    from velqo.track_files import load_track
    track = load_track("oval")
    picture = TrackPicture(track, size=(300, 200))
    window = Window((300, 200), fps=30, title="velqo test")
    for k in range(60):
        window.show(picture.frame([CarPose(track.x[k], track.y[k], track.heading[k])]))
    print("shown", flush=True)
    sys.stdin.readline()  # held open while the test takes its screenshot
    """
)


def test_the_window_shows_the_pictures_on_a_real_x_server(x_server):
    screen = screen_while_shown(WINDOW_SCRIPT, x_server)
    # The window's track is grey and green where an empty screen is black.
    assert (screen.reshape(-1, 3).sum(axis=1) > 0).mean() > 0.3
    assert len(np.unique(screen.reshape(-1, 3), axis=0)) > 10


def test_the_window_without_a_display_says_so_and_suggests_rgb_array():
    script = (
        "import numpy, velqo.render\n"
        "velqo.render.Window((10, 10), 30).show(numpy.zeros((10, 10, 3), 'uint8'))"
    )
    environment = {
        k: v
        for k, v in os.environ.items()
        if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")
    }
    done = subprocess.run(
        [sys.executable, "-c", script], env=environment, capture_output=True, text=True, timeout=60
    )
    assert done.returncode != 0
    assert "needs a display" in done.stderr and 'render_mode="rgb_array"' in done.stderr
