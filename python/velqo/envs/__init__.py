"""Learning environments on velqo's array step: one car (`CarEnv`), N cars in one batch
(`CarVectorEnv`) and several cars racing on one track (`RaceEnv`), all following a
closed track (`velqo.load_track`). Needs the extra velqo[rl] (gymnasium, pettingzoo).

Registered with Gymnasium as "velqo/CarTrack-v0" when velqo is imported (`import velqo`
or `import velqo.envs`), for `gymnasium.make` and `gymnasium.make_vec`
(vectorization_mode="vector_entry_point" gives a `CarVectorEnv`), with
max_episode_steps 1000: make's and make_vec's max_episode_steps replace it in every
vectorisation mode.
"""

from ..env_registration import ENV_ID
from ..track_files import TRACK_NAMES, Track, TrackFileError, load_track
from .car_batch import DEFAULT_LOOKAHEAD_M, MIN_START_SPEED, OBSERVATION_FIELDS
from .car_env import CarEnv
from .car_vector_env import CarVectorEnv
from .race_env import RaceEnv

__all__ = [
    "DEFAULT_LOOKAHEAD_M",
    "ENV_ID",
    "MIN_START_SPEED",
    "OBSERVATION_FIELDS",
    "TRACK_NAMES",
    "CarEnv",
    "CarVectorEnv",
    "RaceEnv",
    "Track",
    "TrackFileError",
    "load_track",
]
