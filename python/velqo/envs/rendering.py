"""What the environments draw: the track (over its map, when the environment has one), the
first cars of the batch as their bodies with their heading and steer, a trail of each one's
recent path, car 0's range-finder beams when the cars have a lidar, and a text panel, through
`velqo.render` (the extra velqo[render]). "rgb_array" returns each picture as an array
(height, width, 3) of uint8 and needs no display; "human" shows it in a window at the
environment's frame rate. Nothing here is read by the physics: the environments hand over
their states after each reset and step.
"""

import math

import _velqo
import numpy as np

RENDER_MODES = ("human", "rgb_array")
PICTURE_SIZE = (600, 400)  # [px] width, height
TRAIL_SECONDS = 2.0  # [s] of path drawn behind each car
_FIELD = {name: index for index, name in enumerate(_velqo.STATE_FIELDS)}


class RenderModeError(ValueError, TypeError):
    """An unknown render mode. A TypeError too, so that a caller that probes whether an
    environment takes render_mode by catching TypeError falls back as it would for an
    environment without the keyword."""


def checked_render_mode(render_mode):
    if render_mode is None or render_mode in RENDER_MODES:
        return render_mode
    modes = ", ".join(repr(mode) for mode in RENDER_MODES)
    raise RenderModeError(f"render_mode must be None or one of {modes}, got {render_mode!r}")


def render_fps(batch):
    """Pictures per second of simulated time: one per action."""
    return 1.0 / (batch.dt * batch.control_period)


class EnvPictures:
    """The pictures of the first `cars` cars of `batch`: `record()` after every reset and
    step remembers where they are (their trails), `picture(texts)` draws them, and
    `show(picture)` puts a picture in the window of the human mode."""

    def __init__(self, batch, cars, title):
        self._batch = batch
        self._cars = cars
        self._title = title
        # Made at the first picture: keeping the trails needs no pygame, so a learner that
        # asks for "rgb_array" and never draws (Stable-Baselines3's make_vec_env) runs
        # without the render extra.
        self._picture = None
        self._trail_length = max(2, math.ceil(TRAIL_SECONDS * render_fps(batch)))
        self._trails = np.full((self._trail_length, cars, 2), np.nan)
        self._next = 0  # the ring buffer's next row
        self._window = None

    def record(self):
        states = self._batch.states[: self._cars]
        # A car starting a new episode leaves its old path behind.
        restarted = self._batch.episode_steps[: self._cars] == 0
        self._trails[:, restarted] = np.nan
        self._trails[self._next] = states[:, [_FIELD["pos.x"], _FIELD["pos.y"]]]
        self._next = (self._next + 1) % self._trail_length

    def picture(self, texts=None, lines=()):
        """The picture of the cars; texts[i] (if given) is car i's line in the panel."""
        from ..render import CarPose, TrackPicture  # the render extra, only when drawing

        if self._picture is None:
            self._picture = TrackPicture(
                self._batch.track, PICTURE_SIZE, map=self._batch.sensors.map
            )
        order = np.roll(np.arange(self._trail_length), -self._next)  # oldest first
        cars = []
        for i, state in enumerate(self._batch.states[: self._cars]):
            trail = self._trails[order, i]
            cars.append(
                CarPose.of_state(
                    state,
                    trail=trail[np.isfinite(trail).all(axis=1)],
                    text=texts[i] if texts is not None else "",
                )
            )
        return self._picture.frame(cars, scan=first_scan(self._batch), lines=lines)

    def show(self, picture):
        from ..render import Window

        if self._window is None:
            self._window = Window(PICTURE_SIZE, render_fps(self._batch), title=self._title)
        self._window.show(picture)

    def close(self):
        if self._window is not None:
            self._window.close()
            self._window = None


def first_scan(batch):
    """The beams of car 0's last scan (a `velqo.render.Scan`), or None without a lidar:
    from its sensor, mount_x ahead of its reference point, to where each beam ended."""
    if batch.scans is None:
        return None
    from ..render import Scan

    lidar = batch.sensors.lidar
    state = batch.states[0]
    yaw = state[_FIELD["yaw"]]
    origin = (
        state[_FIELD["pos.x"]] + lidar.mount_x * math.cos(yaw),
        state[_FIELD["pos.y"]] + lidar.mount_x * math.sin(yaw),
    )
    angles = yaw + lidar.angles()
    ranges = batch.scans[0]
    ends = np.column_stack(
        [origin[0] + ranges * np.cos(angles), origin[1] + ranges * np.sin(angles)]
    )
    return Scan(origin, ends)


def car_texts(batch, cars):
    """Each car's line of the panel: its speed and its progress in the episode."""
    texts = []
    for i in range(cars):
        state = batch.states[i]
        speed = math.hypot(state[_FIELD["vel_body.x"]], state[_FIELD["vel_body.y"]])
        texts.append(f"car {i}: {speed:.2f} m/s, {batch.arc_length[i]:.1f} m along")
    return texts


def episode_time(batch, car=0):
    """[s] of the car's episode so far."""
    return float(batch.episode_steps[car]) * batch.dt * batch.control_period


class RendersCars:
    """The render mode, the pictures and their upkeep of an environment over a `CarBatch`
    (its `_batch`): `_start_rendering` in the constructor, `_after_reset_or_step` at the
    end of reset and step, `_current_picture` for render(). A pickle or copy leaves the
    pictures behind: they are drawn afresh, without the trails so far."""

    def _start_rendering(self, render_mode, cars, title):
        self.render_mode = checked_render_mode(render_mode)
        self._render_cars = cars
        self._render_title = title
        self._pictures = None
        self._reset_once = False

    def _after_reset_or_step(self):
        self._reset_once = True
        if self.render_mode is None:
            return
        self._drawing().record()
        if self.render_mode == "human":
            self._drawing().show(self._current_picture())

    def _current_picture(self, lines=None, texts=None):
        """The picture now, with texts[i] car i's line of the panel (its speed and
        progress by default); gymnasium.error.ResetNeeded before the first reset."""
        if not self._reset_once:
            name = type(self).__name__
            raise gymnasium_error().ResetNeeded(
                f"Cannot call {name}.render() before calling {name}.reset()"
            )
        batch = self._batch
        if lines is None:
            lines = [f"t = {episode_time(batch):.2f} s"]
        if texts is None:
            texts = car_texts(batch, self._render_cars)
        return self._drawing().picture(texts, lines)

    def _drawing(self):
        if self._pictures is None:
            self._pictures = EnvPictures(self._batch, self._render_cars, self._render_title)
            self._pictures.record()
        return self._pictures

    def _close_pictures(self):
        if self._pictures is not None:
            self._pictures.close()

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_pictures"] = None
        return state


def gymnasium_error():
    import gymnasium.error

    return gymnasium.error
