#!/usr/bin/env bash
# Sets up what is missing, then runs every test: the C++ tests and the Python
# tests through CTest, the C++ tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests that run threads once more under
# ThreadSanitizer, the Python ones against an instrumented extension. Fails if
# anything fails.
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

# ThreadSanitizer: the simulation layer's C++ tests (those that run threads:
# the worker pool, threaded batch steps, simulations with threads), then the
# Python tests that use threads, against the extension of this tree. The
# interpreter itself is not instrumented, so the sanitizer's runtime is
# preloaded; it sees every access of velqo's code and every lock the
# interpreter takes.
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DVELQO_SANITIZE_THREAD=ON -DVELQO_BUILD_BENCHMARKS=OFF -DVELQO_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$root/build/tsan" --parallel 2 --target velqo_sim_tests _velqo
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$root/build/tsan/tests/cpp/sim/velqo_sim_tests" --gtest_brief=1
# The Ctrl-C test stays with the plain Python tests: ThreadSanitizer holds an
# asynchronous signal until the receiving thread next enters the C library,
# so whether it reaches a running native loop is up to timing there.
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
  PYTHONPATH="$root/build/tsan/src/bindings/velqo:$root/python" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$root/tests/python/test_threads.py" "$root/tests/python/test_state_arrays.py" \
  -k "not test_a_native_loop_lets_other_threads_run"
