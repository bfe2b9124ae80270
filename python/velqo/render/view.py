"""The transform from the world [m] to the pixels of a picture: x to the right, y up
in the world; columns to the right, rows down in the image."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class View:
    """Pixel (column, row) = (offset_x + scale * x, offset_y - scale * y) for a world
    point (x, y) [m]; `scale` in pixels per metre, one for both axes."""

    width: int  # [px]
    height: int  # [px]
    scale: float  # [px/m]
    offset_x: float  # [px]
    offset_y: float  # [px]

    @classmethod
    def fit(cls, points, size=(600, 400), margin=20):
        """The view that shows every point of `points` (an (N, 2) array [m]) as large
        as fits in `size` (width, height) [px] with `margin` [px] on each side,
        centred."""
        width, height = (int(v) for v in size)
        points = np.asarray(points, dtype=np.float64)
        low, high = points.min(axis=0), points.max(axis=0)
        span = np.maximum(high - low, 1e-9)
        scale = float(min((width - 2 * margin) / span[0], (height - 2 * margin) / span[1]))
        centre = 0.5 * (low + high)
        return cls(
            width,
            height,
            scale,
            offset_x=0.5 * width - scale * centre[0],
            offset_y=0.5 * height + scale * centre[1],
        )

    def to_pixels(self, points):
        """World points (..., 2) [m] as pixel coordinates (..., 2), floats."""
        points = np.asarray(points, dtype=np.float64)
        return np.stack(
            [
                self.offset_x + self.scale * points[..., 0],
                self.offset_y - self.scale * points[..., 1],
            ],
            axis=-1,
        )

    def to_world(self, pixels):
        """Pixel coordinates (..., 2) as world points (..., 2) [m]: the inverse of
        `to_pixels`."""
        pixels = np.asarray(pixels, dtype=np.float64)
        return np.stack(
            [
                (pixels[..., 0] - self.offset_x) / self.scale,
                (self.offset_y - pixels[..., 1]) / self.scale,
            ],
            axis=-1,
        )
