#!/usr/bin/env bash
# Sets up what is missing, then runs every check and test: the formatting and
# lint of the sources, the C++ tests and the Python tests through CTest, the
# Python tests again on the newest CPython with the newest dependencies, the
# documentation site's build (its examples and doctests included), the
# C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the tests that run threads once more under ThreadSanitizer, the Python
# ones against an instrumented extension. Each build tree is a preset of
# CMakePresets.json (test, asan, tsan). Fails if anything fails.
# Stages that do not depend on each other and mostly wait or keep one core
# busy run side by side; each one's output is shown whole when it is done, and
# the headings say how long the command has run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
"$root/scripts/setup.sh"
export PATH="$venv/bin:$PATH"
cd "$root"

stage() {
  printf '== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60))
}
# A stage in the background, its output kept in build/logs/ until awaited.
# A script's background commands ignore Ctrl-C (SIGINT, SIGQUIT) unless told
# otherwise; the tests that send it need it as in the foreground.
logs="$root/build/logs"
mkdir -p "$logs"
declare -A started=()
background() {
  local name=$1
  shift
  (
    trap - INT QUIT
    "$@"
  ) >"$logs/$name.txt" 2>&1 &
  started[$name]=$!
}
# Waits for a background stage, shows its output, and fails as it failed.
await() {
  local status=0
  wait "${started[$1]}" || status=$?
  unset "started[$1]"
  cat "$logs/$1.txt"
  return "$status"
}
stop_background() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT

# Formatting and lint first, with the versions setup pins: a source that drifts
# from them fails the command before anything builds.
stage "formatting and lint (ruff, clang-format)"
ruff format --check .
ruff check .
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# The newest Python's environment installs its releases meanwhile: mostly
# downloads and unpacking, beside the compiles.
background newest_setup "$root/scripts/test_newest.sh" --prepare

# The package is built in the test tree (build/cpp), which the C++ tests then
# complete: the core and the extension compile once.
stage "build (build/cpp)"
"$root/scripts/install.sh"
cmake --build --preset test
# The tests that build velqo in projects of their own (the cross-platform
# check, velqo inside a parent project) compile through ccache too, so that a
# rerun takes their unchanged objects from it.
nested=()
if command -v ccache >/dev/null 2>&1; then
  nested=(env CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
stage "tests (ctest --preset test)"
"${nested[@]}" ctest --preset test
# The cross-platform check's table, which CTest shows only when it fails.
table="$root/build/cpp/tests/cross/cross_platform.txt"
if [ -f "$table" ]; then
  echo "== velqo's own maths across platforms (tests/cross/check_cross_platform.py)"
  cat "$table"
fi

# The Python tests once more on the newest CPython the machine has, with the
# newest releases of the dependencies, unpinned, then the tests that need
# PyTorch in CPython 3.11's environment: each environment's extension takes the
# core from ccache (scripts/install.sh --venv), and their tests keep one core
# busy beside the documentation site and the ASan build.
echo "== the newest Python and dependencies, and PyTorch's (in the background)"
await newest_setup
other_pythons() {
  "$root/scripts/test_newest.sh"
  "$root/scripts/test_torch.sh"
}
background other_pythons other_pythons

# The documentation site, with warnings as errors: its gallery examples and doctests
# run against the package just installed.
stage "documentation (scripts/docs.sh)"
"$root/scripts/docs.sh" --no-setup

stage "AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
stage "the newest Python's and PyTorch's tests (scripts/test_newest.sh, test_torch.sh)"
await other_pythons
stage "tests under AddressSanitizer"
ctest --preset asan

# ThreadSanitizer: the simulation layer's C++ tests (those that run threads:
# the worker pool, threaded batch steps, simulations with threads) and the
# Python tests that use threads (tests/CMakeLists.txt says how).
stage "ThreadSanitizer (build/tsan)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
stage "all passed"
