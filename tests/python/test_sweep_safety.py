"""`velqo sweep` refuses what it would ignore or could not run, before anything
runs; never deletes or overwrites a file it did not write; and its worker
processes end with it."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest
from velqo import cli

pytest.importorskip("pandas")

CAR = pathlib.Path(__file__).resolve().parents[2] / "cars" / "default_1_10"

SCENARIO = f"""\
schema_version = "1"
name = "short"
dt = 0.002
duration = {{duration}}
record_every = {{record_every}}

[[agents]]
name = "main"
car = {json.dumps(str(CAR))}
tier = "L1_Bicycle"
initial = {{{{ speed = 4.0 }}}}
step_steer = {{{{ target_speed = 4.0, steer = 0.1, t_step = 0.05 }}}}
"""


def sweep_file(tmp_path, body, duration=0.2, record_every=1):
    scenario = SCENARIO.format(duration=duration, record_every=record_every)
    (tmp_path / "short.toml").write_text(scenario, encoding="utf-8")
    file = tmp_path / "study.toml"
    file.write_text('scenario = "short.toml"\n' + body, encoding="utf-8")
    return file


def sweep(file, capsys, *more):
    status = cli.main(["sweep", str(file), "--workers", "1", *more])
    return status, capsys.readouterr()


@pytest.mark.parametrize(
    "body, words",
    [
        (
            '[grid]\n"agents.main.sine_steer" = [{ amplitude = 0.1 }]\n',
            "more than one drive",
        ),
        ('[grid]\n"agents.main.input_log" = ["does_not_exist.npy"]\n', "agents.main.input_log"),
        ('[grid]\n"agents.main.car" = ["/nonexistent/car"]\n', "agents.main.car"),
        ('[grid]\n"agents.main.name" = ["zzz"]\n', "agents.main.name"),
        ("runs = []\n", "no runs"),
        ('[grid]\n"agents.main.initial.speed" = []\n', "non-empty array"),
    ],
    ids=["second manoeuvre", "input log", "car", "name", "empty runs", "empty axis"],
)
def test_a_sweep_that_would_ignore_or_fail_an_override_is_refused(tmp_path, capsys, body, words):
    status, captured = sweep(sweep_file(tmp_path, body), capsys, "--out", str(tmp_path / "out"))
    assert status == 2 and words in captured.err, captured.err
    assert not (tmp_path / "out").exists()


def test_a_grid_larger_than_max_runs_is_refused(tmp_path, capsys):
    body = '[grid]\n"agents.main.initial.speed" = [1.0, 2.0, 3.0]\nintegrator = ["rk4", "rk4"]\n'
    file = sweep_file(tmp_path, body)
    status, captured = sweep(file, capsys, "--max-runs", "5", "--out", str(tmp_path / "out"))
    assert status == 2 and "6 runs, more than --max-runs 5" in captured.err
    assert sweep(file, capsys, "--max-runs", "6", "--out", str(tmp_path / "out"))[0] == 0


def test_sweep_out_replaces_only_its_own_directory(tmp_path, capsys):
    file = sweep_file(tmp_path, '[grid]\n"agents.main.initial.speed" = [1.0, 2.0]\n')
    # The sweep file's own directory holds the user's files: refused.
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    status, captured = sweep(file, capsys, "--out", str(tmp_path))
    assert status == 2 and "velqo did not write" in captured.err
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before
    out = tmp_path / "out"
    assert sweep(file, capsys, "--out", str(out))[0] == 0
    first = (out / "sweep_manifest.json").read_bytes()
    assert sweep(file, capsys, "--out", str(out))[0] == 0  # its own: replaced
    assert (out / "sweep_manifest.json").read_bytes() == first
    (out / "notes.txt").write_text("mine")
    status, captured = sweep(file, capsys, "--out", str(out))
    assert status == 2 and "notes.txt" in captured.err
    assert (out / "notes.txt").read_text() == "mine"


def long_sweep(tmp_path):
    return sweep_file(
        tmp_path,
        '[grid]\n"agents.main.initial.speed" = [1.0, 2.0, 3.0, 4.0]\n',
        duration=100000.0,
        record_every=100000,
    )


def children(pid):
    found = subprocess.run(
        ["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True
    ).stdout
    return [int(line) for line in found.split()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not collected it yet.
    state = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True, text=True)
    return not state.stdout.strip().startswith("Z") and state.stdout.strip() != ""


def started_sweep(tmp_path):
    process = subprocess.Popen(
        [sys.executable, "-m", "velqo", "sweep", str(long_sweep(tmp_path)), "--workers", "2"]
        + ["--out", str(tmp_path / "out")],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    try:
        while len(children(process.pid)) < 2:
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.1)
    except BaseException:
        process.kill()
        process.communicate()
        raise
    time.sleep(0.5)  # the workers take their first runs
    return process, children(process.pid)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL])
def test_sweep_workers_end_with_their_parent(tmp_path, signal_number):
    process, workers = started_sweep(tmp_path)
    process.send_signal(signal_number)
    process.communicate(timeout=60)
    deadline = time.monotonic() + 10
    while any(alive(worker) for worker in workers):
        assert time.monotonic() < deadline, f"workers {workers} outlived the sweep"
        time.sleep(0.1)
    assert not (tmp_path / "out").exists()


def test_ctrl_c_during_a_sweep_writes_nothing_and_says_so(tmp_path):
    process, _ = started_sweep(tmp_path)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130
    assert f"nothing was written; {tmp_path / 'out'} is as it was" in err
    assert not (tmp_path / "out").exists()
    assert [path.name for path in tmp_path.iterdir() if path.name.startswith(".")] == []
