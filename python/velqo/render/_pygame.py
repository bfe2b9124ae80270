"""pygame, imported where a picture is first drawn, with a one-line error naming the
extra when it is missing."""

import os


def pygame():
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    try:
        import pygame as module
    except ImportError:
        raise ImportError(
            "rendering needs pygame: install the extra with pip install 'velqo[render]'"
        ) from None
    if not module.font.get_init():
        module.font.init()
    return module
