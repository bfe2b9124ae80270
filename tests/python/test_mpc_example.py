"""examples/mpc_circle.py in its quick mode: iLQR on linearize_many tracks the circle."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "mpc_circle.py"


def test_quick_run_plans_drives_and_draws(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--quick", "--out", str(tmp_path / "out")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    # After 1 s from rest the car has reached the circle's speed.
    speed = float(re.search(r"speed at the end ([0-9.]+) m/s", result.stdout).group(1))
    assert 1.5 < speed < 3.0, result.stdout
    assert (tmp_path / "out" / "mpc_circle.png").read_bytes().startswith(b"\x89PNG")
