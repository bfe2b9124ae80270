"""examples/train_car.py in its quick mode: trains, saves the policy and draws the lap."""

import json
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "train_car.py"


def test_quick_training_saves_the_policy_and_draws_its_lap(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--quick", "--out", str(tmp_path / "out")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    policy = json.loads((tmp_path / "out" / "policy.json").read_text(encoding="utf-8"))
    assert policy["track"] == "oval"
    assert len(policy["weights"]) == 22  # two commands from 10 observation columns and a constant
    assert (tmp_path / "out" / "lap.png").read_bytes().startswith(b"\x89PNG")
