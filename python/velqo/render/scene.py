"""What a picture shows of a moment: each car's pose, body, steer and recent path,
and the range finder's beams."""

from dataclasses import dataclass

import _velqo
import numpy as np
import numpy.typing as npt

_POS_X, _POS_Y, _YAW, _STEER = (
    _velqo.STATE_FIELDS.index(name) for name in ("pos.x", "pos.y", "yaw", "steer")
)
DEFAULT_BODY_LENGTH_M = 0.45  # the default 1/10-scale car
DEFAULT_BODY_WIDTH_M = 0.22


@dataclass(frozen=True)
class CarPose:
    """One car as drawn: the reference point (x, y) [m], heading `yaw` [rad] (CCW from
    the world x axis), road-wheel angle `steer` [rad] (positive left), its body
    rectangle `length` x `width` [m] centred on the reference point, `trail` an
    (K, 2) array of its recent positions [m] (oldest first) or None, and `text`
    shown in the panel beside its colour."""

    x: float
    y: float
    yaw: float
    steer: float = 0.0
    length: float = DEFAULT_BODY_LENGTH_M
    width: float = DEFAULT_BODY_WIDTH_M
    trail: "npt.NDArray[np.float64] | None" = None
    text: str = ""

    @classmethod
    def of_state(cls, row, **extra):
        """The pose of a state row (28 columns, as STATE_FIELDS names them): its
        position, heading and achieved steer; `extra` sets the other fields."""
        return cls(
            float(row[_POS_X]), float(row[_POS_Y]), float(row[_YAW]), float(row[_STEER]), **extra
        )

    def corners(self):
        """The body's corners [m] as a (4, 2) array: front left, front right, rear
        right, rear left."""
        half_l, half_w = 0.5 * self.length, 0.5 * self.width
        local = np.array(
            [[half_l, half_w], [half_l, -half_w], [-half_l, -half_w], [-half_l, half_w]]
        )
        return self._to_world(local)

    def front_wheels(self):
        """Each front wheel as a short segment [m], turned by `steer`: an array of shape
        (2, 2, 2) (wheel, end, x/y)."""
        wheel_half_length = 0.12 * self.length
        axle_x, track_half = 0.32 * self.length, 0.5 * self.width
        along = wheel_half_length * np.array([np.cos(self.steer), np.sin(self.steer)])
        wheels = []
        for side in (1.0, -1.0):
            centre = np.array([axle_x, side * track_half])
            wheels.append(self._to_world(np.stack([centre - along, centre + along])))
        return np.stack(wheels)

    def _to_world(self, local):
        c, s = np.cos(self.yaw), np.sin(self.yaw)
        rotation = np.array([[c, -s], [s, c]])
        return local @ rotation.T + np.array([self.x, self.y])


@dataclass(frozen=True)
class Scan:
    """A range finder's beams from `origin` (x, y) [m] to `ends`, an (B, 2) array of
    the points each beam reached [m]."""

    origin: "tuple[float, float]"
    ends: "npt.NDArray[np.float64]"
