#!/usr/bin/env bash
# Builds the maths probe (tests/maths/maths_probe.cpp) several ways and shows
# that the portable routines give the same bits in every build: gcc -O2 as the
# reference, gcc -O0, clang -O2, and gcc and clang allowed to use hardware FMA
# (-march=haswell) with contraction off, as the project compiles.
#
#   scripts/maths_probe_builds.sh [--samples N] [--functions f ...]
#
# Arguments go to maths_accuracy.py --compare-probe. Exits 1 if any build
# differs from the reference. Needs g++ and clang++ (scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/maths-probes"
mkdir -p "$out"
source_file="$root/tests/maths/maths_probe.cpp"
include="$root/src/core/velqo_core/include"
common=(-std=c++17 -ffp-contract=off -Wall -Wextra -Werror -I"$include")

build() {
  local name=$1 compiler=$2
  shift 2
  "$compiler" "${common[@]}" "$@" "$source_file" -o "$out/$name"
}
build reference g++ -O2
build gcc-O0 g++ -O0
build clang-O2 clang++ -O2
build gcc-fma g++ -O2 -march=haswell
build clang-fma clang++ -O2 -march=haswell

python="$root/.venv/bin/python"
[ -x "$python" ] || python=python3
status=0
for name in gcc-O0 clang-O2 gcc-fma clang-fma; do
  echo "== $name against gcc -O2"
  "$python" "$root/scripts/maths_accuracy.py" --probe "$out/reference" \
    --compare-probe "$out/$name" "$@" || status=1
done
exit $status
