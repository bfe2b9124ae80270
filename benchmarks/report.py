"""Prints the medians of a native benchmark run (Google Benchmark JSON) and
the targets table over the native and the Python results.

    python benchmarks/report.py NATIVE_JSON [PYTHON_JSON]

Informational only: a missed target is printed as MISS, never an exit code.
"""

import json
import sys

# Native targets [s] per step.
NATIVE_TARGETS = {
    "step/L1_Bicycle/rk4/c_library/no_diag": 0.30e-6,
    "step/L2_DoubleTrack/rk4/c_library/no_diag": 3e-6,
    "step/L1_Bicycle/rk4/portable/no_diag": 0.25e-6,
    "step/L2_DoubleTrack/rk4/portable/no_diag": 2.0e-6,
    # 4 M car-steps per second on one core, 4096 cars stepped together.
    "many/L1_Bicycle/rk4/portable/rows/cars:4096": 0.25e-6,
}


def fmt(seconds):
    if seconds is None:
        return ""
    if abs(seconds) >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    if abs(seconds) >= 1e-6:
        return f"{seconds * 1e6:.3f} us"
    return f"{seconds * 1e9:.1f} ns"


_UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def native_medians(path):
    """name -> {"time", "per_step", "min_per_step"} [s] from the median and min
    aggregate rows; a run without repetitions has no aggregates, then the
    plain rows are used."""
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    rows = {}
    plain = {}
    for b in data["benchmarks"]:
        unit = _UNIT[b.get("time_unit", "ns")]
        per_step = b.get("per_step", b.get("per_agent_step", b.get("per_call")))
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            entry = rows.setdefault(name, {})
            if b.get("aggregate_name") == "median":
                entry["time"] = b["real_time"] * unit
                entry["per_step"] = per_step
            elif b.get("aggregate_name") == "min":
                entry["min_per_step"] = per_step
        else:
            plain.setdefault(name, {"time": b["real_time"] * unit, "per_step": per_step})
    return (rows or plain), data.get("context", {})


def _order(name):
    """Registration order: family, tier, integrator, then sizes numerically
    (random interleaving shuffles the rows of the output file)."""
    family, *rest = name.split("/")
    key = [{"step": 0, "advance": 1, "conformance": 2, "maths": 3}.get(family, 4)]
    for part in rest:
        label, _, number = part.partition(":")
        key.append((label, int(number)) if number.isdigit() else (part, 0))
    return key


def print_native(rows, context, out):
    print(f"native: {context.get('num_cpus', '?')} cpus at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load {context.get('load_avg', '?')}; medians (min = fastest repetition)", file=out)
    width = max(len(name) for name in rows)
    header = f"{'benchmark':<{width}}  {'time/iter':>11}  {'per step':>11}  {'min/step':>11}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for name, entry in sorted(rows.items(), key=lambda item: _order(item[0])):
        print(f"{name:<{width}}  {fmt(entry.get('time')):>11}  {fmt(entry.get('per_step')):>11}  "
              f"{fmt(entry.get('min_per_step')):>11}", file=out)


def print_maths(rows, out):
    """One line per maths function: the portable routine beside the C library's
    (per call, medians), and their ratio."""
    functions = []
    for name in rows:
        family, _, rest = name.partition("/")
        function, _, impl = rest.rpartition("/")
        if family == "maths" and impl == "portable":
            functions.append(function)
    if not functions:
        return
    header = f"{'maths (per call)':<16}  {'portable':>10}  {'C library':>10}  {'ratio':>6}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for function in functions:
        portable = rows[f"maths/{function}/portable"].get("per_step")
        c_library = rows.get(f"maths/{function}/c_library", {}).get("per_step")
        ratio = f"{portable / c_library:.2f}" if portable and c_library else ""
        print(f"{function:<16}  {fmt(portable):>10}  {fmt(c_library):>10}  {ratio:>6}", file=out)


def print_targets(native, python_rows, out):
    lines = []
    for name, target in NATIVE_TARGETS.items():
        if name in native:
            value = native[name]["per_step"]
            lines.append((f"native {name} (per step)", value, target, value <= target))
    for row in python_rows:
        if row.get("target_s") is not None:
            value = row["median_s"]
            lines.append((f"from Python: {row['name']}", value, row["target_s"],
                          value <= row["target_s"]))
    if not lines:
        return
    width = max(len(line[0]) for line in lines)
    header = f"{'target':<{width}}  {'median':>11}  {'target':>11}  verdict"
    print(header, file=out)
    print("-" * len(header), file=out)
    for name, value, target, ok in lines:
        print(f"{name:<{width}}  {fmt(value):>11}  {'<= ' + fmt(target):>11}  "
              f"{'pass' if ok else 'MISS'}", file=out)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    native, context = native_medians(argv[1])
    python_rows = []
    smoke = False
    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as handle:
            python = json.load(handle)
        python_rows = python["rows"]
        smoke = python.get("smoke", False)
    print_native(native, context, sys.stdout)
    print()
    print_maths(native, sys.stdout)
    print()
    if smoke:
        print("smoke run: the programs work; timings are meaningless, targets not judged")
    else:
        print_targets(native, python_rows, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
