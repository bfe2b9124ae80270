"""Closed tracks: the shipped ones, projection onto the centre line, and refused files."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import velqo
from velqo import _track_crossing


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
            "crosses or touches itself",
        ),
        # A figure of eight through one point twice: the crossing lies on a sample.
        (
            [
                [0.0, 0.0, 1.0],
                [2.0, 1.0, 1.0],
                [4.0, 0.0, 1.0],
                [2.0, -1.0, 1.0],
                [0.0, 0.0, 1.0],
                [-2.0, 1.0, 1.0],
                [-4.0, 0.0, 1.0],
                [-2.0, -1.0, 1.0],
            ],
            3,
            "crosses or touches itself after this point and again after the point on line 6",
        ),
        # No area: the centre line runs out and back along one line.
        ([[0.0, 0.0, 1.0], [1.0, 1.0, 1.0], [2.0, 2.0, 1.0], [3.0, 3.0, 1.0]], 3, "touches itself"),
        ([*GOOD[:2], [1e200, 3.0, 1.0], GOOD[3]], 5, "within 1,000,000 m of the origin"),
        ([*GOOD[:2], [4.0, float("inf"), 1.0], GOOD[3]], 5, "must be finite"),
        ([*GOOD[:2], [4.0, 3.0, 1e4], GOOD[3]], 5, "width must be at most 1000 m"),
        ([*GOOD[:2], [4.0, 0.0005, 1.0], GOOD[3]], 5, "0.0005 m from the one before"),
        # 1,000 km of circle would be 20 million samples.
        (
            [[1.6e5 * np.cos(a), 1.6e5 * np.sin(a), 5.0] for a in np.arange(16) * np.pi / 8],
            2,
            "over the 1,000,000 samples of 0.05 m \\(50 km\\)",
        ),
    ],
)
def test_bad_track_files_are_refused_with_file_line_and_reason(tmp_path, points, line, reason):
    path = tmp_path / "bad.toml"
    body = "".join(f"  [{float(x)!r}, {float(y)!r}, {float(w)!r}],\n" for x, y, w in points)
    path.write_text("name = 'bad'\npoints = [\n" + body + "]\n")
    with pytest.raises(velqo.TrackFileError, match=reason) as caught:
        velqo.load_track(path)
    assert caught.value.file == str(path)
    assert str(caught.value).startswith(f"{path}:{caught.value.line}: ")
    if line is not None:
        assert caught.value.line == line
    else:
        assert 3 <= caught.value.line <= 2 + len(points)


def _circle(count, radius, widths):
    angle = np.arange(count) * (2.0 * np.pi / count)
    return [[radius * np.cos(a), radius * np.sin(a), w] for a, w in zip(angle, widths)]


def _write_toml(path, points):
    body = "".join(f"  [{float(x)!r}, {float(y)!r}, {float(w)!r}],\n" for x, y, w in points)
    path.write_text("points = [\n" + body + "]\n")
    return path


@pytest.mark.parametrize(
    "widths",
    [
        [3.0, 3.0, 0.01, *[0.01] * 8, 3.0],  # a cubic through these dips below zero
        [1.0, 5.0, 1.0, 5.0, 1.0, 5.0, 1.0, 5.0],
        [0.5, 0.5, 0.5, 4.0, 4.0, 4.0, 0.5, 0.5],
    ],
)
def test_widths_stay_between_those_of_the_points_around_them(tmp_path, widths):
    track = velqo.load_track(_write_toml(tmp_path / "w.toml", _circle(len(widths), 10.0, widths)))
    knot = np.searchsorted(track._knot_t, track._t_of_sample, side="right") - 1
    here, after = np.array(widths)[knot], np.array(widths)[(knot + 1) % len(widths)]
    rounding = 1e-15  # a flat stretch keeps the last-place rounding of its cubic
    assert (track.width >= np.minimum(here, after) * (1.0 - rounding)).all()
    assert (track.width <= np.maximum(here, after) * (1.0 + rounding)).all()


@pytest.mark.parametrize(
    ("data", "line", "reason"),
    [
        (b"points = [\n  [0.0, 0.0, 1.0],\n  [4.0, \xff0.0, 1.0],\n]\n", 3, "not UTF-8 text"),
        (b"x,y,width\n0,0,1\n4,0,1\n4,3,1\n0,3,\xe9\n", 5, "not UTF-8 text"),
        (
            b"points = [[0, 0, 1], [4, 0, 1], [4, 3, 1], [0, 3, 1" + b"0" * 400 + b"]]\n",
            1,
            "width must be at most 1000 m",
        ),
        (b"x,y,width\n" + b"0,0,1\n" * 100_001, 1, "at most 100,000 points"),
    ],
)
def test_unreadable_text_is_refused_with_its_line(tmp_path, data, line, reason):
    path = tmp_path / ("bad.csv" if data.startswith(b"x,y") else "bad.toml")
    path.write_bytes(data)
    with pytest.raises(velqo.TrackFileError, match=reason) as caught:
        velqo.load_track(path)
    assert caught.value.line == line
    assert str(caught.value).startswith(f"{path}:{line}: ")


def test_a_byte_order_mark_is_read_as_text(tmp_path):
    plain_toml = _write_toml(tmp_path / "plain.toml", GOOD)
    marked_toml = tmp_path / "marked.toml"
    marked_toml.write_bytes(b"\xef\xbb\xbf" + plain_toml.read_bytes())
    marked_csv = tmp_path / "marked.csv"
    rows = "".join(f"{x},{y},{w}\n" for x, y, w in GOOD)
    marked_csv.write_bytes(("\ufeffx,y,width\n" + rows).encode())
    plain = velqo.load_track(plain_toml)
    for marked in (marked_toml, marked_csv):
        assert velqo.load_track(marked).x.tobytes() == plain.x.tobytes()


def test_a_file_over_16_mib_is_not_read(tmp_path):
    path = tmp_path / "big.toml"
    with path.open("wb") as file:
        file.truncate(16 * 2**20 + 1)  # sparse: no 16 MiB written
    with pytest.raises(OSError, match="larger than 16777216 bytes"):
        velqo.load_track(path)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and /dev")
@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/urandom", "directory"])
def test_fifos_devices_and_folders_are_refused_without_reading(tmp_path, kind):
    # Each in its own interpreter with a time limit: reading these would block or never end.
    path = {"fifo": tmp_path / "track.toml", "directory": tmp_path}.get(kind, kind)
    if kind == "fifo":
        os.mkfifo(path)
    script = textwrap.dedent(
        f"""
        import resource, velqo
        resource.setrlimit(resource.RLIMIT_AS, (2**32, 2**32))
        try:
            velqo.load_track({str(path)!r})
        except OSError as error:
            print(error)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True
    )
    assert "not a regular file" in done.stdout
    assert str(path) in done.stdout


_SQUARE = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
_ULP = np.nextafter(1.0, 2.0) - 1.0


@pytest.mark.parametrize(
    ("points", "contact"),
    [
        (_SQUARE, None),
        ([(0.0, 0.0), (1.0, 1.0), (1.0, 0.0), (0.0, 1.0)], (0, 2)),  # crossing
        ([(0.0, 0.0), (2.0, 0.0), (1.0, 1.0), (1.0, 0.0), (0.5, -1.0)], (0, 2)),  # corner on side
        ([(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (3.0, 0.0)], (0, 3)),  # out and back: no area
        ([(0.0, 0.0), (2.0, 0.0), (1.0, 0.0), (1.0, 1.0)], (0, 1)),  # folding back on itself
        ([(0.0, 0.0), (3.0, 0.0), (3.0, 1.0), (1.5, 0.0), (0.0, 1.0)], (0, 2)),  # touching
        ([(0.0, 0.0), (3.0, 0.0), (3.0, 1.0), (1.5, _ULP), (0.0, 1.0)], None),  # an ulp above
        ([(0.0, 0.0), (3.0, 0.0), (3.0, 1.0), (1.5, -_ULP), (0.0, 1.0)], (0, 2)),  # an ulp below
        ([(0.0, 0.0), (1e-200, 0.0), (1e-200, 1e-200), (0.0, 1e-200)], None),  # tiny, no underflow
        ([(x * 0.1, x * 0.3) for x in range(4)], None),  # not on one line once rounded
    ],
)
def test_segment_contacts_are_found_exactly(points, contact):
    x, y = np.array(points).T
    assert _track_crossing.first_contact(x, y) == contact


def test_a_centre_line_passing_one_place_thousands_of_times_is_refused():
    # A comb of 1,000 teeth a millimetre apart: every pair would have to be compared.
    teeth = np.arange(1000) * 1e-3
    x = np.repeat(teeth, 2)
    y = np.tile([0.0, 1.0, 1.0, 0.0], 500)
    x, y = np.append(x, [x[-1], 0.0]), np.append(y, [-1.0, -1.0])
    with pytest.raises(_track_crossing.TooDense):
        _track_crossing.first_contact(x, y)


def _write_centre_line(path, rows, header="# x_m,y_m,w_tr_right_m,w_tr_left_m\n"):
    path.write_text(header + "".join(",".join(f"{v!r}" for v in row) + "\n" for row in rows))
    return path


def test_the_four_column_centre_line_keeps_each_side_and_a_symmetric_width(tmp_path):
    sides = [[1.0, 0.5], [0.5, 0.5], [0.5, 1.0], [0.8, 0.8]]  # [right, left] [m]
    rows = [[*point[:2], *side] for point, side in zip(GOOD, sides)]
    track = velqo.load_track(_write_centre_line(tmp_path / "sides.csv", rows))
    # A narrower left side at the first point, a narrower right one at the third.
    assert track.width_right[0] == 1.0 and track.width_left[0] == 0.5
    k = int(np.argmin(np.hypot(track.x - 4.0, track.y - 3.0)))
    np.testing.assert_allclose([track.width_right[k], track.width_left[k]], [0.5, 1.0], atol=0.01)
    assert (track.width == 2.0 * np.minimum(track.width_left, track.width_right)).all()
    np.testing.assert_array_equal(
        track.side_width_at(np.array([0, 0, k]), np.array([0.1, -0.1, -0.1])),
        [0.5, 1.0, track.width_right[k]],
    )
    left, right = track.boundaries()
    np.testing.assert_allclose(np.hypot(*(left - track.centre_line).T), track.width_left)
    np.testing.assert_allclose(np.hypot(*(right - track.centre_line).T), track.width_right)
    # Equal sides give the track of the three-column file, to the bit where the
    # centre line is concerned.
    even = [[*point[:2], 0.5 * point[2], 0.5 * point[2]] for point in GOOD]
    both = velqo.load_track(_write_centre_line(tmp_path / "even.csv", even, header=""))
    three = tmp_path / "three.csv"
    three.write_text("x,y,width\n" + "".join(f"{x},{y},{w}\n" for x, y, w in GOOD))
    plain = velqo.load_track(three)
    assert (
        both.x.tobytes() == plain.x.tobytes() and both.s_start.tobytes() == plain.s_start.tobytes()
    )
    np.testing.assert_allclose(both.width, plain.width, rtol=1e-15)
    assert (plain.width_left == plain.width_right).all() and (
        plain.width_left == 0.5 * plain.width
    ).all()


@pytest.mark.parametrize(
    ("text", "line", "reason"),
    [
        ("# x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n4,0,1,1\n4,3,1,1\n", 1, "at least 4 points"),
        ("0,0,1,1\n4,0,1,1\n4,3,-0.1,1\n0,3,1,1\n", 3, "w_tr_right_m and w_tr_left_m must be"),
        ("0,0,1,1\n4,0,1,1\n4,3,1,0\n0,3,1,1\n", 3, "must be positive \\[m\\], got \\[1.0, 0.0\\]"),
        ("0,0,1,1\n4,0,1,1\n4,3,1,nan\n0,3,1,1\n", 3, "x, y and the widths must be finite"),
        ("0,0,1,1\n4,0,1,1\n4,3,1\n0,3,1,1\n", 3, "each line must hold x_m, y_m, w_tr_right_m"),
        ("0,0,1,1\n# a comment\n4,0,1,wide\n", 3, "must be numbers"),
        ("x,y\n0,0\n", 1, "the first line must be the header x,y,width, or the file must hold"),
        (
            "x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n4,0,1,1\n4,3,600,600\n0,3,1,1\n",
            4,
            "must be at most 1000 m",
        ),
    ],
)
def test_bad_centre_line_files_are_refused_with_their_line(tmp_path, text, line, reason):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(velqo.TrackFileError, match=reason) as caught:
        velqo.load_track(path)
    assert caught.value.line == line
