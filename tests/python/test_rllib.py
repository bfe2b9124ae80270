"""RLlib trains a policy shared by every car of a RaceEnv through its own ParallelPettingZooEnv
wrapper, with no velqo code for it, on one node and on a two-node Ray cluster with an env
runner on each node, and both runs see the same episodes and learn the same weights; and
CarVectorEnv trains by its Gymnasium id through its vector entry point.
rllib_training.py is the user's script, run in a fresh interpreter per run; PYTHONHASHSEED is
fixed because the wrapper keeps the agents in a set, whose order (and so which car gets which
draw of the policy's noise) follows Python's string hashing. Skipped where RLlib or PyTorch is
not installed (scripts/test_torch.sh runs it)."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")
pytest.importorskip("ray.rllib")

SCRIPT = Path(__file__).with_name("rllib_training.py")


def train(where, cwd):
    environment = {**os.environ, "PYTHONHASHSEED": "0", "OMP_NUM_THREADS": "1"}
    result = subprocess.run(
        [sys.executable, str(SCRIPT), where],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_a_shared_policy_trains_the_same_on_two_nodes_as_on_one(tmp_path):
    local = train("local", tmp_path)
    cluster = train("cluster", tmp_path)
    assert "shared" in local["learned"]

    def nodes(run):
        return {runner["node"] for runner in run["env_runners"]}

    def episodes(run):
        return [(runner["worker"], runner["episodes"]) for runner in run["env_runners"]]

    assert (len(nodes(local)), len(nodes(cluster))) == (1, 2)
    assert all(runner["episodes"] for runner in local["env_runners"])
    assert {car for _, runs in episodes(local) for run in runs for car in run["returns"]} == {
        "car_0",
        "car_1",
    }
    assert episodes(cluster) == episodes(local)
    assert cluster["weights"] == local["weights"]


def test_car_vector_env_trains_by_its_id_through_the_vector_entry_point(tmp_path):
    assert train("cars", tmp_path) == {"env_steps": 1024}
