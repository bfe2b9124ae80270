"""Reading the TOML files the schemas describe, with bounds: regular files only,
no larger than LARGEST_TOML, UTF-8, nested no deeper than the parser can follow."""

import errno
import os
import stat
import sys

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

TOMLDecodeError = tomllib.TOMLDecodeError
LARGEST_TOML = 16 * 2**20  # [bytes] a car, scenario, rules or sweep file is a few kB


class UnusableInputError(Exception):
    """A file that cannot be checked at all: missing, unreadable, not TOML, or bad rules."""


class _NotTOML(TOMLDecodeError):
    """A file that is no TOML document for a reason of its own (not UTF-8, too deep)."""

    def __init__(self, message):
        ValueError.__init__(self, message)  # the parser's own signature wants a position


def open_regular(file, largest):
    """FILE opened for binary reading, after checking that it is a regular file of
    at most LARGEST bytes. Raises OSError otherwise: a FIFO, a device or a
    directory would never end, block, or is no file to read."""
    # Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    descriptor = os.open(
        file, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    )
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(
                errno.EINVAL, "not a regular file (a directory, FIFO or device)", os.fspath(file)
            )
        if status.st_size > largest:
            raise OSError(
                errno.EFBIG,
                f"larger than {largest} bytes ({status.st_size} bytes)",
                os.fspath(file),
            )
        if hasattr(os, "set_blocking"):
            os.set_blocking(descriptor, True)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def parse_toml(file):
    """The parsed TOML FILE. Raises OSError when it cannot be read (missing, not a
    regular file, larger than LARGEST_TOML), TOMLDecodeError when it is not TOML
    (not UTF-8, or nested too deeply, included)."""
    if hasattr(file, "open") and not isinstance(file, os.PathLike):
        with file.open("rb") as stream:  # a shipped file, a package resource
            data = stream.read()
    else:
        with open_regular(file, LARGEST_TOML) as stream:
            data = stream.read(LARGEST_TOML + 1)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise _NotTOML(f"not UTF-8 text (byte {error.start} is {data[error.start]:#04x})") from None
    try:
        return tomllib.loads(text)
    except RecursionError:
        raise _NotTOML("nested too deeply") from None


def read_toml(file):
    """The parsed TOML FILE, or UnusableInputError with one line saying why not."""
    try:
        return parse_toml(file)
    except OSError as error:
        raise UnusableInputError(f"cannot read {file}: {error.strerror or error}") from error
    except TOMLDecodeError as error:
        raise UnusableInputError(f"{file} is not valid TOML: {error}") from error
