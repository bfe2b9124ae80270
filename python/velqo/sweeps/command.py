"""`python -m velqo sweep`: a sweep file run on local cores or a Dask cluster.

DIR/sweep.toml          the sweep file as given
DIR/table.parquet       a row per run (table.csv when pyarrow is missing)
DIR/sweep.png           the picture, when matplotlib is installed
DIR/sweep_manifest.json the sweep hash, every run's configuration digest and
                        the environments the workers reported
"""

import json
import math
import os
import pathlib
import sys
import time

from . import running
from .files import load_sweep

MANIFEST = "sweep_manifest.json"
PICTURE = "sweep.png"


def run_sweep_file(
    path, out_dir=None, workers=None, scheduler=None, out=sys.stdout, err=sys.stderr
):
    """Runs the sweep file PATH into OUT_DIR (default sweeps/NAME); returns the
    SweepResult. Raises SweepFileError, SweepIncompleteError or OSError."""
    sweep_file = load_sweep(path)
    directory = pathlib.Path(out_dir) if out_dir else pathlib.Path("sweeps") / sweep_file.file.stem
    directory.mkdir(parents=True, exist_ok=True)
    progress = _Progress(err)
    client = executor = None
    try:
        if scheduler is not None:
            import distributed

            client = distributed.Client(scheduler)
            executor = client.get_executor()
        elif workers is not None:
            import concurrent.futures

            executor = concurrent.futures.ProcessPoolExecutor(max_workers=workers)
        result = running.sweep(
            sweep_file.scenario,
            sweep_file.variations,
            executor,
            sweep_file.chunk_size,
            seed=sweep_file.seed,
            metrics_agent=sweep_file.agent,
            progress=progress,
        )
    finally:
        progress.finish()
        if executor is not None and client is None:
            executor.shutdown(wait=True, cancel_futures=True)
        if client is not None:
            client.close()
    _write(directory, sweep_file, result, out)
    return result


def _write(directory, sweep_file, result, out):
    (directory / "sweep.toml").write_text(sweep_file.text, encoding="utf-8")
    try:
        table = result.write(directory / "table.parquet")
    except ImportError:
        table = result.write(directory / "table.csv")
    manifest = {
        "sweep_file": sweep_file.text,
        "scenario": str(sweep_file.scenario.file),
        "runs": len(result.rows),
        "sweep_hash": result.sweep_hash,
        "configuration_digests": [row["configuration_digest"] for row in result.rows],
        "trajectory_hashes": [row["trajectory_hash"] for row in result.rows],
        "environments": result.environments,
        "maths_fingerprints_differ": result.fingerprints_differ,
    }
    (directory / MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")
    picture = None
    try:
        picture = result.plot(directory / PICTURE, sweep_file.metric)
    except ImportError as error:
        picture_note = f"skipped: matplotlib is not installed ({error})"
    print(f"{len(result.rows)} runs of {sweep_file.scenario.name}", file=out)
    print(f"sweep hash {result.sweep_hash}", file=out)
    print(f"table      {table}", file=out)
    print(f"picture    {picture if picture else picture_note}", file=out)
    print(f"manifest   {directory / MANIFEST}", file=out)
    if result.fingerprints_differ:
        marked = sum(1 for row in result.rows if row.get("maths_fingerprint_differs"))
        print(
            f"warning: the workers reported different maths fingerprints; {marked} rows "
            "are marked in the maths_fingerprint_differs column",
            file=out,
        )


class _Progress:
    """A progress bar on ERR, drawn when a terminal or a log is watching."""

    def __init__(self, err):
        self.err, self.start, self.drawn = err, time.perf_counter(), False

    def __call__(self, done, total):
        width = 30
        filled = width * done // total
        elapsed = time.perf_counter() - self.start
        left = elapsed * (total - done) / done if done else math.nan
        self.err.write(
            f"\rsweep [{'#' * filled}{'.' * (width - filled)}] {done}/{total} runs"
            f"  {left:5.1f} s left "
        )
        self.err.flush()
        self.drawn = True

    def finish(self):
        if self.drawn:
            self.err.write("\n")
            self.err.flush()


def default_workers():
    return os.cpu_count() or 1
