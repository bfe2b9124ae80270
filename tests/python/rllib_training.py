"""A user's script: RLlib's PPO trains on velqo's environments for one iteration.

    python rllib_training.py local    RaceEnv through RLlib's own ParallelPettingZooEnv wrapper,
                                     one policy shared by every car, two env runners on one node
    python rllib_training.py cluster the same on a Ray cluster of two nodes on this machine, an
                                     env runner on each
    python rllib_training.py cars    CarVectorEnv by its Gymnasium id, 64 cars in each env runner

Prints JSON: for the races, each env runner's node and the episodes it completed (their lengths,
returns and a digest of every car's observations and actions), the modules that learned and a
digest of the shared policy's weights after the iteration; for the cars, the env steps sampled.
Ray listens on the loopback address only, with a small object store, and is shut down at the end.
"""

import hashlib
import json
import os
import sys

# Set before Ray is imported, which reads them once: no usage reports sent out, and this
# machine's address taken as the loopback one (Ray would otherwise look up the address of its
# network interface to reach a cluster named by 127.0.0.1).
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import ray
from ray.cluster_utils import Cluster
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv
from ray.tune.registry import register_env
from velqo.envs import RaceEnv

LOOPBACK = "127.0.0.1"
OBJECT_STORE_BYTES = 80 * 1024 * 1024  # a little above the least Ray accepts (75 MiB)
NODE = {
    "node_ip_address": LOOPBACK,
    "object_store_memory": OBJECT_STORE_BYTES,
    "include_dashboard": False,
}
RACE = {"num_agents": 2, "max_episode_steps": 40, "contact": "off", "action": "speed"}


def remember_episode(*, episode, env_runner, **kwargs):
    """Kept on the env runner, which the driver asks for them after training."""
    digest = hashlib.sha256()
    returns = {}
    for agent, steps in sorted(episode.agent_episodes.items()):
        digest.update(np.asarray(steps.get_observations(), dtype=np.float64).tobytes())
        digest.update(np.asarray(steps.get_actions(), dtype=np.float64).tobytes())
        returns[agent] = float(steps.get_return())
    record = {"length": episode.env_steps(), "returns": returns, "digest": digest.hexdigest()}
    env_runner.__dict__.setdefault("velqo_episodes", []).append(record)


def what_it_ran(env_runner):
    return {
        "worker": env_runner.worker_index,
        "node": ray.get_runtime_context().get_node_id(),
        "episodes": env_runner.__dict__.get("velqo_episodes", []),
    }


def ppo_config():
    return (
        PPOConfig()
        .environment("velqo_race", env_config=RACE)
        .multi_agent(
            policies={"shared"},
            policy_mapping_fn=lambda agent_id, episode, **kwargs: "shared",
        )
        .env_runners(num_env_runners=2, num_envs_per_env_runner=1, rollout_fragment_length=40)
        .learners(num_learners=0)
        .training(train_batch_size_per_learner=160, minibatch_size=80, num_epochs=1)
        .callbacks(on_episode_end=remember_episode)
        .debugging(seed=7)
    )


def train_one_iteration():
    register_env("velqo_race", lambda config: ParallelPettingZooEnv(RaceEnv(**config)))
    algorithm = ppo_config().build_algo()
    try:
        result = algorithm.train()
        runners = algorithm.env_runner_group.foreach_env_runner(what_it_ran, local_env_runner=False)
        weights = algorithm.get_module("shared").state_dict()
    finally:
        algorithm.stop()
    digest = hashlib.sha256()
    for name, values in sorted(weights.items()):
        digest.update(name.encode() + np.asarray(values).tobytes())
    return {
        "learned": sorted(result["learners"]),
        "weights": digest.hexdigest(),
        "env_runners": runners,
    }


def train_cars():
    """CarVectorEnv through its vector entry point. The env runners are processes of their own,
    which import velqo only because the id names it before the colon."""
    config = (
        PPOConfig()
        .environment("velqo:velqo/CarTrack-v0", env_config={"max_episode_steps": 100})
        .env_runners(
            num_env_runners=1,
            num_envs_per_env_runner=64,
            gym_env_vectorize_mode="vector_entry_point",
            rollout_fragment_length=16,
        )
        .training(train_batch_size_per_learner=1024, minibatch_size=256, num_epochs=1)
    )
    algorithm = config.build_algo()
    try:
        result = algorithm.train()
    finally:
        algorithm.stop()
    return {"env_steps": result["env_runners"]["num_env_steps_sampled"]}


def main(where):
    cluster = None
    if where == "cluster":
        cluster = Cluster(initialize_head=True, head_node_args={**NODE, "num_cpus": 1})
        cluster.add_node(**NODE, num_cpus=1)
        ray.init(address=cluster.address, _node_ip_address=LOOPBACK)
    else:
        ray.init(
            num_cpus=2,
            object_store_memory=OBJECT_STORE_BYTES,
            _node_ip_address=LOOPBACK,
            include_dashboard=False,
        )
    try:
        print(json.dumps(train_cars() if where == "cars" else train_one_iteration()))
    finally:
        ray.shutdown()
        if cluster is not None:
            cluster.shutdown()


if __name__ == "__main__":
    main(sys.argv[1])
