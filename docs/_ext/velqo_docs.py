"""Tables of the documentation generated from the code, so they cannot drift from it.

``velqo-fields state|diagnostics|inputs``
    One row per column of ``velqo.STATE_FIELDS``, ``DIAGNOSTIC_FIELDS`` or
    ``INPUT_FIELDS``: the column's index and name, its unit and meaning from the
    trailing comment of the field in the public C++ header, and the Python
    docstring of the member it belongs to.
``velqo-schema car|scenario``
    Every key of one of velqo_schema's JSON Schemas: its key path, type, unit,
    default, constraints and description.
``velqo-headers``
    Every public C++ header with the comment it opens with.

It also reads velqo's argument lists ("name: what it is", continued on indented lines) as
definition lists, so the docstrings stay plain text for help() and render well here.
"""

import inspect
import json
import pathlib
import re

import velqo
from docutils import nodes
from docutils.parsers.rst import Directive
from velqo_schema import schemas

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE_HEADERS = ROOT / "src" / "core" / "velqo_core" / "include" / "velqo"
PUBLIC_INCLUDES = [
    ("velqo::core", ROOT / "src" / "core" / "velqo_core" / "include"),
    ("velqo::sim", ROOT / "src" / "orchestration" / "velqo_sim" / "include"),
    ("velqo::symbolic", ROOT / "src" / "core" / "velqo_symbolic" / "include"),
]

# The fields of each record: its columns, the Python class and the C++ struct.
RECORDS = {
    "state": ("STATE_FIELDS", "VehicleState", "state.hpp"),
    "diagnostics": ("DIAGNOSTIC_FIELDS", "StepDiagnostics", "state.hpp"),
    "inputs": ("INPUT_FIELDS", "DriveInput", "state.hpp"),
}

_COMPONENT = re.compile(r"^(?P<member>\w+)(?:\.(?P<axis>[xyz])|\[(?P<index>\d+)\])?$")
_FIELD_LINE = re.compile(
    r"^\s*[\w:<>, ]+?\s+(?P<name>\w+)(?:\s*=\s*[^;]*|\{\})?;\s*//\s*(?P<text>.*)$"
)
_UNIT = re.compile(r"\[(?P<unit>[^\]]+)\]")


def header_comments(header, struct):
    """{field: trailing comment} of STRUCT's fields in HEADER, a line's comment
    continued on the next line when that line holds only a comment."""
    lines = (CORE_HEADERS / header).read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"struct {struct} {{"))
    comments = {}
    last = None
    for line in lines[start + 1 :]:
        if line.startswith("};"):
            break
        match = _FIELD_LINE.match(line)
        if match:
            last = match["name"]
            comments[last] = match["text"].strip()
        elif last and line.strip().startswith("//") and "(" not in line:
            comments[last] += " " + line.strip()[2:].strip()
        else:
            last = None
    return comments


def wheel_names():
    """{index: 'front left', ...} from the WheelIndex enumeration of conventions.hpp."""
    text = (CORE_HEADERS / "conventions.hpp").read_text(encoding="utf-8")
    found = re.findall(r"k(Front|Rear)(Left|Right) = (\d)", text)
    return {int(value): f"{axle} {side}".lower() for axle, side, value in found}


def split_unit(comment):
    """(unit, the comment without it) of a header comment such as '[m] world position'."""
    match = _UNIT.search(comment)
    if not match:
        return "", comment
    rest = (comment[: match.start()] + comment[match.end() :]).strip()
    return match["unit"], re.sub(r"\s{2,}", " ", rest)


def field_rows(record):
    fields_name, class_name, header = RECORDS[record]
    columns = getattr(velqo, fields_name)
    cls = getattr(velqo, class_name)
    comments = header_comments(header, class_name)
    wheels = wheel_names()
    rows = []
    for index, column in enumerate(columns):
        match = _COMPONENT.match(column)
        if match is None:
            raise ValueError(f"{fields_name}[{index}] = {column!r} names no member")
        member = match["member"]
        if member not in comments:
            raise ValueError(f"{class_name}.{member} has no comment in {header}")
        unit, meaning = split_unit(comments[member])
        element = "-"
        if match["index"] is not None:
            element = wheels[int(match["index"])]
        elif match["axis"] is not None:
            element = match["axis"]
        docstring = inspect.getdoc(getattr(cls, member)) or ""
        rows.append([str(index), column, element, unit or "-", meaning, docstring])
    return rows


def _type_of(node):
    kind = node.get("type", "")
    if isinstance(kind, list):
        kind = " or ".join(kind)
    if kind == "array" and node.get("items", {}).get("type") in ("number", "integer", "string"):
        kind = f"array of {node['items']['type']}"
    if "enum" in node:
        kind = "one of " + ", ".join(json.dumps(value) for value in node["enum"])
    return kind


def _constraints(node):
    parts = []
    for keyword, shown in (
        ("minimum", ">= {}"),
        ("exclusiveMinimum", "> {}"),
        ("maximum", "<= {}"),
        ("exclusiveMaximum", "< {}"),
        ("minItems", "at least {} items"),
        ("maxItems", "at most {} items"),
    ):
        if keyword in node:
            parts.append(shown.format(node[keyword]))
    if "form" in node:
        parts.append(node["form"])
    elif "pattern" in node:
        parts.append(f"matches {node['pattern']}")
    return ", ".join(parts)


def schema_rows(node, path="", required=()):
    """One row per key under NODE, depth first in the schema's order."""
    rows = []
    for key, child in node.get("properties", {}).items():
        key_path = f"{path}.{key}" if path else key
        default = json.dumps(child["default"]) if "default" in child else ""
        if key in required:
            default = "required"
        rows.append(
            [
                key_path,
                _type_of(child),
                child.get("unit", ""),
                default,
                _constraints(child),
                child.get("description", ""),
            ]
        )
        if child.get("type") == "object":
            rows += schema_rows(child, key_path, child.get("required", ()))
        elif child.get("type") == "array" and child.get("items", {}).get("type") == "object":
            items = child["items"]
            rows += schema_rows(items, f"{key_path}[]", items.get("required", ()))
    for pattern, child in node.get("patternProperties", {}).items():
        key_path = f"{path}.<{pattern}>" if path else f"<{pattern}>"
        rows.append(
            [key_path, _type_of(child), child.get("unit", ""), "", "", child.get("description", "")]
        )
        if child.get("type") == "object":
            rows += schema_rows(child, key_path, child.get("required", ()))
    return rows


def table(headers, rows, widths, literal_columns=()):
    """A docutils table of plain-text cells; the columns in LITERAL_COLUMNS as code."""
    tgroup = nodes.tgroup(cols=len(headers))
    for width in widths:
        tgroup += nodes.colspec(colwidth=width)

    def row_node(cells, literal=()):
        row = nodes.row()
        for number, text in enumerate(cells):
            entry = nodes.entry()
            paragraph = nodes.paragraph()
            if text and number in literal:
                paragraph += nodes.literal(text=text)
            else:
                paragraph += nodes.Text(text)
            entry += paragraph
            row += entry
        return row

    head = nodes.thead()
    head += row_node(headers)
    body = nodes.tbody()
    for cells in rows:
        body += row_node(cells, literal_columns)
    tgroup += head
    tgroup += body
    result = nodes.table(classes=["velqo-generated", "colwidths-given"])
    result += tgroup
    return result


class FieldsDirective(Directive):
    required_arguments = 1

    def run(self):
        record = self.arguments[0]
        if record not in RECORDS:
            raise self.error(f"velqo-fields: {record!r} is none of {', '.join(RECORDS)}")
        rows = field_rows(record)
        headers = ["#", "column", "element", "unit", "meaning (C++ header)", "Python docstring"]
        return [table(headers, rows, [4, 16, 9, 7, 34, 30], literal_columns=(1,))]


class SchemaDirective(Directive):
    required_arguments = 1

    def run(self):
        name = self.arguments[0]
        document = schemas.schema(name)
        rows = schema_rows(document, "", document.get("required", ()))
        headers = ["key", "type", "unit", "default", "allowed", "description"]
        intro = nodes.paragraph(text=document.get("description", ""))
        return [intro, table(headers, rows, [22, 12, 7, 9, 16, 34], literal_columns=(0,))]


class GalleryOrder:
    """The gallery's order: the scripts listed here first, as listed, then any other by name."""

    FIRST = ("plot_step_steer.py", "plot_sweep.py", "plot_many_cars.py", "plot_maths_modes.py")

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        if filename in self.FIRST:
            return (self.FIRST.index(filename), filename)
        return (len(self.FIRST), filename)

    def __repr__(self):  # sphinx-gallery keys its cache on the repr
        return f"GalleryOrder({self.FIRST})"


_ARGUMENT_LINE = re.compile(r"^(?P<name>[A-Za-z_][\w.]*): (?P<text>\S.*)$")


def argument_lists(app, what, name, obj, options, lines):
    """Rewrites "name: text" lines and their indented continuations, in place, as
    definition-list items separated by blank lines."""
    result = []
    in_item = False
    for line in lines:
        match = _ARGUMENT_LINE.match(line)
        if match:
            if result and result[-1] != "":
                result.append("")
            result += [f"``{match['name']}``", f"    {match['text']}"]
            in_item = True
        elif in_item and line.startswith(" ") and line.strip():
            result.append(f"    {line.strip()}")
        else:
            if in_item and line.strip():
                result.append("")
            in_item = False
            result.append(line)
    lines[:] = result


def opening_comment(header):
    """The comment lines a header starts with, joined into one text."""
    lines = []
    for line in header.read_text(encoding="utf-8").splitlines():
        if not line.startswith("//"):
            break
        lines.append(line[2:].strip())
    return " ".join(lines)


class HeadersDirective(Directive):
    def run(self):
        rows = []
        for target, include in PUBLIC_INCLUDES:
            for header in sorted(include.glob("velqo/**/*.hpp")):
                name = header.relative_to(include).as_posix()
                rows.append([name, target, opening_comment(header)])
        return [
            table(
                ["header", "target", "what it offers"], rows, [24, 14, 62], literal_columns=(0, 1)
            )
        ]


def setup(app):
    app.connect("autodoc-process-docstring", argument_lists)
    app.add_directive("velqo-headers", HeadersDirective)
    app.add_directive("velqo-fields", FieldsDirective)
    app.add_directive("velqo-schema", SchemaDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
