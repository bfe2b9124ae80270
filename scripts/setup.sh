#!/usr/bin/env bash
# Installs what the build and the tests need, once; rerunning is quick.
#   - Debian packages: C++ compilers (g++, and for the cross-platform maths
#     check clang, the aarch64 cross compiler and qemu-user to run its program),
#     GoogleTest, Google Benchmark, Chromium, which loads the built
#     documentation pages headless, Xvfb, an X server for the window tests,
#     and ccache, which the builds use as their compiler launcher so that a
#     rebuild reuses unchanged objects
#   - a virtual environment (.venv) for CPython 3.10 with what the build and the
#     tests use (requirements/dev.txt, every version pinned in
#     requirements/constraints.txt), ruff, clang-format and the documentation
#     tools included
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
requirements="$root/requirements"

need_apt=()
for pkg in g++ clang g++-aarch64-linux-gnu qemu-user libgtest-dev libbenchmark-dev git locales chromium xvfb ccache; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need_apt+=("$pkg")
done
# Another package manager (unattended upgrades, a second set-up) may hold
# Debian's package lock for a while: wait for it, saying so, rather than fail.
apt_get() {
  local waited=0 log
  log=$(mktemp)
  until DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=10 "$@" >"$log" 2>&1; do
    if ! grep -qE "Could not get lock|Unable to acquire|Unable to lock" "$log" || [ "$waited" -ge 300 ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    [ "$waited" -eq 0 ] && echo "setup: another package manager holds Debian's package lock; waiting up to 5 minutes"
    sleep 10
    waited=$((waited + 10))
  done
  rm -f "$log"
}
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "setup: installing Debian packages: ${need_apt[*]}"
  apt_get update -qq
  apt_get install -y -qq "${need_apt[@]}"
fi

# A decimal-comma locale, so the tests can show that numbers in texts do not
# follow the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

find_python() {
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.10.*/bin/python3.10; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  for candidate in python3.10 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null; then
      command -v "$candidate"; return
    fi
  done
  echo "setup: no Python 3.10 or newer found" >&2
  exit 1
}

# The requirements files as installed: a change to any of them reinstalls.
stamp="$venv/.requirements.stamp"
requirements_text() {
  for file in "$requirements"/*.txt; do
    printf '== %s\n' "${file##*/}"
    cat "$file"
  done
}
if [ ! -x "$venv/bin/python" ]; then
  python=$(find_python)
  echo "setup: creating $venv with $python"
  "$python" -m venv "$venv"
fi
if [ ! -f "$stamp" ] || ! requirements_text | cmp -s - "$stamp"; then
  echo "setup: installing pinned Python packages"
  # pip's own lines, counted: a line every 25 packages found, one when they
  # install, one when done; its whole output when it fails.
  log=$(mktemp)
  set +e
  "$venv/bin/python" -m pip install --disable-pip-version-check -r "$requirements/dev.txt" 2>&1 |
    tee "$log" |
    awk '/^Collecting / && ++found % 25 == 0 { print "setup: " found " packages found"; fflush() }
         /^Installing collected packages/ { print "setup: installing " found " packages"; fflush() }
         /^Successfully installed/ { print "setup: installed"; fflush() }'
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] || { cat "$log" >&2; rm -f "$log"; exit "$status"; }
  rm -f "$log"
  requirements_text >"$stamp"
fi
