"""Pictures of cars: the ground (a track, or open ground with a metre grid) drawn
once, and the cars, their trails, the beams and a text panel over it each frame."""

import numpy as np

from ._pygame import pygame
from .view import View

BACKGROUND = (58, 107, 53)  # grass
ROAD = (92, 92, 98)
BOUNDARY = (235, 235, 235)
CENTRE_LINE = (200, 200, 120)
GRID = (120, 120, 126)
MAP_WALL = (40, 40, 44)
BEAM = (255, 110, 110)
MARK = (255, 255, 255)
PANEL_TEXT = (255, 255, 255)
PANEL_BACKGROUND = (0, 0, 0, 150)
# One colour per car, in order: told apart on grey and green, and by the colour-blind.
CAR_COLOURS = (
    (31, 119, 255),
    (255, 127, 14),
    (255, 255, 51),
    (214, 39, 40),
    (148, 103, 189),
    (23, 190, 207),
    (247, 129, 191),
    (255, 255, 255),
)
FONT_SIZE = 16  # [px]


def car_colour(index):
    return CAR_COLOURS[index % len(CAR_COLOURS)]


class Picture:
    """Frames over a ground drawn once by `_draw_ground`: `frame(cars, scan, lines)`
    returns an array of shape (height, width, 3) of uint8. Works with no display."""

    def __init__(self, view):
        self._pygame = pygame()
        self.view = view
        self._background = self._pygame.Surface((view.width, view.height))
        self._draw_ground(self._background)
        self._surface = self._pygame.Surface((view.width, view.height))
        self._font = self._pygame.font.Font(None, FONT_SIZE)

    def _draw_ground(self, surface):
        raise NotImplementedError

    def frame(self, cars, scan=None, lines=(), marks=()):
        """The picture of `cars` (a sequence of `CarPose`, drawn in `car_colour` order),
        the beams of `scan` (a `Scan` or None), the text `lines` in a panel and a ring
        at each of `marks` (points (x, y) [m], e.g. contacts)."""
        surface = self._surface
        surface.blit(self._background, (0, 0))
        if scan is not None:
            self._draw_scan(surface, scan)
        for index, car in enumerate(cars):
            self._draw_trail(surface, car, car_colour(index))
        for index, car in enumerate(cars):
            self._draw_car(surface, car, car_colour(index))
        for mark in marks:
            self._pygame.draw.circle(surface, MARK, self.view.to_pixels(mark), 6, 2)
        self._draw_panel(surface, cars, lines)
        return np.ascontiguousarray(self._pygame.surfarray.pixels3d(surface).transpose(1, 0, 2))

    # -- what moves, every frame

    def _draw_scan(self, surface, scan):
        pg = self._pygame
        origin = self.view.to_pixels(np.asarray(scan.origin, dtype=np.float64))
        for end in self.view.to_pixels(scan.ends):
            pg.draw.line(surface, BEAM, origin, end)

    def _draw_trail(self, surface, car, colour):
        if car.trail is None or len(car.trail) < 2:
            return
        faded = tuple((c + 2 * b) // 3 for c, b in zip(colour, ROAD))
        self._pygame.draw.lines(surface, faded, False, self.view.to_pixels(car.trail), 2)

    def _draw_car(self, surface, car, colour):
        pg = self._pygame
        body = self.view.to_pixels(car.corners())
        pg.draw.polygon(surface, colour, body)
        pg.draw.polygon(surface, (0, 0, 0), body, 1)
        for wheel in self.view.to_pixels(car.front_wheels()):
            pg.draw.line(surface, (0, 0, 0), wheel[0], wheel[1], 3)

    def _draw_panel(self, surface, cars, lines):
        texts = [(PANEL_TEXT, line) for line in lines]
        texts += [(car_colour(i), car.text) for i, car in enumerate(cars) if car.text]
        if not texts:
            return
        pg = self._pygame
        rendered = [self._font.render(text, True, colour) for colour, text in texts]
        width = max(r.get_width() for r in rendered) + 8
        height = sum(r.get_height() for r in rendered) + 6
        panel = pg.Surface((width, height), pg.SRCALPHA)
        panel.fill(PANEL_BACKGROUND)
        surface.blit(panel, (4, 4))
        top = 7
        for r in rendered:
            surface.blit(r, (8, top))
            top += r.get_height()


class TrackPicture(Picture):
    """Frames of cars on `track` (a `velqo.track_files.Track`, or anything with the
    arrays x, y, tangent_x, tangent_y and width [m]) at `size` (width, height) [px].
    With `map` (a `velqo.OccupancyMap`) the ground is the map, its blocked cells as
    walls and its free ones as road, with the track's centre line over it."""

    def __init__(self, track, size=(600, 400), margin=16, map=None):
        centre = np.stack([track.x, track.y], axis=1)
        normal = np.stack([-np.asarray(track.tangent_y), np.asarray(track.tangent_x)], axis=1)
        half_width = 0.5 * np.asarray(track.width)[:, None]
        self._left, self._right = centre + normal * half_width, centre - normal * half_width
        self._centre = centre
        self._map = map
        shown = [self._left, self._right] + ([_map_corners(map)] if map is not None else [])
        super().__init__(View.fit(np.concatenate(shown), size, margin))

    def _draw_ground(self, surface):
        pg = self._pygame
        surface.fill(BACKGROUND)
        left, right = self.view.to_pixels(self._left), self.view.to_pixels(self._right)
        if self._map is not None:
            pg.surfarray.blit_array(surface, _map_colours(self.view, self._map))
        else:
            # The road is the ring between the boundaries: the outer one filled with
            # road, the inner one with grass again.
            outer, inner = (left, right) if _area(left) > _area(right) else (right, left)
            pg.draw.polygon(surface, ROAD, outer)
            pg.draw.polygon(surface, BACKGROUND, inner)
            pg.draw.aalines(surface, BOUNDARY, True, left)
            pg.draw.aalines(surface, BOUNDARY, True, right)
        centre = self.view.to_pixels(self._centre)
        for start in range(0, len(centre) - 1, 8):  # dashed
            pg.draw.line(surface, CENTRE_LINE, centre[start], centre[start + 1])


def _map_corners(the_map):
    """The world corners (4, 2) [m] of a map's grid."""
    rows, columns = the_map.shape
    x0, y0, yaw = the_map.origin
    local = np.array([[0, 0], [columns, 0], [columns, rows], [0, rows]]) * the_map.resolution
    c, s = np.cos(yaw), np.sin(yaw)
    return local @ np.array([[c, s], [-s, c]]) + np.array([x0, y0])


def _map_colours(view, the_map):
    """The picture's pixels (width, height, 3) as the map shows them: the cell under
    each pixel's centre blocked (MAP_WALL) or free (ROAD), BACKGROUND beyond the map.
    One array operation over the pixels."""
    rows, columns = the_map.shape
    x0, y0, yaw = the_map.origin
    u, v = np.meshgrid(np.arange(view.width) + 0.5, np.arange(view.height) + 0.5, indexing="ij")
    world = view.to_world(np.stack([u, v], axis=-1))
    dx, dy = world[..., 0] - x0, world[..., 1] - y0
    c, s = np.cos(yaw), np.sin(yaw)
    column = np.floor((c * dx + s * dy) / the_map.resolution).astype(np.int64)
    row = np.floor((-s * dx + c * dy) / the_map.resolution).astype(np.int64)
    inside = (column >= 0) & (column < columns) & (row >= 0) & (row < rows)
    blocked = the_map.blocked[np.clip(row, 0, rows - 1), np.clip(column, 0, columns - 1)]
    colours = np.where(blocked[..., None], np.array(MAP_WALL), np.array(ROAD))
    return np.where(inside[..., None], colours, np.array(BACKGROUND)).astype(np.uint8)


class GroundPicture(Picture):
    """Frames of cars on open ground with a grid line every `grid` metres, the view
    fitted to `points` (an (N, 2) array [m]: every position to be shown)."""

    def __init__(self, points, size=(600, 400), margin=16, grid=1.0):
        self._grid = float(grid)
        super().__init__(View.fit(points, size, margin))

    def _draw_ground(self, surface):
        pg, view = self._pygame, self.view
        surface.fill(ROAD)
        # Grid lines at whole multiples of the spacing, those that fall in the picture.
        low = view.to_world((0.0, view.height))
        high = view.to_world((view.width, 0.0))
        for x in np.arange(np.ceil(low[0] / self._grid), high[0] / self._grid + 1) * self._grid:
            column = view.to_pixels((x, 0.0))[0]
            pg.draw.line(surface, GRID, (column, 0), (column, view.height))
        for y in np.arange(np.ceil(low[1] / self._grid), high[1] / self._grid + 1) * self._grid:
            row = view.to_pixels((0.0, y))[1]
            pg.draw.line(surface, GRID, (0, row), (view.width, row))


def _area(polygon):
    """The magnitude of a closed polygon's area (shoelace) [px^2]."""
    x, y = polygon[:, 0], polygon[:, 1]
    return abs(float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))) / 2.0
