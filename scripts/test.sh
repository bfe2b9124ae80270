#!/usr/bin/env bash
# Sets up what is missing, then runs every test: the C++ tests and the Python
# tests through CTest, and the C++ tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails if anything fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
"$root/scripts/setup.sh"
"$root/scripts/install.sh"

export PATH="$venv/bin:$PATH"
configure() {
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" "${@:2}" >/dev/null
  cmake --build "$1" --parallel 2
}

configure "$root/build/cpp" -DVELQO_PYTHON_TEST_EXECUTABLE="$venv/bin/python"
ctest --test-dir "$root/build/cpp" --output-on-failure
# The cross-platform check's table, which CTest shows only when it fails.
table="$root/build/cpp/tests/cross/cross_platform.txt"
if [ -f "$table" ]; then
  echo "== velqo's own maths across platforms (tests/cross/check_cross_platform.py)"
  cat "$table"
fi

configure "$root/build/asan" -DVELQO_SANITIZE=ON -DVELQO_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -L cpp
