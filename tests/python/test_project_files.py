"""The project's own tool settings agree with each other."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_pre_commit_pins_the_versions_of_the_constraints():
    constraints = dict(
        re.findall(
            r"^([A-Za-z0-9_.-]+)==(\S+)$",
            (ROOT / "requirements" / "constraints.txt").read_text(encoding="utf-8"),
            re.MULTILINE,
        )
    )
    hooks = re.findall(
        r'"([A-Za-z0-9_.-]+)==([^"]+)"',
        (ROOT / ".pre-commit-config.yaml").read_text(encoding="utf-8"),
    )
    assert {name for name, _ in hooks} == {"ruff", "clang-format"}
    for name, version in hooks:
        assert constraints.get(name) == version, f"{name}: {version} in .pre-commit-config.yaml"
