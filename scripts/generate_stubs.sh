#!/usr/bin/env bash
# Regenerates the committed type stubs of the extension (python/_velqo-stubs):
# builds and installs the current bindings into .venv, then writes the stubs.
# Run it after changing the bindings and commit what it writes; the test
# command fails while the stubs are stale.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/install.sh"
exec "$root/.venv/bin/python" "$root/scripts/generate_stubs.py" "$@"
