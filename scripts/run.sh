#!/usr/bin/env bash
# Sets up what is missing, builds and installs the Python package into .venv,
# and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/install.sh"
exec "$root/.venv/bin/python" -m velqo conformance "$@"
