#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with warnings as errors, so a broken
# reference, a failing gallery example or a stale table fails; then runs the pages' doctest
# blocks. The gallery's scripts (examples/plot_*.py) run afresh every time, against the
# installed package. Last, the pages with equations are loaded in headless Chromium with
# the network off, and none may show raw TeX.
#   ./scripts/docs.sh              set up, build and install the package, then build the site
#   ./scripts/docs.sh --no-setup   the site only, for a caller that has set up already
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
if [ "${1:-}" != "--no-setup" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/install.sh"
fi

out="$root/build/docs"
rm -rf "$root/docs/auto_examples"
export MPLBACKEND=agg
sphinx=("$venv/bin/python" -m sphinx -W --keep-going -q -j 1)
"${sphinx[@]}" -b html -d "$out/doctrees/html" "$root/docs" "$out/html"
# The gallery is built by now and is reused, not run again.
"${sphinx[@]}" -b doctest -d "$out/doctrees/doctest" "$root/docs" "$out/doctest"
# Every page's equations typeset in headless Chromium with the network off.
VELQO_DOCS_HTML="$out/html" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/docs"
echo "docs: $out/html/index.html"
