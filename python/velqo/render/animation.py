"""Pictures written as a video: MP4 through the ffmpeg that imageio-ffmpeg ships, or
an animated GIF through Pillow where no video encoder is installed."""

import pathlib
import subprocess

import numpy as np


def video_encoder_available():
    try:
        import imageio_ffmpeg

        imageio_ffmpeg.get_ffmpeg_exe()
    except (ImportError, RuntimeError):
        return False
    return True


def write_animation(pictures, path, fps):
    """Writes `pictures` (an iterable of (height, width, 3) uint8 arrays of one size)
    to `path` at `fps` frames per second and returns the path written: `path` itself
    for a .gif, or for a .mp4 when a video encoder is installed; otherwise the same
    name with .gif."""
    path = pathlib.Path(path)
    if path.suffix.lower() == ".mp4" and video_encoder_available():
        _write_mp4(pictures, path, fps)
        return path
    path = path.with_suffix(".gif")
    _write_gif(pictures, path, fps)
    return path


def _write_mp4(pictures, path, fps):
    import imageio_ffmpeg

    encoder = None
    try:
        for picture in pictures:
            # H.264 in yuv420p, which every player plays, needs even sizes.
            even = np.ascontiguousarray(
                picture[: picture.shape[0] // 2 * 2, : picture.shape[1] // 2 * 2]
            )
            if encoder is None:
                encoder = subprocess.Popen(
                    [imageio_ffmpeg.get_ffmpeg_exe(), "-v", "error", "-y",
                     "-f", "rawvideo", "-pix_fmt", "rgb24",
                     "-s", f"{even.shape[1]}x{even.shape[0]}", "-r", f"{fps:g}", "-i", "-",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)],
                    stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                )  # fmt: skip
            encoder.stdin.write(even.tobytes())
    finally:
        if encoder is not None:
            _, errors = encoder.communicate()
            if encoder.returncode != 0:
                raise OSError(f"ffmpeg could not write {path}: {errors.decode(errors='replace')}")
    if encoder is None:
        raise ValueError("an animation needs at least one picture")


def _write_gif(pictures, path, fps):
    from PIL import Image

    frames = [Image.fromarray(picture) for picture in pictures]
    if not frames:
        raise ValueError("an animation needs at least one picture")
    frames[0].save(
        path,
        save_all=True,
        append_images=frames[1:],
        duration=max(20, round(1000.0 / fps)),  # [ms] per frame; browsers floor at 20
        loop=0,
    )
