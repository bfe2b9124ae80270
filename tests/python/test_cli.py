"""python -m velqo conformance: the main job's command line."""

import json
import subprocess
import sys

import pytest


def run(*args):
    return subprocess.run([sys.executable, "-m", "velqo", *args], capture_output=True, text=True)


def fields(stdout):
    return dict(line.split(None, 1) for line in stdout.splitlines())


def test_default_is_the_canonical_l1_rk4_run():
    result = run("conformance")
    assert result.returncode == 0, result.stderr
    out = fields(result.stdout)
    assert (out["tier"], out["integrator"], out["steps"]) == ("L1_Bicycle", "rk4", "5000")
    assert out["trajectory_hash"] == "0d8f69a1e3b58038"
    assert len(out["configuration_digest"]) == 16


def test_tier_integrator_duration_and_manifest(tmp_path):
    path = tmp_path / "run.json"
    result = run(
        "conformance",
        "--tier",
        "L2_DoubleTrack",
        "--integrator",
        "semi_implicit_euler",
        "--duration",
        "0.5",
        "--manifest",
        str(path),
    )
    assert result.returncode == 0, result.stderr
    out = fields(result.stdout)
    document = json.loads(path.read_text())
    assert out["steps"] == "500" and document["run"]["steps"] == 500
    assert document["agents"][0]["tier"] == "L2_DoubleTrack"
    assert document["run"]["integrator"] == "semi_implicit_euler"
    assert document["trajectory_hash"] == out["trajectory_hash"]
    assert document["configuration_digest"] == out["configuration_digest"]


def test_manifest_to_standard_output_follows_the_summary():
    result = run("conformance", "--duration", "0.1", "--manifest", "/dev/stdout")
    assert result.returncode == 0, result.stderr
    summary, _, document = result.stdout.partition("{")
    assert fields(summary)["steps"] == "100"
    assert json.loads("{" + document)["run"]["steps"] == 100


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["conformance", "--tier", "L3_Extended"],
            "velqo: error: Tier L3_Extended is not implemented yet (CORE-16, P4).",
        ),
        (
            ["conformance", "--duration", "-1"],
            "velqo: error: velqo_sim: duration must not be negative",
        ),
        (
            ["conformance", "--manifest", "/nonexistent-dir/run.json"],
            "velqo: error: could not write the manifest: [Errno 2] No such file or directory: "
            "'/nonexistent-dir/run.json'",
        ),
        (["conformance", "--tier", "L9"], None),
        (["conformance", "--bogus"], None),
        ([], None),
    ],
)
def test_failures_print_one_line_and_exit_non_zero(args, message):
    result = run(*args)
    assert result.returncode != 0
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velqo: error: "), result.stderr
    if message is not None:
        assert lines[0] == message
