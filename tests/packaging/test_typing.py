"""Static types as users see them: mypy --strict over the typed usage file and
the examples, with velqo and the extension's stubs taken from the installed
package (run from a scratch directory, so the source tree is not on the search
path), and mypy over the typed packages themselves. The packages are checked
in mypy's default mode: their file, scenario and sweep modules are not fully
annotated yet, and the third-party libraries they use lazily ship no stubs."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MYPY_CACHE = ROOT / "build" / "mypy-cache"


def typed_packages() -> list[Path]:
    """Every package under python/ that declares itself typed."""
    return sorted(marker.parent for marker in (ROOT / "python").glob("*/py.typed"))


def user_programs() -> list[Path]:
    return sorted((ROOT / "tests" / "typing").glob("*.py")) + sorted(
        (ROOT / "examples").glob("*.py")
    )


def run_mypy(paths: list[Path], cwd: Path, *options: str) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "mypy", *options, f"--cache-dir={MYPY_CACHE}", *map(str, paths)],
        cwd=cwd,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_packages_pass(tmp_path: Path) -> None:
    packages = typed_packages()
    assert ROOT / "python" / "velqo" in packages
    run_mypy(packages, tmp_path, "--ignore-missing-imports")


def test_user_programs_pass_strict_against_the_installed_package(tmp_path: Path) -> None:
    run_mypy(user_programs(), tmp_path, "--strict")


def test_usage_file_runs(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-I", str(ROOT / "tests" / "typing" / "usage.py")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("0d8f69a1e3b58038")
