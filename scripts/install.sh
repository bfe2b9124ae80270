#!/usr/bin/env bash
# Builds the extension for the virtual environment's interpreter and installs
# the velqo package into it. The build directory is kept, so a rebuild after a
# change compiles only what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PATH="$root/.venv/bin:$PATH" "$root/.venv/bin/python" -m pip install -q \
  --no-build-isolation --disable-pip-version-check "$root"
