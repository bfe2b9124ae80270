"""`python -m velqo sweep`: a sweep file run on local cores or a Dask cluster.

DIR/sweep.toml          the sweep file as given
DIR/table.parquet       a row per run (table.csv when pyarrow is missing)
DIR/sweep.png           the picture, when matplotlib is installed
DIR/sweep_manifest.json the sweep hash, every run's configuration digest and
                        the environments the workers reported
DIR/.velqo-files.json   the list of the files above, which marks DIR as velqo's

As for `run`, DIR is replaced only when it is missing, empty or an earlier
sweep's; everything is checked before a run starts, and the results are written
beside DIR and renamed into place, so an interrupted or failed sweep leaves DIR
as it was. Local worker processes end with the command, however it ends.
"""

import json
import math
import os
import pathlib
import sys
import time

from .. import output_directories
from ..runs import RunInterrupted
from . import running
from .files import MAX_RUNS, load_sweep
from .worker_processes import die_with_parent, shut_down

MANIFEST = "sweep_manifest.json"
PICTURE = "sweep.png"


def run_sweep_file(
    path,
    out_dir=None,
    workers=None,
    scheduler=None,
    out=sys.stdout,
    err=sys.stderr,
    max_runs=MAX_RUNS,
):
    """Runs the sweep file PATH into OUT_DIR (default sweeps/NAME); returns the
    SweepResult. Raises SweepFileError (a sweep of more than MAX_RUNS runs
    included), OutputDirectoryError, SweepIncompleteError or OSError, each
    before OUT_DIR is touched, and RunInterrupted on Ctrl-C."""
    checking = _Progress(err, "checking")
    try:
        sweep_file = load_sweep(path, max_runs=max_runs, progress=checking)
    finally:
        checking.finish()
    directory = pathlib.Path(out_dir) if out_dir else pathlib.Path("sweeps") / sweep_file.file.stem
    directory = pathlib.Path(os.path.abspath(directory))
    output_directories.check_replaceable(directory)
    complete = False
    try:
        result = _run(sweep_file, workers, scheduler, err)
        staging = output_directories.staging_beside(directory)
        try:
            printed = _write(staging, directory, sweep_file, result)
            output_directories.replace(directory, staging)
            complete = True
        finally:
            if not complete:
                output_directories.remove_staging(staging)
    except KeyboardInterrupt:
        raise RunInterrupted(directory, complete) from None
    print(printed, file=out)
    return result


def _run(sweep_file, workers, scheduler, err):
    progress = _Progress(err)
    client = executor = None
    finished = False
    try:
        if scheduler is not None:
            import distributed

            client = distributed.Client(scheduler)
            executor = client.get_executor()
        elif workers is not None:
            import concurrent.futures

            executor = concurrent.futures.ProcessPoolExecutor(
                max_workers=workers, initializer=die_with_parent
            )
        result = running.sweep(
            sweep_file.scenario,
            sweep_file.variations,
            executor,
            sweep_file.chunk_size,
            seed=sweep_file.seed,
            metrics_agent=sweep_file.agent,
            progress=progress,
            checked=True,
        )
        finished = True
    finally:
        progress.finish()
        if executor is not None and client is None:
            shut_down(executor, finished)
        if client is not None:
            client.close()
    return result


def _write(staging, directory, sweep_file, result):
    """Writes the results into STAGING, which is to become DIRECTORY; returns the
    summary to print, naming the files where they will be."""
    (staging / "sweep.toml").write_text(sweep_file.text, encoding="utf-8")
    try:
        table = result.write(staging / "table.parquet")
    except ImportError:
        table = result.write(staging / "table.csv")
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
    (staging / MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")
    try:
        picture = directory / pathlib.Path(result.plot(staging / PICTURE, sweep_file.metric)).name
    except ImportError as error:
        picture = f"skipped: matplotlib is not installed ({error})"
    lines = [
        f"{len(result.rows)} runs of {sweep_file.scenario.name}",
        f"sweep hash {result.sweep_hash}",
        f"table      {directory / table.name}",
        f"picture    {picture}",
        f"manifest   {directory / MANIFEST}",
    ]
    if result.fingerprints_differ:
        marked = sum(1 for row in result.rows if row.get("maths_fingerprint_differs"))
        lines.append(
            f"warning: the workers reported different maths fingerprints; {marked} rows "
            "are marked in the maths_fingerprint_differs column"
        )
    return "\n".join(lines)


class _Progress:
    """A progress bar on ERR, drawn when a terminal or a log is watching."""

    def __init__(self, err, label="sweep"):
        self.err, self.label = err, label
        self.start, self.drawn = time.perf_counter(), False

    def __call__(self, done, total):
        width = 30
        filled = width * done // total
        elapsed = time.perf_counter() - self.start
        left = elapsed * (total - done) / done if done else math.nan
        self.err.write(
            f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] {done}/{total} runs"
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
