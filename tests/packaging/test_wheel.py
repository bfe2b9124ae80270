"""The wheel as a user gets it: built with `pip wheel .` (in the tree that
scripts/install.sh builds, so nothing compiles twice), installed into a fresh
virtual environment, and run from a scratch directory with the source tree
nowhere on the path."""

import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CONFORMANCE_HASH = "0d8f69a1e3b58038"  # L1, RK4, 5 s
PORTABLE_CONFORMANCE_HASH = "480dcead2ca0f83b"  # the same run in the portable maths


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    # The project's pinned build tools, no isolation: no download, and the
    # build tree of scripts/install.sh is reused.
    out = tmp_path_factory.mktemp("wheelhouse")
    subprocess.run([str(ROOT / "scripts" / "install.sh"), "--wheel", str(out)], check=True)
    (built,) = out.glob("velqo-*.whl")
    return built


@pytest.fixture(scope="module")
def fresh_python(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    # The project's pip installs into it: a pip of its own would take a
    # while to set up and change nothing the test looks at.
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    # The wheel's runtime dependencies come from the package index, at the
    # versions the project pins (usually already in pip's cache).
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            str(python),
            "install",
            "--disable-pip-version-check",
            "-q",
            "-c",
            str(ROOT / "requirements" / "constraints.txt"),
            str(wheel),
        ],
        check=True,
    )
    return python


def run_isolated(python: Path, *args: str, cwd: Path) -> str:
    """Runs python -I (no environment variables, no user site, no script or
    working directory on the path) and returns what it printed."""
    result = subprocess.run([str(python), "-I", *args], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def readme_python_example() -> str:
    # The first Python block of the "In Python" section.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.partition("\n## In Python\n")[2]
    match = re.search(r"^```python\n(.*?)^```", section, re.MULTILINE | re.DOTALL)
    assert match, "README.md has no Python example"
    return match.group(1)


@pytest.mark.parametrize(
    "pattern",
    [
        r"velqo/__init__\.py",
        r"velqo/py\.typed",
        r"_velqo-stubs/__init__\.pyi",
        r"_velqo\.cpython-[^/]+\.so",
    ],
)
def test_wheel_holds(wheel: Path, pattern: str) -> None:
    names = zipfile.ZipFile(wheel).namelist()
    assert any(re.fullmatch(pattern, name) for name in names), names


def test_wheel_leaves_out_the_cpp_package(wheel: Path) -> None:
    names = zipfile.ZipFile(wheel).namelist()
    assert not [n for n in names if n.endswith((".a", ".hpp", ".cmake"))], names


def test_installed_from_the_wheel(fresh_python: Path, tmp_path: Path) -> None:
    printed = run_isolated(
        fresh_python,
        "-c",
        "import velqo, _velqo; print(velqo.__file__); print(_velqo.__file__)",
        cwd=tmp_path,
    )
    venv = fresh_python.parent.parent
    for path in printed.split():
        assert Path(path).is_relative_to(venv), printed


def test_readme_example_runs(fresh_python: Path, tmp_path: Path) -> None:
    example = tmp_path / "example.py"
    example.write_text(readme_python_example(), encoding="utf-8")
    assert PORTABLE_CONFORMANCE_HASH in run_isolated(fresh_python, str(example), cwd=tmp_path)


def test_main_command_runs(fresh_python: Path, tmp_path: Path) -> None:
    printed = run_isolated(fresh_python, "-m", "velqo", "conformance", cwd=tmp_path)
    assert f"trajectory_hash      {CONFORMANCE_HASH}" in printed


def test_console_command_runs(fresh_python: Path, tmp_path: Path) -> None:
    # The script the wheel installs, run by its path with an empty environment.
    command = fresh_python.parent / "velqo"
    result = subprocess.run(
        [str(command), "conformance"], cwd=tmp_path, env={}, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"trajectory_hash      {CONFORMANCE_HASH}" in result.stdout
