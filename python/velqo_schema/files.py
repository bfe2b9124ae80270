"""Reading the TOML files the schemas describe."""

import sys

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

TOMLDecodeError = tomllib.TOMLDecodeError


class UnusableInputError(Exception):
    """A file that cannot be checked at all: missing, unreadable, not TOML, or bad rules."""


def parse_toml(file):
    """The parsed TOML FILE. Raises OSError when it cannot be read, TOMLDecodeError when
    it is not TOML."""
    # A shipped file is a package resource, which opens itself.
    with file.open("rb") if hasattr(file, "open") else open(file, "rb") as stream:
        return tomllib.load(stream)


def read_toml(file):
    """The parsed TOML FILE, or UnusableInputError with one line saying why not."""
    try:
        return parse_toml(file)
    except OSError as error:
        raise UnusableInputError(f"cannot read {file}: {error.strerror or error}") from error
    except TOMLDecodeError as error:
        raise UnusableInputError(f"{file} is not valid TOML: {error}") from error
