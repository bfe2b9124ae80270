"""Pictures of cars on a track: a pure function from poses to an RGB image, and a
window that shows such images at a steady rate.

Needs pygame (the optional extra velqo[render]); `import velqo` never imports it.
Nothing here reads or changes the physics: the environments hand over poses and
texts, and get back an array of shape (height, width, 3) of uint8.
"""

from .picture import GroundPicture, Picture, TrackPicture
from .scene import CarPose, Scan
from .view import View
from .window import Window

__all__ = ["CarPose", "GroundPicture", "Picture", "Scan", "TrackPicture", "View", "Window"]
