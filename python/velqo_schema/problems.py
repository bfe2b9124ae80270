"""One problem found in a file, and the texts that describe keys and values in it.

Every message a person reads names the file, the key path as TOML spells it
(`tyres.front.mu_y0`) and what was expected there (type, range, unit).
"""

import dataclasses
import datetime
import re

_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_LONGEST_SHOWN_VALUE = 40  # characters; longer values are cut so a line stays readable

# The kinds of problem, so that programs need not parse messages.
UNREADABLE = "unreadable"  # not a file, or not TOML
UNKNOWN_KEY = "unknown key"
MISSING_KEY = "missing key"
WRONG_TYPE = "wrong type"
NOT_FINITE = "not finite"
OUT_OF_RANGE = "out of range"  # a number outside its range, or a text outside its list
IMPOSSIBLE = "impossible"  # well-formed, but VehicleParams.validate() rejects the set
RULE = "rule"  # breaks a rule of a competition class


@dataclasses.dataclass(frozen=True)
class Problem:
    """One problem: where it is and what is wrong, in words a person can act on."""

    file: str
    key: str  # dotted key path as TOML spells it; "" for the file as a whole
    kind: str  # one of the kind constants of this module
    message: str

    def __str__(self):
        return f"{self.file}: {self.key or '(whole file)'}: {self.message}"


class FileProblemsError(ValueError):
    """A file with problems. `problems` lists every one (Problem), `file` names the file;
    the message is a heading and one line per problem."""

    def __init__(self, file, problems, heading=None):
        self.file = str(file)
        self.problems = list(problems)
        count = len(self.problems)
        heading = heading or f"{self.file}: {count} problem{'s' if count != 1 else ''}"
        super().__init__("\n  ".join([heading + ":"] + [str(problem) for problem in self.problems]))


def key_path(parts):
    """The TOML spelling of a key path: bare keys joined by dots, others quoted, and an
    entry of an array of tables by its index (`agents[1].car`)."""
    text = ""
    for part in parts:
        if isinstance(part, int):
            text += f"[{part}]"
            continue
        key = part if _BARE_KEY.fullmatch(str(part)) else _quoted(str(part))
        text += f".{key}" if text else key
    return text


def show(value):
    """A value as it would read in a TOML file, or a word for what it is."""
    if isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, (int, float)):
        text = repr(value)
    elif isinstance(value, str):
        text = _quoted(value)
    else:
        return type_word(value)
    if len(text) > _LONGEST_SHOWN_VALUE:
        text = text[: _LONGEST_SHOWN_VALUE - 3] + "..."
    return text


def type_word(value):
    """What a parsed TOML value is, in the words of the format."""
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, (datetime.date, datetime.time)):
        return "a date or time"
    return type(value).__name__


def expected(node):
    """What a schema node accepts: type, range and unit, e.g. `a number in (0, 1] [-]`."""
    if "enum" in node and node.get("type") == "integer":
        *others, last = (str(value) for value in node["enum"])
        return "the integer " + (f"{', '.join(others)} or {last}" if others else last)
    if "enum" in node:
        return "one of " + ", ".join(_quoted(str(value)) for value in node["enum"])
    kind = node.get("type")
    if kind == "object":
        keys = node.get("required", [])
        return "a table with " + ", ".join(keys) if keys else "a table"
    if kind == "array":
        return "an array of tables" if node.get("items", {}).get("type") == "object" else "an array"
    if kind == "string":
        return "a text"
    if kind == "boolean":
        return "true or false"
    if kind == "integer":
        text = "a whole number"
    else:
        text = "a finite number" if node.get("finite") else "a number"
    text += _range(node)
    if "unit" in node:
        text += f" [{node['unit']}]"
    return text


def _range(node):
    low, low_open = _bound(node, "exclusiveMinimum", "minimum")
    high, high_open = _bound(node, "exclusiveMaximum", "maximum")
    if low is not None and high is not None:
        return f" in {'(' if low_open else '['}{low!r}, {high!r}{')' if high_open else ']'}"
    if low is not None:
        return f" {'>' if low_open else '>='} {low!r}"
    if high is not None:
        return f" {'<' if high_open else '<='} {high!r}"
    return ""


def _bound(node, exclusive, inclusive):
    if exclusive in node:
        return node[exclusive], True
    if inclusive in node:
        return node[inclusive], False
    return None, False


def _quoted(text):
    # A TOML basic string: backslash and quote escaped, control characters as \uXXXX.
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    escaped = "".join(c if c.isprintable() else f"\\u{ord(c):04X}" for c in escaped)
    return f'"{escaped}"'
