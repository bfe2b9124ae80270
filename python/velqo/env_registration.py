"""The learning environments' Gymnasium ids, registered when velqo is imported wherever
Gymnasium is installed (the extra velqo[rl]): gymnasium.make("velqo/CarTrack-v0"), and the
learners' helpers that call it (Stable-Baselines3's make_vec_env), then need no other import.
Only names are registered: the environments' modules load at the first make.
"""

ENV_ID = "velqo/CarTrack-v0"
REGISTERED_EPISODE_STEPS = 1000  # the registration's max_episode_steps


def register_environments() -> None:
    """Registers ENV_ID once; does nothing where Gymnasium is not installed."""
    try:
        import gymnasium
    except ImportError:
        return
    if ENV_ID in gymnasium.registry:
        return
    # The single env keeps no limit of its own: make's TimeLimit wrapper truncates, at the
    # registration's count or at make's max_episode_steps.
    gymnasium.register(
        id=ENV_ID,
        entry_point="velqo.envs.car_env:CarEnv",
        vector_entry_point="velqo.envs.car_vector_env:registered_vector_env",
        max_episode_steps=REGISTERED_EPISODE_STEPS,
        kwargs={"max_episode_steps": None},
    )
