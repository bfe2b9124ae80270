#!/usr/bin/env bash
# Builds and runs the benchmarks and prints their tables: the native program
# (model step, lockstep advance, conformance run, throughput of many cars at
# once; medians of 7 repetitions), then the thread-scaling table (batch
# calls on 1 to every thread beside a compute-bound reference loop), then the
# Python timings, then the throughput of step_many from Python beside numpy
# and JAX implementations of L1 (JAX in its own environment,
# build/bench-jax-venv), the range finder's scans beside a numpy caster and
# an EDT march (numba in build/bench-scan-venv), RaceEnv beside CarVectorEnv,
# the contact stage beside step_many and pymunk (installed into .venv from
# benchmarks/requirements-contact.txt), then every figure that has a target.
#
#   benchmarks/run_all.sh            full run, a few minutes
#   benchmarks/run_all.sh --smoke    every benchmark once, minimal time, no JAX: checks
#                                    that the programs work (for CI); timings mean nothing
#   benchmarks/run_all.sh --no-jax   the full run without the JAX comparison
#   benchmarks/run_all.sh --compare  also the comparison with the CommonRoad vehicle
#                                    models (downloads them into build/bench-venv)
#   .venv/bin/python benchmarks/compare.py   the comparison on its own
#
# Extra arguments after -- go to the native program, e.g.
#   benchmarks/run_all.sh -- --benchmark_filter='step/'
# Nothing here fails on a slow result: a missed target is printed as MISS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
build="$root/build/bench"

smoke=0
compare=0
throughput_args=()
native_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --compare) compare=1 ;;
    --no-jax) throughput_args+=(--no-jax) ;;
    --) shift; native_extra=("$@"); break ;;
    *) echo "run_all: unknown argument $1 (use --smoke, --compare, --no-jax, -- native args)" >&2
       exit 2 ;;
  esac
  shift
done

# The virtual environment, its tools and the installed package (incremental).
"$root/scripts/setup.sh"
"$root/scripts/install.sh"

export PATH="$venv/bin:$PATH"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQO_BUILD_BENCHMARKS=ON -DVELQO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel 2 --target velqo_bench_native velqo_bench_scaling

if [ "$smoke" -eq 1 ]; then
  native_args=(--benchmark_min_time=0.000001)
  scaling_args=(--smoke)
  python_args=(--smoke)
else
  # Repetitions in random order, so a slow spell of the shared machine is
  # spread over all benchmarks instead of spoiling one.
  native_args=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
               --benchmark_report_aggregates_only=true --benchmark_min_time=0.2)
  scaling_args=()
  python_args=()
fi

echo "== native benchmarks (build/bench, RelWithDebInfo)"
"$build/benchmarks/velqo_bench_native" "${native_args[@]}" "${native_extra[@]}" \
  --benchmark_out="$build/native.json" --benchmark_out_format=json

echo
echo "== thread scaling: batch calls beside a compute-bound reference loop"
"$build/benchmarks/velqo_bench_scaling" "${scaling_args[@]}"

echo
echo "== Python benchmarks (.venv, installed package)"
"$venv/bin/python" "$root/benchmarks/bench_python.py" "${python_args[@]}" \
  --json "$build/python.json"

echo
echo "== throughput from Python: step_many, numpy, JAX"
"$venv/bin/python" "$root/benchmarks/bench_throughput.py" "${python_args[@]}" \
  "${throughput_args[@]}" --json "$build/throughput.json"

echo
echo "== range finder: velqo's scans beside a numpy caster and an EDT march (numba)"
"$venv/bin/python" "$root/benchmarks/bench_scan.py" "${python_args[@]}" --json "$build/scan.json"

echo
echo "== racing: RaceEnv beside CarVectorEnv"
"$venv/bin/python" "$root/benchmarks/bench_race.py" "${python_args[@]}"

echo
echo "== the contact stage beside step_many and pymunk, and a pile-up"
if [ "$smoke" -eq 0 ]; then
  # pymunk is the benchmark's alone (benchmarks/requirements-contact.txt).
  "$venv/bin/python" -m pip install --quiet -r "$root/benchmarks/requirements-contact.txt"
fi
"$venv/bin/python" "$root/benchmarks/bench_contact.py" "${python_args[@]}"

echo
echo "== summary"
"$venv/bin/python" "$root/benchmarks/report.py" "$build/native.json" "$build/python.json" \
  "$build/throughput.json"

if [ "$compare" -eq 1 ]; then
  echo
  echo "== comparison with the CommonRoad vehicle models"
  "$venv/bin/python" "$root/benchmarks/compare.py" "${python_args[@]}" --json "$build/compare.json"
fi
