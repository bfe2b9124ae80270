"""A window that shows pictures at a steady frame rate: the human render mode."""

import os

from ._pygame import pygame


class NoDisplayError(RuntimeError):
    """The human render mode was asked for where there is no display."""


class Window:
    """A window of `size` (width, height) [px] titled `title`; `show(picture)` puts an
    (height, width, 3) uint8 picture on the screen and waits so that pictures follow
    each other at `fps` per second. Closing it by hand stops nothing: the next
    `show` opens it again."""

    def __init__(self, size, fps, title="velqo"):
        self._pygame = pygame()
        self._size, self._fps, self._title = (int(size[0]), int(size[1])), float(fps), title
        self._screen = None
        self._clock = None

    def show(self, picture):
        pg = self._pygame
        if self._screen is None:
            self._open()
        for event in pg.event.get():
            if event.type == pg.QUIT:
                self.close()
                return
        surface = pg.surfarray.make_surface(picture.transpose(1, 0, 2))
        self._screen.blit(surface, (0, 0))
        pg.display.flip()
        self._clock.tick(self._fps)

    def close(self):
        if self._screen is not None:
            self._pygame.display.quit()
            self._screen = None

    def _open(self):
        pg = self._pygame
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")) and (
            os.environ.get("SDL_VIDEODRIVER") in (None, "", "x11", "wayland")
        ):
            raise NoDisplayError(
                'render_mode="human" needs a display (DISPLAY is not set); '
                'use render_mode="rgb_array" to get the pictures as arrays'
            )
        try:
            pg.display.init()
            self._screen = pg.display.set_mode(self._size)
        except pg.error as error:
            raise NoDisplayError(
                f'render_mode="human" could not open a window ({error}); '
                'use render_mode="rgb_array" to get the pictures as arrays'
            ) from None
        pg.display.set_caption(self._title)
        self._clock = pg.time.Clock()
