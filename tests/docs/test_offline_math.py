"""The built documentation site shows its equations with no network: every page
with mathematics, loaded in headless Chromium with networking off, has its TeX
typeset and none left raw. Run by scripts/docs.sh after the site is built."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(os.environ.get("VELQO_DOCS_HTML", ROOT / "build" / "docs" / "html")).resolve()
PAGES_WITH_MATHS = sorted(
    page
    for page in SITE.rglob("*.html")
    if "_static" not in page.parts and 'class="math' in page.read_text(encoding="utf-8")
)
# What MathJax leaves behind when it has not run: TeX delimiters and commands.
RAW_TEX = re.compile(r"\\\[|\\\(|\\frac|\\tan|\\mathrm")


def without_network():
    """A command prefix that runs a program in a network namespace of its own (no
    interface but a down loopback), or Chromium's own switches that send every
    request nowhere where namespaces are not allowed."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        return ["unshare", "-n"], []
    return [], ["--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND"]


def rendered_dom(page):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    assert chromium, "Chromium is not installed (scripts/setup.sh installs it)"
    prefix, switches = without_network()
    done = subprocess.run(
        [*prefix, chromium, "--headless", "--no-sandbox", "--disable-gpu", *switches,
         "--virtual-time-budget=20000", "--dump-dom", page.as_uri()],
        capture_output=True, text=True, timeout=120, check=True,
    )  # fmt: skip
    return done.stdout


def test_the_site_has_pages_with_mathematics():
    assert PAGES_WITH_MATHS, f"no page with mathematics under {SITE}"


@pytest.mark.parametrize("page", PAGES_WITH_MATHS, ids=lambda p: str(p.relative_to(SITE)))
def test_equations_are_typeset_offline(page):
    dom = rendered_dom(page)
    assert "mjx-container" in dom
    # The typeset page keeps its TeX only inside <script> elements, if at all.
    text = re.sub(r"<script.*?</script>", "", dom, flags=re.DOTALL)
    assert not RAW_TEX.search(text), RAW_TEX.search(text).group(0)
