#!/usr/bin/env bash
# Sets up what is missing, then runs every check and test: the formatting and
# lint of the sources, the C++ tests and the Python tests through CTest, the
# Python tests again on the newest CPython with the newest dependencies, the
# documentation site's build (its examples and doctests included), the
# C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the tests that run threads once more under ThreadSanitizer, the Python
# ones against an instrumented extension. Each build tree is a preset of
# CMakePresets.json (test, asan, tsan). Fails if anything fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
"$root/scripts/setup.sh"
export PATH="$venv/bin:$PATH"
cd "$root"

# Formatting and lint first, with the versions setup pins: a source that drifts
# from them fails the command before anything builds.
echo "== formatting and lint (ruff, clang-format)"
ruff format --check .
ruff check .
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# The package is built in the test tree (build/cpp), which the C++ tests then
# complete: the core and the extension compile once.
"$root/scripts/install.sh"
cmake --build --preset test
# The tests that build velqo in projects of their own (the cross-platform
# check, velqo inside a parent project) compile through ccache too, so that a
# rerun takes their unchanged objects from it.
nested=()
if command -v ccache >/dev/null 2>&1; then
  nested=(env CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
"${nested[@]}" ctest --preset test
# The cross-platform check's table, which CTest shows only when it fails.
table="$root/build/cpp/tests/cross/cross_platform.txt"
if [ -f "$table" ]; then
  echo "== velqo's own maths across platforms (tests/cross/check_cross_platform.py)"
  cat "$table"
fi

# The Python tests once more on the newest CPython the machine has, with the
# newest releases of the dependencies, unpinned.
echo "== the newest Python and dependencies (scripts/test_newest.sh)"
"$root/scripts/test_newest.sh"
"$root/scripts/test_torch.sh"

# The documentation site, with warnings as errors: its gallery examples and doctests
# run against the package just installed.
echo "== documentation (scripts/docs.sh)"
"$root/scripts/docs.sh" --no-setup

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

# ThreadSanitizer: the simulation layer's C++ tests (those that run threads:
# the worker pool, threaded batch steps, simulations with threads) and the
# Python tests that use threads (tests/CMakeLists.txt says how).
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
