#!/usr/bin/env bash
# The Python tests that need PyTorch: velqo.torch, and the learners on it that train on velqo's
# environments (Stable-Baselines3, RLlib on Ray). A second environment (.venv-torch) of CPython
# 3.11, the CPython that a CPU build of PyTorch is at hand for on these machines
# (requirements/torch.txt): the package is built for that interpreter as `pip install .` builds
# it (its own tree under build/pip/, through ccache), and only those tests run; the main
# environment skips them. Without CPython 3.11, or without that build of PyTorch, it says so and
# does nothing. scripts/test.sh runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv-torch"
requirements="$root/requirements"
tests=(tests/python/test_torch.py tests/python/test_stable_baselines3.py tests/python/test_rllib.py)

find_python() {
  local pyenv_root candidate
  pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in "$pyenv_root"/versions/3.11.*/bin/python3.11 "$(command -v python3.11 || true)"; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
}

python=$(find_python)
if [ -z "$python" ]; then
  echo "torch: no CPython 3.11 on this machine; the tests that need PyTorch were skipped"
  exit 0
fi
torch_pin=$(grep '^torch==' "$requirements/torch.txt")
if ! "$python" -m pip install -q --dry-run --no-deps --disable-pip-version-check "$torch_pin" \
  >/dev/null 2>&1; then
  echo "torch: no $torch_pin (PyTorch's CPU build) for CPython 3.11 at hand;" \
    "the tests that need PyTorch were skipped"
  exit 0
fi

# What the environment installs: the build and velqo's own dependencies (build.txt,
# runtime.txt), and the learners and PyTorch (rl-torch.txt, torch.txt).
wanted() {
  printf '# %s\n' "$python"
  sed '/^-c /d; /^#/d' "$requirements/build.txt" "$requirements/runtime.txt"
  sed '/^#/d' "$requirements/rl-torch.txt" "$requirements/torch.txt"
}
# The project's pins but for the packages that rl-torch.txt and torch.txt pin themselves.
pins() {
  awk '
    function name(line) {
      sub(/[[:space:]]*#.*/, "", line)
      sub(/\[.*/, "", line)
      sub(/[<>=!~;[:space:]].*/, "", line)
      line = tolower(line)
      gsub(/[-_.]+/, "-", line)
      return line
    }
    FILENAME != constraints { if ($0 ~ /==/) own[name($0)] = 1; next }
    !($0 ~ /==/ && name($0) in own)
  ' constraints="$requirements/constraints.txt" \
    "$requirements/rl-torch.txt" "$requirements/torch.txt" "$requirements/constraints.txt"
}
stamp="$venv/.requirements.stamp"
if [ -f "$stamp" ] && ! { wanted && pins; } | cmp -s - "$stamp"; then
  rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
  echo "torch: creating $venv with $python"
  "$python" -m venv "$venv"
fi
if [ ! -f "$stamp" ]; then
  echo "torch: installing PyTorch, Stable-Baselines3 and RLlib"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r <(wanted) -c <(pins)
  { wanted && pins; } >"$stamp"
fi
"$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null |
  awk -v version="$("$venv/bin/python" -c 'import platform; print(platform.python_version())')" '
    BEGIN { printf "torch: CPython %s with", version }
    $1 ~ /^(torch|stable[-_]baselines3|ray|gymnasium|pettingzoo|numpy)$/ { printf " %s %s", $1, $2 }
    END { print "" }'

# Built as plain pip builds it, in build/venv-torch beside the test tree, so that
# through ccache it takes the core's objects and compiles only the extension.
"$root/scripts/install.sh" --venv "$venv"
cd "$root"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "${tests[@]}"
