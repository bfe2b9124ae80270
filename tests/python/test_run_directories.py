"""`run --out DIR` never deletes or overwrites a file velqo did not write: a run
replaces DIR only when DIR is new, empty or an earlier run's, checks everything
before it touches DIR, and puts its results in place in one rename."""

import os
import pathlib
import signal
import subprocess
import sys

import numpy
import pytest
from velqo import cli

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "step_steer.toml"


def scenario(tmp_path, **changes):
    """The example with absolute car paths and top-level keys changed."""
    lines = []
    for line in EXAMPLE.read_text().replace('"../cars', f'"{ROOT.as_posix()}/cars').splitlines():
        key = line.split("=")[0].strip()
        lines.append(f"{key} = {changes.pop(key)}" if key in changes else line)
    file = tmp_path / f"scenario_{len(list(tmp_path.glob('scenario_*')))}.toml"
    file.write_text("\n".join(lines) + "\n")
    return file


def snapshot(directory):
    """Every file under DIRECTORY with its bytes."""
    return {
        path.relative_to(directory).as_posix(): path.read_bytes()
        for path in sorted(directory.rglob("*"))
        if path.is_file()
    }


def siblings(directory):
    return sorted(
        path.name for path in directory.parent.iterdir() if not path.name.startswith("scenario_")
    )


def run(file, directory, capsys, *more):
    status = cli.main(["run", str(file), "--out", str(directory), "--no-plot", *more])
    return status, capsys.readouterr()


def project_folder(directory):
    (directory / "cars" / "othercar").mkdir(parents=True)
    (directory / "cars" / "othercar" / "notes.txt").write_text("my notes")
    (directory / "inputs").mkdir()
    numpy.save(directory / "inputs" / "precious.npy", numpy.arange(3.0))
    (directory / "scenario.toml").write_text("# my own scenario\n")


def web_app(directory):
    (directory / "manifest.json").write_text('{"name": "my app"}')
    (directory / "static").mkdir()
    (directory / "static" / "app.js").write_text("main()")


def earlier_run_and_a_note(directory, file, capsys):
    assert run(file, directory, capsys)[0] == 0
    (directory / "cars" / "notes.txt").write_text("added later")


def empty_folder_inside(directory, file, capsys):
    assert run(file, directory, capsys)[0] == 0
    (directory / "keep").mkdir()


@pytest.mark.parametrize(
    "make, words",
    [
        (lambda d, f, c: project_folder(d), "files velqo did not write"),
        (lambda d, f, c: web_app(d), "files velqo did not write"),
        (earlier_run_and_a_note, "holds cars/notes.txt, which velqo did not write"),
        (empty_folder_inside, "holds keep/, which velqo did not write"),
    ],
    ids=["project folder", "web app", "run with a note", "run with an empty folder"],
)
def test_a_directory_holding_files_velqo_did_not_write_is_refused(tmp_path, capsys, make, words):
    file = scenario(tmp_path)
    directory = tmp_path / "out"
    directory.mkdir()
    make(directory, file, capsys)
    before = snapshot(directory)
    status, captured = run(file, directory, capsys)
    assert status == 2 and words in captured.err and len(captured.err.splitlines()) == 1
    assert snapshot(directory) == before
    assert siblings(directory) == ["out"]


@pytest.mark.parametrize(
    "make",
    [
        lambda path: path.write_text("a file"),
        lambda path: path.symlink_to(path.parent / "elsewhere", target_is_directory=True),
    ],
    ids=["a file", "a link to a directory"],
)
def test_a_path_that_is_not_a_directory_is_refused(tmp_path, capsys, make):
    (tmp_path / "elsewhere").mkdir()
    make(tmp_path / "out")
    status, captured = run(scenario(tmp_path), tmp_path / "out", capsys)
    assert status == 2 and "is not a directory" in captured.err
    assert list((tmp_path / "elsewhere").iterdir()) == []


@pytest.mark.parametrize("existing", ["missing", "empty", "earlier run"])
def test_a_new_empty_or_earlier_run_directory_takes_the_run(tmp_path, capsys, existing):
    file = scenario(tmp_path)
    directory = tmp_path / "out"
    if existing == "empty":
        directory.mkdir()
    if existing == "earlier run":
        assert run(scenario(tmp_path, duration=1.0), directory, capsys)[0] == 0
    status, captured = run(file, directory, capsys)
    assert status == 0, captured.err
    assert "picture         skipped: not asked for (--no-plot)" in captured.out
    with numpy.load(directory / "trajectory.npz") as trajectory:
        assert trajectory["states"].shape[0] == 5000
    assert siblings(directory) == ["out"]


@pytest.mark.parametrize(
    "changes, words",
    [
        ({"master_seed": 5.0}, "master_seed: wrong type"),
        ({"dt": 5e-324}, "dt: 5e-324 is out of range"),
        ({"dt": 1e5}, "dt: 100000.0 is out of range"),
        ({"duration": 1e300}, "duration: 1e+300 is out of range"),
    ],
    ids=["float seed", "subnormal dt", "huge dt", "huge duration"],
)
def test_a_scenario_that_fails_its_checks_leaves_the_earlier_run(tmp_path, capsys, changes, words):
    directory = tmp_path / "out"
    assert run(scenario(tmp_path), directory, capsys)[0] == 0
    before = snapshot(directory)
    status, captured = run(scenario(tmp_path, **changes), directory, capsys)
    assert status == 2 and words in captured.err, captured.err
    assert snapshot(directory) == before and siblings(directory) == ["out"]


def test_ctrl_c_leaves_the_earlier_run_and_says_so(tmp_path, capsys):
    directory = tmp_path / "out"
    assert run(scenario(tmp_path), directory, capsys)[0] == 0
    before = snapshot(directory)
    long_one = scenario(tmp_path, duration=600.0, record_every=1000)
    process = subprocess.Popen(
        [sys.executable, "-m", "velqo", "run", str(long_one), "--out", str(directory)],
        stderr=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        text=True,
    )
    while "%" not in process.stderr.read(1):  # the progress bar shows: it is running
        pass
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130
    assert err.rstrip().endswith(
        f"velqo: interrupted; nothing was written; {directory} is as it was"
    )
    assert snapshot(directory) == before and siblings(directory) == ["out"]


def test_a_run_that_diverges_is_reported_and_not_written(tmp_path, capsys):
    # The double-track tier at 50 m/s with steps of 20 ms: the tyre forces
    # overshoot and the state becomes NaN within a second.
    file = scenario(tmp_path, dt=0.02)
    file.write_text(
        file.read_text().replace("initial = { speed = 5.0 }", "initial = { speed = 50.0 }")
    )
    status, captured = run(file, tmp_path / "out", capsys)
    assert status == 1, captured.err
    # The step-size check saw it coming, once for the agent.
    warning, error = captured.err.split("\n", 1)
    assert warning.startswith("velqo: warning: agent 'double track' (index 1) steps at dt = 0.02 s")
    assert error.startswith("velqo: error: agent 'double track' has ")
    assert "the run diverged; nothing was written" in captured.err
    assert not os.path.lexists(tmp_path / "out") and siblings(tmp_path / "out") == []


def test_a_fleet_with_a_long_name_prints_bounded_rows_and_a_picture(tmp_path, capsys):
    lines = scenario(tmp_path).read_text().split("[[agents]]")[0].splitlines()
    for index in range(25):
        name = "x" * 100_000 if index == 0 else f"car{index}"
        lines += [
            "[[agents]]",
            f'name = "{name}"',
            f'car = "{ROOT.as_posix()}/cars/default_1_10"',
            'tier = "L1_Bicycle"',
            "step_steer = { target_speed = 5.0, steer = 0.1, t_step = 1.0 }",
        ]
    file = tmp_path / "fleet.toml"
    file.write_text("\n".join(lines).replace("duration = 5.0", "duration = 0.2") + "\n")
    status = cli.main(["run", str(file), "--out", str(tmp_path / "out")])
    printed = capsys.readouterr().out
    assert status == 0
    assert max(len(line) for line in printed.splitlines()) < 200
    assert "  " + "x" * 37 + "...  L1_Bicycle" in printed
    assert (tmp_path / "out" / "run.png").stat().st_size > 0


def test_an_input_log_that_is_not_finite_is_refused(tmp_path, capsys):
    log = tmp_path / "log.npy"
    inputs = numpy.zeros((5000, 2))
    inputs[1234, 1] = numpy.nan
    numpy.save(log, inputs)
    file = scenario(tmp_path)
    file.write_text(
        file.read_text().replace(
            "step_steer = { target_speed = 5.0, steer = 0.1, t_step = 1.0 }",
            f'input_log = "{log.as_posix()}"',
        )
    )
    status, captured = run(file, tmp_path / "out", capsys)
    assert status == 2
    assert "holds nan at step 1234 (accel_cmd); every input must be finite" in captured.err
