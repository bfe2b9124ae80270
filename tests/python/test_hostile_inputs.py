"""Inputs no command may choke on: each is refused with a message naming the file
and exit 2, within bounded time and memory, and never with a traceback. Arguments
of the native calls of a wrong type or range: one line naming the argument,
never the list of signatures with the arrays printed in it."""

import os
import pathlib
import subprocess
import sys

import numpy
import pytest
import velqo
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


MODEL = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
ROWS, COMMANDS = numpy.zeros((1000, 28)), numpy.zeros((1000, 2))


def set_revision(value):
    velqo.SimulationConfig().revision = value


def create(revision):
    velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams(), revision=revision)


# (call, error, the start of the line)
NATIVE_ARGUMENTS = [
    (lambda: create(3), ValueError, "VehicleModel.create(): revision must be a velqo.Revision"),
    (lambda: create("2"), TypeError, "VehicleModel.create(): revision must be"),
    (lambda: create(True), TypeError, "VehicleModel.create(): revision must be"),
    (lambda: create(2**64), ValueError, "VehicleModel.create(): revision must be"),
    (lambda: set_revision(2.0), TypeError, "SimulationConfig.revision: revision must be"),
    (lambda: velqo.conformance_spec(0), ValueError, "conformance_spec(): revision must be"),
    (
        lambda: MODEL.step_many(ROWS, COMMANDS, 0.01, threads=2**64),
        ValueError,
        "step_many(): threads must be",
    ),
    (lambda: MODEL.step_many(ROWS, COMMANDS, "0.01"), ValueError, "step_many(): dt must be"),
    (lambda: MODEL.step_many(ROWS, COMMANDS, 2**2000), ValueError, "step_many(): dt must be"),
    (
        lambda: MODEL.step_many(ROWS, COMMANDS, 0.01, substeps=2**64),
        ValueError,
        "step_many(): substeps must be",
    ),
    (
        lambda: MODEL.linearize_many(ROWS, COMMANDS, 0.01, threads=-(2**64)),
        ValueError,
        "linearize_many(): threads must be",
    ),
    (
        lambda: MODEL.linearize_many(ROWS, COMMANDS, None),
        ValueError,
        "linearize_many(): dt must be",
    ),
    (
        lambda: MODEL.linearize(velqo.VehicleState(), velqo.DriveInput(), 1e100),
        ValueError,
        "linearize(): dt must be",
    ),
]


@pytest.mark.parametrize("call, error, start", NATIVE_ARGUMENTS)
def test_native_calls_refuse_wrong_arguments_in_one_line(call, error, start):
    with pytest.raises(error) as refusal:
        call()
    message = str(refusal.value)
    assert message.startswith(start) and "\n" not in message and len(message) < 300


def test_revisions_are_taken_by_their_numbers():
    """Manifests and scenario files write a revision as its number: 2 is R2."""
    r2 = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams(), revision=2)
    assert r2.revision == velqo.Revision.R2
    config = velqo.SimulationConfig()
    config.revision = numpy.int64(2)
    assert config.revision == velqo.Revision.R2
    assert velqo.conformance_spec(1).revision == velqo.Revision.R1
