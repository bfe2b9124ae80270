"""Reading .npy and .npz files with bounds: regular files only, and every array's
header (dtype and shape) checked against a size limit before anything is
allocated. Never unpickles."""

import zipfile

from numpy.lib import format as npy_format
from velqo_schema.files import open_regular

LARGEST_ARRAY = 4 * 2**30  # [bytes] as the largest recording a run makes
_LARGEST_FILE = 2**40  # [bytes] the file itself; its arrays are what is bounded


class ArrayFileError(ValueError):
    """A .npy or .npz file that is no usable array file: one line says why."""


def load_npy(file, largest=LARGEST_ARRAY):
    """The array in the .npy FILE. Raises OSError when it cannot be read,
    ArrayFileError when it is no .npy array or its header asks for more than
    LARGEST bytes."""
    with open_regular(file, _LARGEST_FILE) as stream:
        return _read_array(stream, file, largest)


def load_npz(file, names, largest=LARGEST_ARRAY):
    """{name: array} for each of NAMES in the .npz FILE; raises as load_npy, and
    ArrayFileError when one of NAMES is missing. LARGEST bounds each array."""
    with open_regular(file, _LARGEST_FILE) as stream:
        try:
            archive = zipfile.ZipFile(stream)
        except zipfile.BadZipFile as error:
            raise ArrayFileError(f"{file} is not a .npz archive: {error}") from None
        with archive:
            arrays = {}
            for name in names:
                try:
                    member = archive.open(f"{name}.npy")
                except KeyError:
                    raise ArrayFileError(f"{file} holds no array {name!r}") from None
                except (zipfile.BadZipFile, NotImplementedError, RuntimeError) as error:
                    raise ArrayFileError(f"{file}: cannot read {name!r}: {error}") from None
                with member:
                    arrays[name] = _read_array(member, f"{file} ({name})", largest)
            return arrays


def _read_array(stream, where, largest):
    try:
        version = npy_format.read_magic(stream)
        if version == (1, 0):
            shape, _, dtype = npy_format.read_array_header_1_0(stream)
        else:
            shape, _, dtype = npy_format.read_array_header_2_0(stream)
    except (ValueError, EOFError, SyntaxError, TypeError) as error:
        raise ArrayFileError(f"{where} is not a .npy array: {error}") from None
    if dtype.hasobject:
        raise ArrayFileError(f"{where} holds Python objects, which are never read")
    size = dtype.itemsize
    for extent in shape:
        size *= extent
    if size > largest:
        raise ArrayFileError(
            f"{where}: its header asks for an array of shape {shape} ({size} bytes), "
            f"more than the {largest} bytes allowed"
        )
    # The header is checked; read_array reads it again from the start (a
    # regular file, and the members of an archive in one, can seek).
    stream.seek(0)
    try:
        return npy_format.read_array(stream, allow_pickle=False)
    except (ValueError, EOFError, OSError) as error:
        raise ArrayFileError(f"{where} is not a whole .npy array: {error}") from None
