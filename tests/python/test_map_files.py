"""Occupancy-grid maps and racing lines in files: the shipped map, small maps drawn here,
racelines of a circle, and refused files."""

import os

import numpy as np
import pytest
import velqo
from PIL import Image

YAML = (
    "image: {image}\nresolution: {resolution}\norigin: {origin}\nnegate: {negate}\n"
    "occupied_thresh: 0.65\nfree_thresh: 0.196\n"
)


def _write_map(folder, pixels, name="room", negate=0, origin="[-1.0, 2.0, 0.0]", **fields):
    """A map of grey values `pixels` (row 0 the top) in folder/name.pgm and .yaml."""
    Image.fromarray(np.asarray(pixels, dtype=np.uint8)).save(folder / f"{name}.pgm")
    text = YAML.format(image=f"{name}.pgm", resolution=0.5, origin=origin, negate=negate)
    for key, value in fields.items():
        text += f"{key}: {value}\n"
    (folder / f"{name}.yaml").write_text(text)
    return folder / f"{name}.yaml"


def _unit_edges(walls, grid):
    """Each wall cut into cell sides: (line, position, horizontal, whether it runs up or
    to the right) in cell units of `grid`, the map's frame."""
    x0, y0, _ = grid.origin
    ends = (walls - np.array([x0, y0, x0, y0])) / grid.resolution
    np.testing.assert_allclose(ends, np.round(ends), atol=1e-9)  # on cell corners
    edges = []
    for ax, ay, bx, by in np.round(ends).astype(int):
        assert (ax == bx) != (ay == by), "a wall runs along a row or a column"
        if ay == by:
            step = 1 if bx > ax else -1
            edges += [(ay, min(j, j + step), True, step > 0) for j in range(ax, bx, step)]
        else:
            step = 1 if by > ay else -1
            edges += [(ax, min(i, i + step), False, step > 0) for i in range(ay, by, step)]
    return edges


def _check_walls(grid):
    """Every wall lies on sides between a blocked and a free cell, with the free one on its
    left, and every such side is covered once."""
    rows, columns = grid.shape
    blocked = np.ones((rows + 2, columns + 2), dtype=bool)
    blocked[1:-1, 1:-1] = grid.blocked
    edges = _unit_edges(grid.walls(), grid)
    for line, position, horizontal, forwards in edges:
        if horizontal:  # between cell rows line - 1 and line, at column position
            below, above = blocked[line, position + 1], blocked[line + 1, position + 1]
            assert below != above
            assert (not above) == forwards  # the free side on the left
        else:  # between columns line - 1 and line, at row position
            left, right = blocked[position + 1, line], blocked[position + 1, line + 1]
            assert left != right
            assert (not left) == forwards
    sides = np.count_nonzero(blocked[1:, 1:-1] != blocked[:-1, 1:-1]) + np.count_nonzero(
        blocked[1:-1, 1:] != blocked[1:-1, :-1]
    )
    assert len(edges) == len(set(edges)) == sides


def test_a_small_map_reads_rows_bottom_up_and_classifies_by_the_thresholds(tmp_path):
    # Row 0 of the image is the map's top row.
    pixels = [
        [0, 0, 0, 0],
        [0, 254, 205, 0],
        [0, 254, 100, 0],
    ]
    grid = velqo.load_map(_write_map(tmp_path, pixels))
    assert grid.shape == (3, 4) and grid.resolution == 0.5 and grid.origin == (-1.0, 2.0, 0.0)
    # 205 -> p = 0.196..., above free_thresh: unknown; 100 -> p = 0.61: unknown too.
    np.testing.assert_array_equal(grid.free, [[0, 1, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0]])
    np.testing.assert_array_equal(grid.unknown, [[0, 0, 1, 0], [0, 0, 1, 0], [0, 0, 0, 0]])
    np.testing.assert_array_equal(grid.occupied, np.flipud(np.array(pixels) == 0))
    assert grid.cells().dtype == np.uint8 and (grid.cells() == grid.blocked).all()
    # The free cells are column 1 of rows 0 and 1: x in [-0.5, 0], y in [2, 3].
    walls = {tuple(w) for w in grid.walls().tolist()}
    # Counter-clockwise around the free cells.
    square = [(-0.5, 2.0), (0.0, 2.0), (0.0, 3.0), (-0.5, 3.0)]
    assert walls == {(*square[k], *square[(k + 1) % 4]) for k in range(4)}
    _check_walls(grid)
    negated = velqo.load_map(_write_map(tmp_path, 255 - np.array(pixels), name="neg", negate=1))
    np.testing.assert_array_equal(negated.free, grid.free)


def test_colour_images_are_read_by_the_mean_of_their_channels(tmp_path):
    rgb = np.zeros((2, 3, 3), dtype=np.uint8)
    rgb[0, 0] = [254, 254, 254]  # free
    rgb[0, 1] = [255, 255, 100]  # mean 203.3: p = 0.203, unknown
    rgb[1, 2] = [255, 255, 255]
    Image.fromarray(rgb).save(tmp_path / "colour.png")
    yaml = YAML.format(image="colour.png", resolution=0.1, origin="[0, 0, 0]", negate=0)
    (tmp_path / "colour.yaml").write_text(yaml)
    grid = velqo.load_map(tmp_path / "colour.yaml")
    np.testing.assert_array_equal(grid.free, [[0, 0, 1], [1, 0, 0]])
    np.testing.assert_array_equal(grid.unknown, [[0, 0, 0], [0, 1, 0]])


def test_a_turned_map_turns_its_walls_about_its_origin(tmp_path):
    pixels = [[0, 0, 0], [0, 254, 0], [0, 0, 0]]
    plain = velqo.load_map(_write_map(tmp_path, pixels, origin="[1.0, 2.0, 0.0]"))
    turned = velqo.load_map(_write_map(tmp_path, pixels, "t", origin="[1.0, 2.0, 1.5707963]"))
    # The free cell's square [1.5, 2] x [2.5, 3] turned a quarter about (1, 2).
    expected = np.array([1.0, 2.0]) + (plain.walls().reshape(-1, 2) - [1.0, 2.0]) @ [
        [0.0, 1.0],
        [-1.0, 0.0],
    ]
    np.testing.assert_allclose(turned.walls().reshape(-1, 2), expected, atol=1e-6)


def test_the_shipped_map_has_walls_on_its_cell_sides_and_its_track_inside():
    assert "corridor" in velqo.map_files.MAP_NAMES and "corridor" in velqo.track_files.TRACK_NAMES
    grid = velqo.load_map("corridor")
    assert grid.resolution == 0.05 and grid.origin[2] == 0.0
    _check_walls(grid)
    track = velqo.load_track("corridor")
    x0, y0, _ = grid.origin

    def cell_of(points):
        cells = np.floor((points - [x0, y0]) / grid.resolution).astype(int)
        return cells[:, 1], cells[:, 0]

    assert grid.free[cell_of(track.centre_line)].all()
    # The boundaries lie on the walls, to within a cell's diagonal.
    walls = grid.walls()
    for boundary in track.boundaries():
        px, py = boundary[:, :1], boundary[:, 1:]
        ax, ay, bx, by = (walls[None, :, k] for k in range(4))
        length2 = (bx - ax) ** 2 + (by - ay) ** 2
        t = np.clip(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / length2, 0.0, 1.0)
        distance = np.hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay))).min(axis=1)
        assert distance.max() <= grid.resolution * np.sqrt(2.0)
    assert np.any(track.width_left != track.width_right)


def _map_yaml(tmp_path, text, image=True):
    if image:
        Image.fromarray(np.full((4, 4), 254, dtype=np.uint8)).save(tmp_path / "m.pgm")
    (tmp_path / "m.yaml").write_text(text)
    return tmp_path / "m.yaml"


GOOD = YAML.format(image="m.pgm", resolution=0.05, origin="[0.0, 0.0, 0.0]", negate=0)


@pytest.mark.parametrize(
    ("text", "line", "reason"),
    [
        (GOOD.replace("resolution: 0.05\n", ""), None, "missing key resolution"),
        ("image: m.pgm\n", None, "missing keys resolution, origin, negate, occupied_thresh, "),
        (GOOD.replace("0.05", "0"), 2, "resolution must be positive and finite"),
        (GOOD.replace("0.05", "-1"), 2, "resolution must be positive and finite"),
        (GOOD.replace("0.05", ".nan"), 2, "resolution must be positive and finite"),
        (GOOD.replace("0.05", "fine"), 2, "resolution must be a number"),
        (GOOD.replace("[0.0, 0.0, 0.0]", "[0.0, 0.0]"), 3, "origin must be \\[x, y, yaw\\]"),
        (GOOD.replace("[0.0, 0.0, 0.0]", "[0.0, .inf, 0.0]"), 3, "origin must be"),
        (GOOD.replace("negate: 0", "negate: 2"), 4, "negate must be 0 or 1"),
        (GOOD.replace("free_thresh: 0.196", "free_thresh: 0.9"), 6, "free_thresh <= occupied"),
        (GOOD + "mode: raw\n", 7, "mode must be trinary or scale"),
        (GOOD.replace("m.pgm", "missing.pgm"), 1, "image '.*missing.pgm' cannot be read"),
        (GOOD.replace("m.pgm", "m.yaml"), 1, "image '.*m.yaml' is not a PGM or PNG image"),
        (GOOD.replace("m.pgm", "."), 1, "cannot be read: not a regular file"),
        (GOOD.replace("m.pgm", "[a]"), 1, "image must be the path of a PGM or PNG file"),
        ("- just\n- a list\n", 1, "must be a YAML mapping"),
        ("image: [\n", 2, "not valid YAML"),
    ],
)
def test_bad_map_files_are_refused_with_file_line_and_reason(tmp_path, text, line, reason):
    path = _map_yaml(tmp_path, text)
    with pytest.raises(velqo.MapFileError, match=reason) as caught:
        velqo.load_map(path)
    assert caught.value.file == str(path) and caught.value.line == line
    assert str(caught.value).startswith(f"{path}:{line}: " if line else f"{path}: ")


@pytest.mark.parametrize(
    ("image", "reason"),
    [
        # The header's size is checked before any pixel is read: no data follows it.
        (b"P5\n8500 8500\n255\n", "8500 x 8500 pixels, more than the 64,000,000"),
        (b"P5\n10000 10000\n255\n", "more than the 64,000,000 pixels"),  # Pillow's limit too
        (b"P5\n100 100\n255\n" + b"\x00" * 99, "cut short or damaged"),
        (b"P5\n2 2\n65535\n" + b"\x00" * 8, "must be 8-bit grey or colour, not of mode I"),
        (b"GIF89a" + b"\x00" * 32, "is not a PGM or PNG image"),
    ],
)
def test_bad_images_are_refused_before_they_are_decoded(tmp_path, image, reason):
    (tmp_path / "m.pgm").write_bytes(image)
    path = _map_yaml(tmp_path, GOOD, image=False)
    with pytest.raises(velqo.MapFileError, match=reason) as caught:
        velqo.load_map(path)
    assert caught.value.line == 1


def test_a_missing_yaml_file_or_a_fifo_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        velqo.load_map(tmp_path / "none.yaml")
    os.mkfifo(tmp_path / "fifo.yaml")
    with pytest.raises(OSError, match="not a regular file"):
        velqo.load_map(tmp_path / "fifo.yaml")


def _raceline_text(count=40, radius=5.0):
    """A circle driven counter-clockwise, psi measured from the y axis as the format does."""
    angle = np.arange(count) * (2.0 * np.pi / count)
    rows = [
        f"{radius * a:.9f}; {radius * np.cos(a):.9f}; {radius * np.sin(a):.9f}; "
        f"{a:.9f}; {1.0 / radius:.9f}; 3.0; 0.0\n"  # tangent heading a + pi/2, so psi = a
        for a in angle
    ]
    return "# s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2\n" + "".join(rows)


def test_a_raceline_heading_follows_its_points(tmp_path):
    path = tmp_path / "circle.csv"
    path.write_text(_raceline_text())
    line = velqo.load_raceline(path)
    assert len(line) == 40 and line.name == "circle" and (line.vx == 3.0).all()
    # The direction from each point to the next, against the heading halfway between.
    direction = np.arctan2(
        np.diff(np.append(line.y, line.y[0])), np.diff(np.append(line.x, line.x[0]))
    )
    halfway = line.heading + np.pi / 40
    np.testing.assert_allclose(np.angle(np.exp(1j * (direction - halfway))), 0.0, atol=1e-8)
    assert ((line.heading >= -np.pi) & (line.heading < np.pi)).all()
    np.testing.assert_array_equal(line.poses()[:, 2], line.heading)


@pytest.mark.parametrize(
    ("edit", "line", "reason"),
    [
        (lambda rows: rows[:4], 4, "at least 4 rows, this one has 3"),
        (lambda rows: [*rows[:3], rows[3].replace("3.0;", "nan;", 1), *rows[4:]], 4, "finite"),
        (
            lambda rows: [*rows[:3], rows[3].replace("; 3.0;", "; -3.0;"), *rows[4:]],
            4,
            "vx_mps must not be negative",
        ),
        (lambda rows: [*rows[:3], rows[2], *rows[3:]], 4, "s_m must increase"),
        (lambda rows: [*rows[:3], "1; 2; 3\n", *rows[3:]], 4, "each line must hold s_m; x_m"),
        (lambda rows: [*rows[:3], "1; 2; 3; 4; 5; 6; seven\n"], 4, "must be numbers"),
    ],
)
def test_bad_racelines_are_refused_with_file_line_and_reason(tmp_path, edit, line, reason):
    path = tmp_path / "bad.csv"
    path.write_text("".join(edit(_raceline_text(8).splitlines(keepends=True))))
    with pytest.raises(velqo.RacelineFileError, match=reason) as caught:
        velqo.load_raceline(path)
    assert caught.value.line == line
    assert str(caught.value).startswith(f"{path}:{line}: ")
