"""Seconds to load a track file (`velqo.load_track`: read, check, spline, sample and the
crossing test) of 1,000 to 100,000 points on a wavy loop, 0.44 m between points, the
widths varying along it; the fastest of three loads. Target: 100,000 points in under 2 s.

    .venv/bin/python benchmarks/bench_tracks.py [--smoke]

--smoke loads the smallest track once.
"""

import argparse
import pathlib
import tempfile
import time

import numpy as np
import velqo

POINTS = [1_000, 10_000, 100_000]
TARGET_SECONDS = 2.0  # for 100,000 points
SPACING_M = 0.44  # [m] between points


def write_loop(path, count):
    """A loop of COUNT points whose radius swings by a tenth seven times a lap."""
    angle = np.arange(count) * (2.0 * np.pi / count)
    radius = count * SPACING_M / (2.0 * np.pi) * (1.0 + 0.1 * np.sin(7.0 * angle))
    width = 2.0 + np.cos(3.0 * angle)
    rows = zip(radius * np.cos(angle), radius * np.sin(angle), width)
    path.write_text(
        "x,y,width\n" + "".join(f"{float(x)!r},{float(y)!r},{float(w)!r}\n" for x, y, w in rows)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true")
    smoke = parser.parse_args().smoke
    print(f"{'points':>8} {'samples':>9} {'seconds':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for count in POINTS[:1] if smoke else POINTS:
            path = pathlib.Path(folder) / f"loop{count}.csv"
            write_loop(path, count)
            times = []
            for _ in range(1 if smoke else 3):
                start = time.perf_counter()
                track = velqo.load_track(path)
                times.append(time.perf_counter() - start)
            verdict = ""
            if count == POINTS[-1]:
                verdict = "pass" if min(times) < TARGET_SECONDS else "MISS"
            print(f"{count:>8,} {len(track):>9,} {min(times):>8.3f} {verdict}".rstrip())


if __name__ == "__main__":
    main()
