"""A sweep of 5 s runs of one L1 car, serially, on a local process pool and on a Dask
LocalCluster of two worker processes; prints the wall times, the speed-ups and the
sweep hashes (which must be one).

    .venv/bin/python benchmarks/bench_sweep.py [--runs 200] [--duration 5.0]

Needs velqo[sweep]. Timings only: nothing fails on a slow result.
"""

import argparse
import concurrent.futures
import os
import pathlib
import tempfile
import time

import velqo
from velqo import sweeps

CAR = pathlib.Path(__file__).resolve().parents[1] / "cars" / "default_1_10"


def scenario_text(duration):
    return f"""\
schema_version = "1"
name = "sweep_bench"
dt = 0.001
duration = {duration!r}
record_every = 10

[[agents]]
name = "main"
car = "{CAR.as_posix()}"
tier = "L1_Bicycle"
initial = {{ speed = 5.0 }}
step_steer = {{ target_speed = 5.0, steer = 0.1, t_step = 1.0 }}
"""


def timed(label, scenario, variations, executor, chunk_size=None):
    start = time.perf_counter()
    result = velqo.sweep(scenario, variations, executor, chunk_size)
    elapsed = time.perf_counter() - start
    return label, elapsed, result.sweep_hash


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--duration", type=float, default=5.0, help="[s] per run")
    args = parser.parse_args()
    steers = [0.02 + 0.18 * index / max(1, args.runs - 1) for index in range(args.runs)]
    variations = [{"agents.main.step_steer.steer": steer} for steer in steers]
    workers = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as directory:
        scenario = pathlib.Path(directory) / "bench.toml"
        scenario.write_text(scenario_text(args.duration), encoding="utf-8")
        rows = [timed("serial", scenario, variations, sweeps.SerialExecutor())]
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
            rows.append(timed(f"process pool ({workers} workers)", scenario, variations, pool))
        import distributed

        with (
            distributed.LocalCluster(
                processes=True,
                n_workers=2,
                threads_per_worker=1,
                host="127.0.0.1",
                dashboard_address=None,
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            rows.append(
                timed("Dask LocalCluster (2 workers)", scenario, variations, client.get_executor())
            )
    serial = rows[0][1]
    print(
        f"{args.runs} runs of {args.duration:g} s of an L1 car (dt 0.001 s), {os.cpu_count()} cores"
    )
    print(f"  {'engine':32s} {'wall [s]':>9s} {'speed-up':>9s}  sweep hash")
    for label, elapsed, digest in rows:
        print(f"  {label:32s} {elapsed:9.2f} {serial / elapsed:9.2f}  {digest}")
    hashes = {digest for _, _, digest in rows}
    print("sweep hashes agree" if len(hashes) == 1 else "SWEEP HASHES DIFFER")


if __name__ == "__main__":
    main()
