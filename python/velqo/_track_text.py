"""A track file's text, read with bounds, as rows of [x, y, width] or [x, y, right, left]
and the line of each."""

import csv
import errno
import io
import os
import re
import sys

from velqo_schema.files import TOMLDecodeError, open_regular, tomllib

LARGEST_FILE = 16 * 2**20  # [bytes] a track of MAX_POINTS points is a few MB
MAX_POINTS = 100_000
# The four-column centre line: the widths are the distances [m] from the centre line to
# the right and left boundaries.
CENTRE_LINE_COLUMNS = ["x_m", "y_m", "w_tr_right_m", "w_tr_left_m"]
_BOM = b"\xef\xbb\xbf"
_NUMBER = r"[-+]?(?:nan|inf|\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)"
_POINT_TEXT = re.compile(rf"\[\s*{_NUMBER}\s*,\s*{_NUMBER}\s*,\s*{_NUMBER}\s*\]")


class Refusal(ValueError):
    """Why a track file cannot be used, and the line of the file it concerns."""

    def __init__(self, line, reason):
        super().__init__(reason)
        self.line = line
        self.reason = reason


def read_text(path):
    """The text of the file at PATH, without a leading byte order mark. Raises OSError
    when it is no regular file of at most LARGEST_FILE bytes, Refusal when it is not UTF-8."""
    with open_regular(path, LARGEST_FILE) as stream:
        data = stream.read(LARGEST_FILE + 1)
    if len(data) > LARGEST_FILE:  # it grew after it was checked
        raise OSError(errno.EFBIG, f"larger than {LARGEST_FILE} bytes", os.fspath(path))
    skipped = len(_BOM) if data.startswith(_BOM) else 0
    try:
        return data[skipped:].decode("utf-8")
    except UnicodeDecodeError as error:
        at = skipped + error.start
        line = data.count(b"\n", 0, at) + 1
        raise Refusal(line, f"not UTF-8 text (byte {at} is {data[at]:#04x})") from None


def toml_rows(text, stem):
    """(name, rows, the line of each row, the line of the points key) of a TOML track."""
    try:
        document = tomllib.loads(text)
    except TOMLDecodeError as error:
        raise Refusal(_line_of_error(error), f"not valid TOML: {error}") from None
    except RecursionError:
        raise Refusal(1, "not valid TOML: nested too deeply") from None
    points = document.get("points")
    header_line = _key_line(text, "points")
    if not isinstance(points, list) or not all(
        isinstance(p, list) and len(p) == 3 and all(_is_number(v) for v in p) for p in points
    ):
        raise Refusal(header_line, "points must be a list of [x, y, width] numbers in metres")
    _check_count(len(points), header_line)
    lines = _point_lines(text, header_line, len(points))
    rows = [[_as_float(v) for v in p] for p in points]
    return str(document.get("name", stem)), rows, lines, header_line


def csv_rows(text, stem):
    """(name, rows, the line of each row, the header's line) of a CSV track, of either
    form, told apart by the first line: velqo's own (the header x,y,width, then rows of
    [x, y, width]) or the four-column centre line (`#` comments, rows of
    x_m, y_m, w_tr_right_m, w_tr_left_m, read as [x, y, right, left])."""
    reader = csv.reader(io.StringIO(text, newline=""))
    try:
        first = next(reader, None)
        if first is not None and [c.strip() for c in first] == ["x", "y", "width"]:
            return stem, *_data_rows(reader, _velqo_values), 1
        if first is not None and (
            _is_comment(first) or [c.strip() for c in first] == CENTRE_LINE_COLUMNS
        ):
            return stem, *_data_rows(reader, _centre_line_values), 1
        if first is not None and len(first) == len(CENTRE_LINE_COLUMNS):
            rows, lines = _data_rows(reader, _centre_line_values)
            return stem, [_centre_line_values(first, 1), *rows], [1, *lines], 1
    except csv.Error as error:
        raise Refusal(reader.line_num, f"not valid CSV: {error}") from None
    raise Refusal(
        1,
        "the first line must be the header x,y,width, or the file must hold rows of "
        f"{', '.join(CENTRE_LINE_COLUMNS)} ('#' starting a comment)",
    )


def _data_rows(reader, values_of):
    """The rows after the first line, skipping blank lines and '#' comments, and their lines."""
    rows, lines = [], []
    for row in reader:
        if not row or not "".join(row).strip() or _is_comment(row):
            continue
        rows.append(values_of(row, reader.line_num))
        lines.append(reader.line_num)
        _check_count(len(rows), 1)
    return rows, lines


def _is_comment(row):
    return bool(row) and row[0].lstrip().startswith("#")


def _velqo_values(row, line):
    try:
        values = [float(v) for v in row]
    except ValueError:
        raise Refusal(line, "x, y and width must be numbers") from None
    if len(values) != 3:
        raise Refusal(line, "each line must hold x, y and width")
    return values


def _centre_line_values(row, line):
    """[x, y, right, left] [m] of a row of the four-column centre line."""
    if len(row) != len(CENTRE_LINE_COLUMNS):
        raise Refusal(line, f"each line must hold {', '.join(CENTRE_LINE_COLUMNS)}")
    try:
        return [float(v) for v in row]
    except ValueError:
        raise Refusal(line, f"{', '.join(CENTRE_LINE_COLUMNS)} must be numbers") from None


def _check_count(count, line):
    if count > MAX_POINTS:
        raise Refusal(line, f"a track has at most {MAX_POINTS:,} points, this one has more")


def _as_float(value):
    try:
        return float(value)
    except OverflowError:  # a TOML integer beyond the doubles, refused as out of bounds
        return sys.float_info.max if value > 0 else -sys.float_info.max


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _key_line(text, key):
    for number, line in enumerate(text.splitlines(), start=1):
        if re.match(rf"\s*{key}\s*=", line):
            return number
    return 1


def _point_lines(text, header_line, count):
    """The line of each [x, y, width] after the points key; the key's line if they cannot
    be told apart."""
    lines = []
    for number, line in enumerate(text.splitlines()[header_line - 1 :], start=header_line):
        code = line.split("#", 1)[0]
        lines.extend([number] * len(_POINT_TEXT.findall(code)))
    return lines[:count] if len(lines) >= count else [header_line] * count


def _line_of_error(error):
    match = re.search(r"line (\d+)", str(error))
    return int(match.group(1)) if match else 1
