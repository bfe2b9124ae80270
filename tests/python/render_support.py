"""What the picture tests share: an X server of their own (Xvfb), a screenshot of it, a
window script run on it, and the frames of a video counted by decoding it."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np


def start_x_server():
    """An Xvfb process on a display of this process's own, 400 x 300, and its name."""
    xvfb = shutil.which("Xvfb")
    assert xvfb, "Xvfb is not installed (scripts/setup.sh installs it)"
    display = f":{90 + os.getpid() % 100}"
    server = subprocess.Popen([xvfb, display, "-screen", "0", "400x300x24", "-nolisten", "tcp"])
    for _ in range(100):
        if pathlib.Path(f"/tmp/.X11-unix/X{display[1:]}").exists():
            break
        time.sleep(0.05)
    return server, display


def screenshot(display, size):
    import imageio_ffmpeg

    done = subprocess.run(
        [imageio_ffmpeg.get_ffmpeg_exe(), "-v", "error", "-f", "x11grab", "-video_size",
         f"{size[0]}x{size[1]}", "-i", display, "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"],
        capture_output=True, timeout=30, check=True,
    )  # fmt: skip
    return np.frombuffer(done.stdout, dtype=np.uint8).reshape(size[1], size[0], 3)


def screen_while_shown(script, display, size=(400, 300)):
    """Runs `script` on `display` until it prints "shown", takes a screenshot, then lets
    it finish (a line on its stdin) and checks that it exits cleanly."""
    environment = {**os.environ, "DISPLAY": display}
    environment.pop("SDL_VIDEODRIVER", None)
    shown = subprocess.Popen(
        [sys.executable, "-c", script],
        env=environment,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert shown.stdout.readline().strip() == "shown"
        screen = screenshot(display, size)
    finally:
        shown.communicate("\n", timeout=60)
    assert shown.returncode == 0
    return screen


def decoded_frames(video, size):
    """The number of frames of `video` at `size` (width, height), decoded by ffmpeg."""
    import imageio_ffmpeg

    done = subprocess.run(
        [imageio_ffmpeg.get_ffmpeg_exe(), "-v", "error", "-i", str(video), "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-s", f"{size[0]}x{size[1]}", "-"],
        capture_output=True, timeout=60, check=True,
    )  # fmt: skip
    frame_bytes = size[0] * size[1] * 3
    assert len(done.stdout) % frame_bytes == 0
    return len(done.stdout) // frame_bytes
