#!/usr/bin/env bash
# Builds the extension for the virtual environment's interpreter and installs
# the velqo package into it:
#   scripts/install.sh             into .venv
#   scripts/install.sh --wheel DIR the same build as a wheel in DIR (the packaging test)
# The build is the test tree's (build/cpp, the preset `test` of CMakePresets.json):
# the core and the extension compile there once for both the package and the
# C++ tests, and a rebuild after a change compiles only what changed. The pip
# build compiles only the extension and what it links; `cmake --build --preset
# test` adds the tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python="$root/.venv/bin/python"
tree=(--config-settings "build-dir=$root/build/cpp" --config-settings "cmake.args=--preset=test")
if [ "${1:-}" = "--wheel" ]; then
  command=(wheel --no-deps -w "$2")
else
  command=(install)
fi
PATH="$root/.venv/bin:$PATH" "$python" -m pip "${command[@]}" -q --no-build-isolation \
  --disable-pip-version-check "${tree[@]}" "$root"
