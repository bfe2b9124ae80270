"""Occupancy-grid maps in files: a YAML description and an image, read by `load_map`.

The YAML file holds `image` (a PGM or PNG file, its path relative to the YAML's
folder), `resolution` [m] (the side of a pixel's square cell), `origin`
([x, y, yaw]: the world pose [m, m, rad] of the image's lower-left corner),
`negate` (0 or 1), `occupied_thresh` and `free_thresh`; other keys are ignored
(`mode` may be "trinary" or "scale", which classify cells alike). Image row 0 is
the top of the map. A pixel of grey value v (the mean of the colour channels of
a colour image; alpha ignored) is occupied with probability
p = (255 - v) / 255, or v / 255 when negate is 1; the cell is occupied where
p > occupied_thresh, free where p < free_thresh and unknown otherwise.

In an `OccupancyMap` row 0 is the bottom row (world y up): cell (row i, column
j) is the square [x0 + j r, x0 + (j + 1) r] x [y0 + i r, y0 + (i + 1) r] of the
map's frame, turned by the yaw about (x0, y0). Unknown cells count as walls
(`blocked`): a car is kept out of what the map does not know to be free, and so
is everything beyond the image's edge. Shipped maps (`MAP_NAMES`) are read by
name. The limits (`MAX_PIXELS`, `LARGEST_YAML`, `LARGEST_IMAGE_FILE`) are
checked before the work they bound: the image's size is read from its header
before any pixel is decoded.
"""

import os
import pathlib
import warnings

import numpy as np
from velqo_schema.files import open_regular

MAX_PIXELS = 64_000_000  # pixels of a map image: 3.2 km square at 0.05 m
LARGEST_YAML = 64 * 2**10  # [bytes]
LARGEST_IMAGE_FILE = 256 * 2**20  # [bytes] an 8-bit PGM of MAX_PIXELS is 64 MB
_SHIPPED = pathlib.Path(__file__).parent / "maps"
MAP_NAMES = tuple(sorted(path.stem for path in _SHIPPED.glob("*.yaml")))
_KEYS = ("image", "resolution", "origin", "negate", "occupied_thresh", "free_thresh")
_IMAGE_FORMATS = ("PNG", "PPM")  # Pillow reads PGM files with its PPM reader
_GREY_MODES = {"1": 1, "L": 1, "LA": 1, "P": 0, "RGB": 3, "RGBA": 3}  # colour channels


class MapFileError(ValueError):
    """A map that cannot be used: the message names the file, the line where known, and
    the reason."""

    def __init__(self, file, line, reason):
        super().__init__(f"{file}:{line}: {reason}" if line is not None else f"{file}: {reason}")
        self.file = str(file)
        self.line = line
        self.reason = reason


class _Refusal(ValueError):
    def __init__(self, line, reason):
        super().__init__(reason)
        self.line = line
        self.reason = reason


class OccupancyMap:
    """An occupancy grid: `occupied`, `free` and `unknown`, boolean arrays of shape
    (rows, columns), row 0 the bottom one; `blocked` = occupied or unknown; `resolution`
    [m]; `origin` (x, y, yaw) [m, m, rad] of the grid's lower-left corner; `name`;
    `occupied_thresh`, `free_thresh` and `negate` as read."""

    def __init__(
        self, name, occupied, free, resolution, origin, thresholds=(0.65, 0.196), negate=0
    ):
        self.name = name
        self.occupied = np.ascontiguousarray(occupied, dtype=bool)
        self.free = np.ascontiguousarray(free, dtype=bool)
        self.unknown = ~(self.occupied | self.free)
        self.blocked = ~self.free
        self.resolution = float(resolution)
        self.origin = tuple(float(v) for v in origin)
        self.occupied_thresh, self.free_thresh = (float(v) for v in thresholds)
        self.negate = int(negate)

    @property
    def shape(self):
        """(rows, columns) of cells."""
        return self.occupied.shape

    def __repr__(self):
        rows, columns = self.shape
        return (
            f"OccupancyMap({self.name!r}, {columns} x {rows} cells of {self.resolution:g} m, "
            f"origin=({self.origin[0]:g}, {self.origin[1]:g}, {self.origin[2]:g}))"
        )

    def cells(self):
        """The blocked cells as bytes, 1 blocked and 0 free, row 0 the bottom one: an
        (rows, columns) C-ordered uint8 array."""
        return self.blocked.astype(np.uint8)

    def walls(self):
        """The boundaries between blocked and free cells as an (K, 4) float64 array of
        segments [x0, y0, x1, y1] [m], each as long as the run of cell sides it covers,
        with the free cells on its left (so that each closed wall runs counter-clockwise
        around the free space it bounds, clockwise around an island). Horizontal walls
        first, bottom to top, then vertical ones, left to right."""
        rows, columns = self.shape
        padded = np.ones((rows + 2, columns + 2), dtype=bool)  # beyond the image: blocked
        padded[1:-1, 1:-1] = self.blocked
        # Line r (y = y0 + r res) has cell row r - 1 below it and row r above it.
        below, above = padded[:-1, 1:-1], padded[1:, 1:-1]
        side = above.astype(np.int8) - below.astype(np.int8)  # +1: free below, -1: free above
        horizontal = _runs(side)
        left, right = padded[1:-1, :-1], padded[1:-1, 1:]
        side = left.astype(np.int8) - right.astype(np.int8)  # +1: free right, -1: free left
        vertical = _runs(side.T)
        r = self.resolution
        line, start, stop, sign = horizontal
        # Free below (sign +1): leftwards, the free side on the left.
        x_from = np.where(sign > 0, stop, start) * r
        x_to = np.where(sign > 0, start, stop) * r
        h = np.stack([x_from, line * r, x_to, line * r], axis=1)
        line, start, stop, sign = vertical
        # Free on the right (sign +1): downwards, the free side on the left.
        y_from = np.where(sign > 0, stop, start) * r
        y_to = np.where(sign > 0, start, stop) * r
        v = np.stack([line * r, y_from, line * r, y_to], axis=1)
        return self._to_world(np.concatenate([h, v]).astype(np.float64))

    def _to_world(self, segments):
        x0, y0, yaw = self.origin
        if yaw == 0.0:
            return segments + np.array([x0, y0, x0, y0])
        c, s = np.cos(yaw), np.sin(yaw)
        out = np.empty_like(segments)
        for k in (0, 2):
            u, v = segments[:, k], segments[:, k + 1]
            out[:, k] = x0 + (c * u - s * v)
            out[:, k + 1] = y0 + (s * u + c * v)
        return out


def _runs(side):
    """(line, start, stop, sign) of the runs of equal nonzero values along each row of
    `side` (lines x positions): cell sides start..stop - 1 of one line, as float64."""
    lines, positions = side.shape
    padded = np.zeros((lines, positions + 2), dtype=np.int8)
    padded[:, 1:-1] = side
    # A change at edge e (between positions e - 1 and e) starts a run where the value
    # after it is nonzero and ends one where the value before it is: each run has one
    # start and one end, met in the same order.
    line, edge = np.nonzero(padded[:, 1:] != padded[:, :-1])
    value_after = padded[line, edge + 1]
    starts = np.flatnonzero(value_after != 0)
    ends = np.flatnonzero(padded[line, edge] != 0)
    return (
        line[starts].astype(np.float64),
        edge[starts].astype(np.float64),
        edge[ends].astype(np.float64),
        value_after[starts].astype(np.float64),
    )


def load_map(source: "str | os.PathLike[str] | OccupancyMap") -> OccupancyMap:
    """The `OccupancyMap` of a shipped map's name (`MAP_NAMES`) or of a YAML file.

    Raises MapFileError ("FILE:LINE: reason") for a YAML file that is not UTF-8 YAML
    holding a mapping, a missing key of image, resolution, origin, negate,
    occupied_thresh and free_thresh, a resolution that is not a positive finite number,
    an origin that is not three finite numbers, negate that is not 0 or 1, thresholds
    that are not 0 <= free_thresh <= occupied_thresh <= 1, a mode other than trinary
    or scale, or an image that is missing, no regular file of at most
    LARGEST_IMAGE_FILE bytes, not a PGM or PNG image, of more than MAX_PIXELS pixels, of
    a kind other than 8-bit grey or colour, or cut short; OSError if the YAML file
    cannot be read or is no regular file of at most LARGEST_YAML bytes.
    """
    if isinstance(source, OccupancyMap):
        return source
    path = pathlib.Path(source)
    if str(source) in MAP_NAMES and not path.exists():
        path = _SHIPPED / f"{source}.yaml"
    text = _read_yaml_text(path)
    try:
        document, lines = _parse_yaml(text)
        fields = _checked_fields(document, lines)
        grey = _read_image(path.parent / fields["image"], lines["image"])
    except _Refusal as refusal:
        raise MapFileError(path, refusal.line, refusal.reason) from None
    return _classified(path.stem, grey, fields)


def _read_yaml_text(path):
    with open_regular(path, LARGEST_YAML) as stream:
        data = stream.read(LARGEST_YAML + 1)
    if len(data) > LARGEST_YAML:  # it grew after it was checked
        raise MapFileError(path, None, f"larger than {LARGEST_YAML} bytes")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise MapFileError(path, line, f"not UTF-8 text (byte {error.start})") from None


def _parse_yaml(text):
    """(the document, the line of each top-level key's value, 1 for keys not there)."""
    yaml = _needed("yaml", "PyYAML")
    try:
        document = yaml.safe_load(text)
        node = yaml.compose(text, Loader=yaml.SafeLoader)
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        raise _Refusal(mark.line + 1 if mark else None, f"not valid YAML: {error}") from None
    except RecursionError:
        raise _Refusal(None, "not valid YAML: nested too deeply") from None
    if not isinstance(document, dict):
        raise _Refusal(1, "a map file must be a YAML mapping of image, resolution, origin, ...")
    lines = {}
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            if isinstance(key, yaml.ScalarNode):
                lines.setdefault(key.value, value.start_mark.line + 1)
    return document, _LineOf(lines)


class _LineOf(dict):
    def __missing__(self, key):
        return None


def _checked_fields(document, lines):
    missing = [key for key in _KEYS if key not in document]
    if missing:
        raise _Refusal(None, f"missing key{'s' if len(missing) > 1 else ''} {', '.join(missing)}")
    image = document["image"]
    if not isinstance(image, str) or not image:
        raise _Refusal(lines["image"], "image must be the path of a PGM or PNG file")
    resolution = _number(document, "resolution", lines)
    if not (np.isfinite(resolution) and resolution > 0.0):
        raise _Refusal(
            lines["resolution"], f"resolution must be positive and finite [m], got {resolution!r}"
        )
    origin = document["origin"]
    if not (isinstance(origin, list) and len(origin) == 3 and all(_is_finite(v) for v in origin)):
        raise _Refusal(
            lines["origin"], f"origin must be [x, y, yaw] finite numbers, got {origin!r}"
        )
    negate = document["negate"]
    if negate not in (0, 1) or isinstance(negate, float):
        raise _Refusal(lines["negate"], f"negate must be 0 or 1, got {negate!r}")
    occupied, free = (_number(document, key, lines) for key in ("occupied_thresh", "free_thresh"))
    if not (0.0 <= free <= occupied <= 1.0):
        raise _Refusal(
            lines["free_thresh"],
            "the thresholds must be 0 <= free_thresh <= occupied_thresh <= 1, got "
            f"free_thresh {free!r} and occupied_thresh {occupied!r}",
        )
    mode = document.get("mode", "trinary")
    if mode not in ("trinary", "scale"):
        raise _Refusal(lines["mode"], f"mode must be trinary or scale, got {mode!r}")
    return {
        "image": image,
        "resolution": resolution,
        "origin": [float(v) for v in origin],
        "negate": int(negate),
        "thresholds": (occupied, free),
    }


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_finite(value):
    try:
        return _is_number(value) and bool(np.isfinite(float(value)))
    except OverflowError:  # an integer beyond the doubles
        return False


def _number(document, key, lines):
    value = document[key]
    if not _is_number(value):
        raise _Refusal(lines[key], f"{key} must be a number, got {value!r}")
    try:
        return float(value)
    except OverflowError:
        raise _Refusal(lines[key], f"{key} must be a finite number, got {value!r}") from None


def _needed(module, package):
    """The module, imported; ImportError naming the package and the extra that has it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"maps are read with {package}: pip install 'velqo[maps]' ({error})"
        ) from error


def _read_image(path, line):
    """The grey values of the image at PATH as float64 (rows, columns), row 0 the top."""
    Image = _needed("PIL.Image", "Pillow")
    where = f"image {os.fspath(path)!r}"
    try:
        stream = open_regular(path, LARGEST_IMAGE_FILE)
    except OSError as error:
        raise _Refusal(line, f"{where} cannot be read: {error.strerror or error}") from None
    with stream, warnings.catch_warnings():
        # Pillow's own size limit warns before it refuses: both are refusals here.
        warnings.simplefilter("error", Image.DecompressionBombWarning)
        try:
            image = Image.open(stream, formats=_IMAGE_FORMATS)
        except Image.UnidentifiedImageError:
            raise _Refusal(line, f"{where} is not a PGM or PNG image") from None
        except (Image.DecompressionBombError, Image.DecompressionBombWarning):
            raise _Refusal(
                line, f"{where} has more than the {MAX_PIXELS:,} pixels a map may have"
            ) from None
        except (OSError, SyntaxError, ValueError) as error:
            raise _Refusal(line, f"{where} is not a readable image: {error}") from None
        with image:
            return _grey_values(image, where, line)


def _grey_values(image, where, line):
    columns, rows = image.size
    if columns * rows > MAX_PIXELS:
        raise _Refusal(
            line,
            f"{where} has {columns} x {rows} pixels, more than the {MAX_PIXELS:,} a map may have",
        )
    if image.mode not in _GREY_MODES:
        raise _Refusal(line, f"{where} must be 8-bit grey or colour, not of mode {image.mode}")
    try:
        image.load()
    except (OSError, SyntaxError, ValueError, EOFError) as error:
        raise _Refusal(line, f"{where} is cut short or damaged: {error}") from None
    if image.mode == "P":
        image = image.convert("RGBA" if "transparency" in image.info else "RGB")
    if image.mode == "1":
        image = image.convert("L")
    pixels = np.asarray(image, dtype=np.float64)
    if pixels.ndim == 2:
        return pixels
    colours = _GREY_MODES[image.mode]
    total = pixels[:, :, 0]
    for channel in range(1, colours):
        total = total + pixels[:, :, channel]
    return total / colours


def _classified(name, grey, fields):
    p = grey / 255.0 if fields["negate"] else (255.0 - grey) / 255.0  # occupied, probably
    occupied_thresh, free_thresh = fields["thresholds"]
    occupied = np.flipud(p > occupied_thresh)  # row 0 of the grid: the image's bottom row
    free = np.flipud(p < free_thresh)
    return OccupancyMap(
        name,
        occupied,
        free,
        fields["resolution"],
        fields["origin"],
        fields["thresholds"],
        fields["negate"],
    )


__all__ = [
    "LARGEST_IMAGE_FILE",
    "LARGEST_YAML",
    "MAP_NAMES",
    "MAX_PIXELS",
    "MapFileError",
    "OccupancyMap",
    "load_map",
]
