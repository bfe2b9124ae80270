"""Replacing a file whole, as the native manifest writer does: a reader sees the
old file or the new one, never half of one, and a failure leaves no trace.

The text goes into a new temporary file beside the target (created exclusively,
so neither an existing file nor a planted link of that name is ever written
through), is synced, given the target's mode, and renamed over the target. A
target that is a symbolic link stays one: the file it points to is replaced.
"""

import contextlib
import os
import pathlib
import secrets


def replace_file(file, text):
    """Writes TEXT (str, as UTF-8) as the whole of FILE; returns FILE."""
    file = pathlib.Path(file)
    target = pathlib.Path(os.path.realpath(file)) if file.is_symlink() else file
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        mask = os.umask(0)
        os.umask(mask)
        mode = 0o666 & ~mask
    data = text.encode("utf-8")
    temporary, descriptor = _create_beside(target)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            os.fchmod(stream.fileno(), mode)
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return file


def _create_beside(target):
    """A new file beside TARGET that nobody else can have opened: its path and an
    open descriptor. The name does not grow with TARGET's."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        temporary = target.parent / f".velqo-write.{os.getpid()}.{secrets.token_hex(6)}.tmp"
        try:
            return temporary, os.open(temporary, flags, 0o600)
        except FileExistsError:
            continue
    raise FileExistsError(f"cannot create a temporary file beside {target}")
