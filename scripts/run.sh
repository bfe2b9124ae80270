#!/usr/bin/env bash
# Sets up what is missing, builds and installs the Python package into .venv,
# and runs the main job: the race of examples/race.toml into runs/race/.
#   ./scripts/run.sh                               examples/race.toml into runs/race/
#   ./scripts/run.sh --out DIR                     the same into DIR
#   ./scripts/run.sh run|verify|sweep|identify|conformance ...   any command of python -m velqo
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
# Only the extension and the libraries it links, in the tree the tests reuse
# (build/cpp), printing the compile's progress: no C++ tests, no benchmarks.
"$root/scripts/install.sh"
python="$root/.venv/bin/python"
case "${1:-}" in
  "") cd "$root" && exec "$python" -m velqo run examples/race.toml ;;
  run | verify | sweep | identify | conformance | -h | --help) exec "$python" -m velqo "$@" ;;
  *) exec "$python" -m velqo run "$root/examples/race.toml" "$@" ;;
esac
