#!/usr/bin/env bash
# The Python tests once more, as a new user meets the package: on the newest
# CPython this machine has (3.12 or later), with the newest releases of what the
# package and its tests use, unpinned, so that a deprecation shows here before
# users see it. A second, short environment (.venv-newest): the package is
# built for that interpreter as `pip install .` builds it, in a tree of its own
# (build/venv-newest, scripts/install.sh --venv) that takes the core's objects
# from the test tree's build through ccache, and only the Python tests run.
# Without such an interpreter it says so and does nothing. scripts/test.sh runs it.
#   scripts/test_newest.sh            set up what is missing, build, run the Python tests
#   scripts/test_newest.sh --prepare  only the environment and its releases (no build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv-newest"
requirements="$root/requirements"

# The newest CPython 3.12 or later among pyenv's and those on PATH.
newest_python() {
  local candidates=() candidate version best="" best_version=0
  local pyenv_root
  pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  candidates+=("$pyenv_root"/versions/3.*/bin/python3)
  for name in python3.15 python3.14 python3.13 python3.12 python3; do
    command -v "$name" >/dev/null 2>&1 && candidates+=("$(command -v "$name")")
  done
  for candidate in "${candidates[@]}"; do
    [ -x "$candidate" ] || continue
    version=$("$candidate" -c 'import sys; print(sys.version_info[0] * 100 + sys.version_info[1])' \
      2>/dev/null) || continue
    if [ "$version" -ge 312 ] && [ "$version" -gt "$best_version" ]; then
      best=$candidate
      best_version=$version
    fi
  done
  echo "$best"
}

python=$(newest_python)
if [ -z "$python" ]; then
  echo "newest: no CPython 3.12 or later on this machine; the Python tests ran on .venv's only"
  exit 0
fi

# What the build, the package's extras and the Python tests use, by purpose as
# in requirements/, without the project's pins.
wanted() {
  printf '# %s\n' "$python"
  for purpose in build runtime test plot render sweep rl identify; do
    sed '/^-c /d; /^#/d' "$requirements/$purpose.txt"
  done
}
stamp="$venv/.requirements.stamp"
if [ -f "$stamp" ] && ! wanted | cmp -s - "$stamp"; then
  rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
  echo "newest: creating $venv with $python"
  "$python" -m venv "$venv"
fi
if [ ! -f "$stamp" ]; then
  echo "newest: installing the newest releases"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r <(wanted)
  wanted >"$stamp"
fi
version=$("$venv/bin/python" -c 'import platform; print(platform.python_version())')
"$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null |
  awk -v version="$version" '
    BEGIN { printf "newest: CPython %s with", version }
    $1 ~ /^(numpy|pandas|scipy|pyarrow|dask|matplotlib|gymnasium|pettingzoo)$/ { printf " %s %s", $1, $2 }
    END { print "" }'

if [ "${1:-}" = "--prepare" ]; then
  exit 0
fi

"$root/scripts/install.sh" --venv "$venv"
cd "$root"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
