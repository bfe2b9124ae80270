"""Directories velqo writes its results into, replaced only when they are velqo's.

A results directory holds MARKER, the list of every file velqo wrote into it. A
later run may replace such a directory as a whole when it holds nothing else; a
directory that holds anything velqo did not write is refused, and so never
loses a file of its owner. The new results are written into a temporary sibling
and renamed into place once complete, so an interrupted run leaves either the
old results or the new, never a mix.
"""

import json
import os
import pathlib
import shutil
import tempfile

MARKER = ".velqo-files.json"
_LARGEST_MARKER = 16 * 2**20  # [bytes] a list of written files is far smaller


class OutputDirectoryError(Exception):
    """An output directory velqo may not replace: one line says why."""


def check_replaceable(directory):
    """Raises OutputDirectoryError unless DIRECTORY is missing, empty, or holds only
    files velqo wrote there (listed in its MARKER)."""
    directory = pathlib.Path(directory)
    if not os.path.lexists(directory):
        return
    if directory.is_symlink() or not directory.is_dir():
        raise OutputDirectoryError(f"{directory} exists and is not a directory")
    entries = _files_under(directory)
    if not entries:
        return
    written = _written(directory)
    if written is None:
        raise OutputDirectoryError(
            f"{directory} holds files velqo did not write (no {MARKER}); give a new or "
            "empty directory, or one velqo wrote"
        )
    foreign = sorted(entries - written - {MARKER})
    if foreign:
        more = f" and {len(foreign) - 1} more" if len(foreign) > 1 else ""
        raise OutputDirectoryError(
            f"{directory} holds {foreign[0]}{more}, which velqo did not write; move "
            "it away or give another directory"
        )


def staging_beside(directory):
    """A new empty directory beside DIRECTORY, to be filled and then moved into place
    with replace(); its mode is what a directory made now would get."""
    directory = pathlib.Path(directory)
    directory.parent.mkdir(parents=True, exist_ok=True)
    staging = pathlib.Path(tempfile.mkdtemp(prefix=f".{directory.name}.", dir=directory.parent))
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(staging, 0o777 & ~mask)
    return staging


def replace(directory, staging):
    """Lists every file under STAGING in its MARKER, then puts STAGING in the place of
    DIRECTORY (which check_replaceable() must allow), removing the old one."""
    directory, staging = pathlib.Path(directory), pathlib.Path(staging)
    written = sorted(_files_under(staging) - {MARKER})
    (staging / MARKER).write_text(
        json.dumps({"written by": "velqo", "files": written}, indent=1) + "\n", encoding="utf-8"
    )
    # Checked again: files may have arrived while the run ran.
    check_replaceable(directory)
    if not os.path.lexists(directory):
        os.rename(staging, directory)
        return
    old = pathlib.Path(tempfile.mkdtemp(prefix=f".{directory.name}.old.", dir=directory.parent))
    os.rename(directory, old)  # onto the empty placeholder
    try:
        os.rename(staging, directory)
    except BaseException:
        os.rename(old, directory)
        raise
    shutil.rmtree(old, ignore_errors=True)


def remove_staging(staging):
    shutil.rmtree(staging, ignore_errors=True)


def _files_under(directory):
    """Every file and link under DIRECTORY, as paths relative to it with '/'."""
    found = set()
    for root, directories, files in os.walk(directory):
        relative = pathlib.Path(root).relative_to(directory)
        # A link to a directory is an entry of its own, never followed.
        for name in files + [d for d in directories if os.path.islink(os.path.join(root, d))]:
            found.add((relative / name).as_posix())
        if not files and not directories and root != str(directory):
            found.add(relative.as_posix() + "/")  # an empty directory is something too
    return found


def _written(directory):
    """The files DIRECTORY's marker lists, or None when it has no readable marker."""
    marker = directory / MARKER
    try:
        if marker.is_symlink() or not marker.is_file() or marker.stat().st_size > _LARGEST_MARKER:
            return None
        record = json.loads(marker.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("written by") != "velqo":
        return None
    files = record.get("files")
    if not isinstance(files, list):
        return None
    return {name for name in files if isinstance(name, str)}
