"""Closed tracks: the shipped ones, projection onto the centre line, and refused files."""

import numpy as np
import pytest
import velqo


@pytest.mark.parametrize("name", ["oval", "twisty"])
def test_shipped_track_is_a_closed_smooth_loop(name):
    track = velqo.load_track(name)
    assert name in velqo.track_files.TRACK_NAMES
    assert track.length > 10.0
    steps = np.diff(np.append(track.centre_line, track.centre_line[:1], axis=0), axis=0)
    spacing = np.hypot(steps[:, 0], steps[:, 1])
    np.testing.assert_allclose(spacing, track.spacing, rtol=0.02)
    # A point beside the centre line projects back to its arc length and offset.
    sample = np.arange(0, len(track), 37)
    offset = 0.3 * (-1.0) ** sample
    x = track.x[sample] - offset * track.tangent_y[sample]
    y = track.y[sample] + offset * track.tangent_x[sample]
    s, lateral, heading = track.project(x, y)
    along = (s - sample * track.spacing + 0.5 * track.length) % track.length - 0.5 * track.length
    np.testing.assert_allclose(along, 0.0, atol=5e-3)
    assert ((s >= 0.0) & (s < track.length)).all()
    np.testing.assert_allclose(lateral, offset, atol=1e-3)
    # The heading of the segment the point projects onto: at most one segment's turn away.
    turn = (heading - track.heading[sample] + np.pi) % (2 * np.pi) - np.pi
    assert np.abs(turn).max() <= np.abs(track.curvature).max() * track.spacing * 1.05


def test_csv_and_toml_give_the_same_track(tmp_path):
    points = [[0.0, 0.0, 1.0], [4.0, 0.0, 1.0], [4.0, 3.0, 1.2], [0.0, 3.0, 1.0]]
    csv = tmp_path / "box.csv"
    csv.write_text("x,y,width\n" + "".join(f"{x},{y},{w}\n" for x, y, w in points))
    toml = tmp_path / "box.toml"
    toml.write_text("points = [\n" + "".join(f"  [{x}, {y}, {w}],\n" for x, y, w in points) + "]\n")
    a, b = velqo.load_track(csv), velqo.load_track(toml)
    assert a.x.tobytes() == b.x.tobytes() and a.width.tobytes() == b.width.tobytes()
    assert a.name == b.name == "box"


GOOD = [[0.0, 0.0, 1.0], [4.0, 0.0, 1.0], [4.0, 3.0, 1.0], [0.0, 3.0, 1.0]]


@pytest.mark.parametrize(
    ("points", "line", "reason"),
    [
        (GOOD[:3], 2, "at least 4 points, this one has 3"),
        ([*GOOD[:2], [4.0, 3.0, 0.0], GOOD[3]], 5, "width must be positive"),
        ([*GOOD[:2], [4.0, 3.0, float("nan")], GOOD[3]], 5, "must be finite"),
        ([*GOOD[:2], GOOD[1], *GOOD[2:]], 5, "repeats the one before"),
        # A figure of eight: the second leg crosses the first.
        (
            [
                [0.0, 0.0, 1.0],
                [4.0, 4.0, 1.0],
                [8.0, 0.0, 1.0],
                [8.0, 4.0, 1.0],
                [4.0, 0.0, 1.0],
                [0.0, 4.0, 1.0],
            ],
            None,
            "crosses itself",
        ),
    ],
)
def test_bad_track_files_are_refused_with_file_line_and_reason(tmp_path, points, line, reason):
    path = tmp_path / "bad.toml"
    body = "".join(f"  [{x!r}, {y!r}, {w!r}],\n" for x, y, w in points)
    path.write_text("name = 'bad'\npoints = [\n" + body + "]\n")
    with pytest.raises(velqo.TrackFileError, match=reason) as caught:
        velqo.load_track(path)
    assert caught.value.file == str(path)
    assert str(caught.value).startswith(f"{path}:{caught.value.line}: ")
    if line is not None:
        assert caught.value.line == line
    else:
        assert 3 <= caught.value.line <= 2 + len(points)
