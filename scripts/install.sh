#!/usr/bin/env bash
# Builds the extension for a virtual environment's interpreter and installs
# the velqo package into it:
#   scripts/install.sh             into .venv
#   scripts/install.sh --wheel DIR the same build as a wheel in DIR (the packaging test)
#   scripts/install.sh --venv DIR  into another environment (.venv-newest, ...)
# .venv's build is the test tree's (build/cpp, the preset `test` of
# CMakePresets.json): the core and the extension compile there once for both
# the package and the C++ tests, and a rebuild after a change compiles only
# what changed. The pip build compiles only the extension and what it links;
# `cmake --build --preset test` adds the tests. Another environment's package
# is built as `pip install .` builds it, in a tree of its own beside the test
# tree (build/venv-newest for .venv-newest): through ccache it takes the core's
# and the simulation layer's objects from the test tree's build and compiles
# only the extension for its interpreter.
# The compile's progress shows one line per step (ninja's [done/total] lines).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
command=(install)
while [ $# -gt 0 ]; do
  case "$1" in
    --wheel) command=(wheel --no-deps -w "$2"); shift 2 ;;
    --venv) venv=$(cd "$2" && pwd); shift 2 ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
python="$venv/bin/python"
if [ "$venv" = "$root/.venv" ]; then
  tree="$root/build/cpp"
  options=(--config-settings "cmake.args=--preset=test")
else
  name=$(basename "$venv")
  tree="$root/build/${name#.}"
  # Its dependencies are that environment's own (test_newest.sh's, the newest).
  options=(--no-deps)
fi
# pip shows the build's output only when verbose: of it, the build's stages
# (scikit-build-core's "***" lines) and the compile's [done/total] lines pass
# through; when pip fails, its whole output follows.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
version=$("$python" -c 'import platform; print(platform.python_version())')
echo "install: building velqo for CPython $version in ${tree#"$root"/}"
set +e
PATH="$venv/bin:$PATH" "$python" -m pip "${command[@]}" -v --no-build-isolation \
  --disable-pip-version-check --config-settings "build-dir=$tree" "${options[@]}" "$root" 2>&1 | tee "$log" |
  awk '{ line = $0; sub(/^ +/, "", line) }
       line ~ /^(\*\*\* |\[[0-9]+\/[0-9]+\] |Successfully installed )/ { print "install: " line; fflush() }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit "$status"
fi
