"""Stable-Baselines3 as a new user meets velqo: `import velqo`, then make_vec_env on the plain
id with no other argument, and PPO learning on it, in-process and in subprocesses
(SubprocVecEnv) alike. Each run is a fresh interpreter running a user's script, so nothing the
test process imported registers the environment for it. Skipped where Stable-Baselines3 is not
installed (scripts/test_torch.sh runs it, beside PyTorch)."""

import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("stable_baselines3")

# A user's script: PPO on four cars for two rollouts of 32 steps each, then a digest of what
# the last rollout saw and of the policy it trained.
SCRIPT = textwrap.dedent(
    """
    import hashlib

    import velqo
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import {vec_env}

    if __name__ == "__main__":
        env = make_vec_env("velqo/CarTrack-v0", n_envs=4, seed=0, vec_env_cls={vec_env})
        model = PPO("MlpPolicy", env, n_steps=32, batch_size=64, n_epochs=2, seed=0, device="cpu")
        model.learn(total_timesteps=256)
        digest = hashlib.sha256(model.rollout_buffer.observations.tobytes())
        for parameter in model.policy.parameters():
            digest.update(parameter.detach().numpy().tobytes())
        print(model.num_timesteps, *env.observation_space.shape, digest.hexdigest())
        env.close()
    """
)


def learn(tmp_path, vec_env):
    script = tmp_path / f"train_{vec_env}.py"
    script.write_text(SCRIPT.format(vec_env=vec_env))
    # One thread for PyTorch: on networks this small, more only contend (and change the bits).
    environment = {**os.environ, "OMP_NUM_THREADS": "1"}
    result = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_make_vec_env_on_the_plain_id_learns_the_same_in_and_out_of_process(tmp_path):
    in_process = learn(tmp_path, "DummyVecEnv")
    assert in_process[:2] == ["256", "10"]
    # The children of SubprocVecEnv import the user's script, and with it velqo.
    assert learn(tmp_path, "SubprocVecEnv") == in_process
