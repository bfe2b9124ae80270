"""The README's Python blocks run as written, in order and in one namespace, from the
repository's root, so the first example a visitor reads cannot go stale."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_BLOCK = re.compile(r"^```python\n(?P<code>.*?)^```", re.DOTALL | re.MULTILINE)
RELATIVE_LINK = re.compile(r"\]\((?!https?:)(?P<target>[^)#\s]+)[^)]*\)")


def python_blocks(text):
    """(first line number, code) of every fenced Python block of TEXT."""
    return [
        (text.count("\n", 0, match.start("code")) + 1, match["code"])
        for match in PYTHON_BLOCK.finditer(text)
    ]


def test_python_blocks_are_found_with_their_lines():
    text = "intro\n```python\nx = 1\n```\n\n```sh\nls\n```\n```python\ny = x\n```\n"
    assert python_blocks(text) == [(3, "x = 1\n"), (10, "y = x\n")]


def test_readme_python_blocks_run(monkeypatch):
    readme = ROOT / "README.md"
    blocks = python_blocks(readme.read_text(encoding="utf-8"))
    assert blocks, "the README shows no Python example"
    monkeypatch.chdir(ROOT)
    namespace = {"__name__": "__readme__"}
    for line, code in blocks:
        # Padded so that a traceback names the README's own line.
        exec(compile("\n" * (line - 1) + code, str(readme), "exec"), namespace)


def test_readme_links_lead_to_files():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = [match["target"] for match in RELATIVE_LINK.finditer(text)]
    assert "docs/getting_started.md" in targets
    missing = [target for target in targets if not (ROOT / target).exists()]
    assert not missing, f"README links to missing files: {missing}"
