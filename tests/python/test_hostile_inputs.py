"""Inputs no command may choke on: each is refused with a message naming the file
and exit 2, within bounded time and memory, and never with a traceback."""

import os
import pathlib
import subprocess
import sys

import numpy
import pytest
from numpy.lib import format as npy_format

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "step_steer.toml"


def fifo(path):
    os.mkfifo(path)


def not_utf8(path):
    path.write_bytes(b'name = "\xff\xfe"\n')


def too_deep(path):
    path.write_text("a = " + "[" * 5000 + "]" * 5000 + "\n")


def too_large(path):
    with open(path, "wb") as stream:
        stream.truncate(64 * 2**20)  # sparse: takes no room on the disk


def long_name(path):
    return path.parent / ("x" * 5000 + ".toml")


HOSTILE = {
    "FIFO": (fifo, "not a regular file"),
    "device": (lambda path: "/dev/zero", "not a regular file"),
    "non-UTF-8": (not_utf8, "not UTF-8 text"),
    "nested 5000 deep": (too_deep, "nested too deeply"),
    "64 MiB": (too_large, "larger than"),
    "5000-character name": (long_name, "File name too long"),
}


def hostile(tmp_path, case, name="car.toml"):
    make, words = HOSTILE[case]
    path = tmp_path / name
    made = make(path)
    return pathlib.Path(made) if made is not None else path, words


def command(*arguments):
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("case", list(HOSTILE))
def test_velqo_schema_check_refuses(tmp_path, case):
    path, words = hostile(tmp_path, case)
    done = command("-m", "velqo_schema", "check", str(path))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert words in done.stderr and str(path)[:50] in done.stderr


@pytest.mark.parametrize("role", ["scenario", "car"])
@pytest.mark.parametrize("case", list(HOSTILE))
def test_velqo_run_refuses(tmp_path, case, role):
    path, words = hostile(tmp_path, case, "scenario.toml" if role == "scenario" else "car.toml")
    if role == "car":
        scenario = tmp_path / "uses_it.toml"
        scenario.write_text(EXAMPLE.read_text().replace('"../cars/default_1_10"', f'"{path}"'))
        path = scenario
    done = command("-m", "velqo", "run", str(path), "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert words in done.stderr
    assert not (tmp_path / "out").exists()


def test_an_input_log_whose_header_asks_for_too_much_is_refused(tmp_path):
    log = tmp_path / "log.npy"
    with open(log, "wb") as stream:
        header = {"descr": "<f8", "fortran_order": False, "shape": (10**11, 2)}
        npy_format.write_array_header_1_0(stream, header)
        stream.write(numpy.zeros(16).tobytes())
    scenario = tmp_path / "replay.toml"
    scenario.write_text(
        EXAMPLE.read_text()
        .replace('"../cars', f'"{ROOT.as_posix()}/cars')
        .replace(
            "step_steer = { target_speed = 5.0, steer = 0.1, t_step = 1.0 }",
            f'input_log = "{log.as_posix()}"',
        )
    )
    done = command("-m", "velqo", "run", str(scenario), "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert "its header asks for an array of shape (100000000000, 2)" in done.stderr
