"""The price of a picture: one rgb_array frame of 600 x 400 pixels of the oval with
8 cars and their trails (2 s of path each), and the same with a 1,080-beam scan
drawn. Medians of repeated time.perf_counter measurements, in rounds (each variant
once per round) so that a slow spell of a shared machine hits both alike.

    .venv/bin/python benchmarks/bench_render.py [--smoke] [--json PATH]

Targets: at most 5 ms per frame for the cars and trails, 10 ms with the scan.
Nothing here asserts a speed: the script prints the figures, the targets and whether
they were met. Needs velqo[render].
"""

import argparse
import json
import platform
import statistics
import time

import numpy as np
from velqo.render import CarPose, Scan, TrackPicture
from velqo.track_files import load_track

TARGET_MS = {"cars": 5.0, "cars_and_scan": 10.0}
TRAIL_SAMPLES = 200  # 2 s of path at 100 Hz


def scene(track):
    cars = []
    for i in range(8):
        k = (i * len(track) // 8 + TRAIL_SAMPLES) % len(track)
        rows = np.arange(k - TRAIL_SAMPLES, k) % len(track)
        trail = np.stack([track.x[rows], track.y[rows]], axis=1)
        cars.append(
            CarPose(track.x[k], track.y[k], track.heading[k], 0.1, trail=trail, text=f"car {i}")
        )
    angles = cars[0].yaw + np.linspace(-0.75 * np.pi, 0.75 * np.pi, 1080)
    ends = np.stack([cars[0].x + 3.0 * np.cos(angles), cars[0].y + 3.0 * np.sin(angles)], axis=1)
    return cars, Scan((cars[0].x, cars[0].y), ends)


def processor_name():
    """The processor's model name as the kernel reports it, or the machine type."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="one round: timings meaningless")
    parser.add_argument("--json", help="write the figures here")
    arguments = parser.parse_args()
    track = load_track("oval")
    picture = TrackPicture(track, size=(600, 400))
    cars, scan = scene(track)
    variants = {
        "cars": lambda: picture.frame(cars, lines=["t = 12.34 s"]),
        "cars_and_scan": lambda: picture.frame(cars, scan, lines=["t = 12.34 s"]),
    }
    times = {name: [] for name in variants}
    for _ in range(1 if arguments.smoke else 200):
        for name, draw in variants.items():
            start = time.perf_counter()
            draw()
            times[name].append(time.perf_counter() - start)
    print(f"rgb_array frames, 600 x 400 px, 8 cars ({processor_name()})")
    figures = {}
    for name, samples in times.items():
        median_ms = 1e3 * statistics.median(samples)
        figures[name] = median_ms
        verdict = "pass" if median_ms <= TARGET_MS[name] else "MISS"
        print(f"  {name:<14} {median_ms:7.2f} ms median (target {TARGET_MS[name]:g} ms: {verdict})")
    if arguments.json:
        with open(arguments.json, "w", encoding="utf-8") as file:
            json.dump(figures, file, indent=2)


if __name__ == "__main__":
    main()
