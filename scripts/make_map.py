"""Makes the shipped map "corridor": a closed corridor around a rounded rectangle, its
occupancy grid (python/velqo/maps/corridor.png and .yaml, 0.05 m cells) and its centre
line in the four-column CSV (corridor.csv), wider on the inside of the bends.

    .venv/bin/python scripts/make_map.py [--out python/velqo/maps]

The corridor is drawn from the track velqo reads back from the written centre line, so
the map's free cells are exactly those whose centres lie between that track's
boundaries; 0.3 m of wall beyond them, then unknown cells to the image's edge.
Deterministic: the same files on every run.
"""

import argparse
import pathlib

import numpy as np
import velqo
from PIL import Image

NAME = "corridor"
RESOLUTION_M = 0.05
HALF_STRAIGHT_X_M, HALF_STRAIGHT_Y_M = 4.0, 1.5  # [m] half lengths of the straights
CORNER_RADIUS_M = 2.5  # [m] of the centre line in the four bends
POINT_SPACING_M = 0.5  # [m] between centre-line points
RIGHT_WIDTH_M = 0.8  # [m] centre line to the outer wall (the right, driving counter-clockwise)
LEFT_WIDTH_M = 0.8  # [m] to the inner wall on the straights, LEFT_WIDTH_M + BEND_EXTRA_M in bends
BEND_EXTRA_M = 0.3
WALL_M = 0.3  # [m] of occupied cells beyond the free corridor
MARGIN_M = 1.0  # [m] of unknown cells around the walls
FREE, UNKNOWN, OCCUPIED = 254, 205, 0  # grey values


def centre_line():
    """(x, y, right, left) [m] of points in driving order around the rounded rectangle."""
    pieces = []
    corners = [
        (HALF_STRAIGHT_X_M, -HALF_STRAIGHT_Y_M, -0.5 * np.pi),
        (HALF_STRAIGHT_X_M, HALF_STRAIGHT_Y_M, 0.0),
        (-HALF_STRAIGHT_X_M, HALF_STRAIGHT_Y_M, 0.5 * np.pi),
        (-HALF_STRAIGHT_X_M, -HALF_STRAIGHT_Y_M, np.pi),
    ]
    for k, (cx, cy, start) in enumerate(corners):
        # The bend: a quarter circle, its points at about POINT_SPACING_M.
        steps = int(np.ceil(0.5 * np.pi * CORNER_RADIUS_M / POINT_SPACING_M))
        angle = start + np.arange(steps) * (0.5 * np.pi / steps)
        bend = np.sin(np.arange(steps) * (np.pi / steps))  # 0 at the bend's ends, 1 between
        pieces.append(
            np.stack(
                [
                    cx + CORNER_RADIUS_M * np.cos(angle),
                    cy + CORNER_RADIUS_M * np.sin(angle),
                    np.full(steps, RIGHT_WIDTH_M),
                    LEFT_WIDTH_M + BEND_EXTRA_M * bend,
                ],
                axis=1,
            )
        )
        # The straight from this bend's end to the next bend's start.
        nx, ny, next_start = corners[(k + 1) % 4]
        end = (
            cx + CORNER_RADIUS_M * np.cos(start + 0.5 * np.pi),
            cy + CORNER_RADIUS_M * np.sin(start + 0.5 * np.pi),
        )
        begin = (
            nx + CORNER_RADIUS_M * np.cos(next_start),
            ny + CORNER_RADIUS_M * np.sin(next_start),
        )
        length = np.hypot(begin[0] - end[0], begin[1] - end[1])
        steps = int(np.ceil(length / POINT_SPACING_M))
        u = np.arange(steps) / steps
        pieces.append(
            np.stack(
                [
                    end[0] + u * (begin[0] - end[0]),
                    end[1] + u * (begin[1] - end[1]),
                    np.full(steps, RIGHT_WIDTH_M),
                    np.full(steps, LEFT_WIDTH_M),
                ],
                axis=1,
            )
        )
    return np.round(np.concatenate(pieces), 4)


def write_centre_line(path, points):
    rows = "".join(f"{x:.4f},{y:.4f},{right:.4f},{left:.4f}\n" for x, y, right, left in points)
    path.write_text(
        f"# The centre line of the map {NAME}, made by scripts/make_map.py.\n"
        "# x_m,y_m,w_tr_right_m,w_tr_left_m\n" + rows
    )


def grey_image(track, extent):
    """The map's grey values, row 0 the top, over extent (x0, y0, columns, rows)."""
    x0, y0, columns, rows = extent
    column, row = np.meshgrid(np.arange(columns), np.arange(rows))
    x = x0 + (column + 0.5) * RESOLUTION_M
    y = y0 + (rows - 1 - row + 0.5) * RESOLUTION_M  # image row 0 is the top
    s, lateral, _ = track.project(x.ravel(), y.ravel())
    sample = track.sample_at(s)
    left, right = track.width_left[sample], track.width_right[sample]
    free = (lateral <= left) & (-lateral <= right)
    wall = (lateral <= left + WALL_M) & (-lateral <= right + WALL_M)
    grey = np.where(free, FREE, np.where(wall, OCCUPIED, UNKNOWN))
    return grey.reshape(rows, columns).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="python/velqo/maps")
    out = pathlib.Path(parser.parse_args().out)
    out.mkdir(parents=True, exist_ok=True)
    write_centre_line(out / f"{NAME}.csv", centre_line())
    track = velqo.load_track(out / f"{NAME}.csv")
    reach = RIGHT_WIDTH_M + LEFT_WIDTH_M + BEND_EXTRA_M + WALL_M + MARGIN_M
    low = np.floor((np.min(track.centre_line, axis=0) - reach) / RESOLUTION_M) * RESOLUTION_M
    high = np.max(track.centre_line, axis=0) + reach
    columns, rows = (int(v) for v in np.ceil((high - low) / RESOLUTION_M))
    Image.fromarray(grey_image(track, (low[0], low[1], columns, rows))).save(
        out / f"{NAME}.png", optimize=True
    )
    (out / f"{NAME}.yaml").write_text(
        f"# The map {NAME}, made by scripts/make_map.py; its centre line is {NAME}.csv.\n"
        f"image: {NAME}.png\n"
        f"resolution: {RESOLUTION_M}\n"
        f"origin: [{low[0]:.2f}, {low[1]:.2f}, 0.0]\n"
        "negate: 0\n"
        "occupied_thresh: 0.65\n"
        "free_thresh: 0.196\n"
        "mode: trinary\n"
    )
    print(f"wrote {out}/{NAME}.yaml, .png ({columns} x {rows} cells) and .csv")


if __name__ == "__main__":
    main()
