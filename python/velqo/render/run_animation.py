"""The animation of a recorded run: every agent on open ground, its trail behind it."""

import _velqo
import numpy as np

from .animation import write_animation
from .picture import GroundPicture
from .scene import CarPose

_FIELD = {name: index for index, name in enumerate(_velqo.STATE_FIELDS)}
MOST_FRAMES = 3000  # a run longer than this at `fps` is shown faster than real time


def animate_run(recording, path, *, names=None, fps=30.0, size=(800, 600), trail=2.0):
    """Writes the animation of `recording` (a run's recording: "time" and "states" of
    shape (T, N, 28)) to `path` (.mp4, or .gif where no video encoder is installed)
    and returns the path written. `names` labels the agents in the panel; frames are
    taken at `fps` per second of simulated time (fewer for long runs), each car
    trailing its last `trail` seconds of path."""
    time = np.asarray(recording["time"], dtype=np.float64)
    states = np.asarray(recording["states"], dtype=np.float64)
    if len(time) == 0:
        raise ValueError("the recording is empty: nothing to animate")
    positions = states[:, :, [_FIELD["pos.x"], _FIELD["pos.y"]]]
    finite = positions[np.isfinite(positions).all(axis=-1)]
    picture = GroundPicture(finite if len(finite) else np.zeros((1, 2)), size)
    rows = _frame_rows(time, fps)
    names = list(names) if names is not None else [f"agent {i}" for i in range(states.shape[1])]
    pictures = (_picture_at(picture, time, states, positions, row, names, trail) for row in rows)
    return write_animation(pictures, path, fps)


def _frame_rows(time, fps):
    """The recorded rows shown, about 1 / fps apart in simulated time."""
    duration = time[-1] - time[0]
    count = int(min(MOST_FRAMES, max(1, np.floor(duration * fps) + 1)))
    wanted = time[0] + np.linspace(0.0, duration, count)
    return np.unique(np.minimum(np.searchsorted(time, wanted), len(time) - 1))


def _picture_at(picture, time, states, positions, row, names, trail):
    first = int(np.searchsorted(time, time[row] - trail))
    cars = []
    for agent, name in enumerate(names):
        state = states[row, agent]
        speed = float(np.hypot(state[_FIELD["vel_body.x"]], state[_FIELD["vel_body.y"]]))
        cars.append(
            CarPose.of_state(
                state, trail=positions[first : row + 1, agent], text=f"{name}: {speed:.2f} m/s"
            )
        )
    return picture.frame(cars, lines=[f"t = {time[row]:.2f} s"])
