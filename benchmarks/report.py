"""Prints the medians of a native benchmark run (Google Benchmark JSON), the
throughput table of many cars at once (native rows beside bench_throughput.py's
rows), and the targets table over the native, Python and throughput results.

    python benchmarks/report.py NATIVE_JSON [PYTHON_JSON [THROUGHPUT_JSON]]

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
        # The row's own unit: a step, an agent's step, a maths call, a state
        # folded, a car followed.
        per_step = next(
            (
                b[key]
                for key in ("per_step", "per_agent_step", "per_call", "per_state", "per_car")
                if key in b
            ),
            None,
        )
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
    key = [{"step": 0, "advance": 1, "throughput": 2, "conformance": 3, "maths": 4}.get(family, 5)]
    for part in rest:
        label, _, number = part.partition(":")
        key.append((label, int(number)) if number.isdigit() else (part, 0))
    return key


def print_native(rows, context, out):
    print(
        f"native: {context.get('num_cpus', '?')} cpus at {context.get('mhz_per_cpu', '?')} MHz, "
        f"load {context.get('load_avg', '?')}; medians (min = fastest repetition)",
        file=out,
    )
    width = max(len(name) for name in rows)
    header = f"{'benchmark':<{width}}  {'time/iter':>11}  {'per step':>11}  {'min/step':>11}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for name, entry in sorted(rows.items(), key=lambda item: _order(item[0])):
        print(
            f"{name:<{width}}  {fmt(entry.get('time')):>11}  {fmt(entry.get('per_step')):>11}  "
            f"{fmt(entry.get('min_per_step')):>11}",
            file=out,
        )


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
            lines.append(
                (f"from Python: {row['name']}", value, row["target_s"], value <= row["target_s"])
            )
    if not lines:
        return
    width = max(len(line[0]) for line in lines)
    header = f"{'target':<{width}}  {'median':>11}  {'target':>11}  verdict"
    print(header, file=out)
    print("-" * len(header), file=out)
    for name, value, target, ok in lines:
        print(
            f"{name:<{width}}  {fmt(value):>11}  {'<= ' + fmt(target):>11}  "
            f"{'pass' if ok else 'MISS'}",
            file=out,
        )


SIZES = [1, 64, 4096, 65536]
THREADS = [1, 2]
# Throughput targets, agent-steps per second or ratios of them.
TARGET_JAX_RATIO = 2.0  # L1 step_many over JAX, N = 4096, 2 threads
TARGET_L2_RATE = 1.5e6  # L2 step_many, N = 4096, 2 threads
TARGET_THREAD_SCALING = 1.8  # 2 threads over 1, N >= 4096
TARGET_SIMULATION_SHARE = 0.70  # Simulation.advance over step_many, N = 4096
SIMULATION = "Simulation.advance (C++)"
SIMULATION_LEAN = "Simulation.advance, diagnostics off (C++)"


def throughput_rates(native, throughput_rows):
    """(implementation, tier, maths, threads, n) -> agent-steps per second."""
    rates = {}
    names = {
        "step_many": "step_many (C++)",
        "simulation": SIMULATION,
        "simulation_lean": SIMULATION_LEAN,
    }
    for name, entry in native.items():
        parts = name.split("/")
        if parts[0] != "throughput" or not entry.get("per_step"):
            continue
        family, tier, maths = parts[1], parts[2], parts[4]
        n = int(parts[5].split(":")[1])
        threads = int(parts[6].split(":")[1])
        rates[(names[family], tier, maths, threads, n)] = 1.0 / entry["per_step"]
    for row in throughput_rows:
        impl = "step_many (Python)" if row["impl"] == "velqo step_many" else row["impl"]
        rates[(impl, row["tier"], row["maths"], row["threads"], row["n"])] = row["rate"]
    return rates


def print_throughput(rates, checks, out):
    """Rows of implementation, tier and threads; a column per N."""
    if not rates:
        return
    order = [
        "step_many (C++)",
        SIMULATION,
        SIMULATION_LEAN,
        "step_many (Python)",
        "numpy",
        "jax jit+vmap",
    ]
    keys = sorted(
        {key[:4] for key in rates},
        key=lambda k: (order.index(k[0]) if k[0] in order else len(order),) + k[1:],
    )
    print("throughput: agent-steps per second (M = million), RK4, dt = 1 ms; medians", file=out)
    header = f"{'implementation':<41} {'tier':<15} {'maths':<9} {'threads':>7}  " + "  ".join(
        f"{'N=' + str(n):>10}" for n in SIZES
    )
    print(header, file=out)
    print("-" * len(header), file=out)
    for impl, tier, maths, threads in keys:
        cells = [
            f"{rates[(impl, tier, maths, threads, n)] / 1e6:>8.3f} M"
            if (impl, tier, maths, threads, n) in rates
            else f"{'':>10}"
            for n in SIZES
        ]
        print(f"{impl:<41} {tier:<15} {maths:<9} {threads:>7}  " + "  ".join(cells), file=out)
    for check in checks:
        print(
            f"checked against velqo before timing: {check['impl']} {check.get('version', '')}"
            f" largest relative difference {check.get('difference', float('nan')):.3g}",
            file=out,
        )


def throughput_targets(rates):
    """(name, measured, target, met) of every throughput target the rates cover."""
    lines = []
    l1, l2, portable = "L1_Bicycle", "L2_DoubleTrack", "portable"
    python_l1 = rates.get(("step_many (Python)", l1, portable, 2, 4096))
    jax = rates.get(("jax jit+vmap", l1, "-", 2, 4096))
    if python_l1 and jax:
        ratio = python_l1 / jax
        lines.append(
            (
                "L1 portable step_many over JAX, N=4096, 2 threads",
                f"{ratio:.2f}x",
                f">= {TARGET_JAX_RATIO:.1f}x",
                ratio >= TARGET_JAX_RATIO,
            )
        )
    l2_rate = rates.get(("step_many (C++)", l2, portable, 2, 4096))
    if l2_rate:
        lines.append(
            (
                "L2 portable step_many, N=4096, 2 threads",
                f"{l2_rate / 1e6:.2f} M/s",
                f">= {TARGET_L2_RATE / 1e6:.1f} M/s",
                l2_rate >= TARGET_L2_RATE,
            )
        )
    for impl in ("step_many (C++)", SIMULATION, SIMULATION_LEAN):
        for tier in (l1, l2):
            for maths in ("portable", "c_library"):
                for n in (4096, 65536):
                    one = rates.get((impl, tier, maths, 1, n))
                    two = rates.get((impl, tier, maths, 2, n))
                    if one and two:
                        lines.append(
                            (
                                f"{impl} {tier} {maths} N={n}: 2 threads over 1",
                                f"{two / one:.2f}x",
                                f">= {TARGET_THREAD_SCALING:.1f}x",
                                two / one >= TARGET_THREAD_SCALING,
                            )
                        )
    for impl in (SIMULATION, SIMULATION_LEAN):
        for tier in (l1, l2):
            for maths in ("portable", "c_library"):
                for threads in THREADS:
                    sim = rates.get((impl, tier, maths, threads, 4096))
                    batch = rates.get(("step_many (C++)", tier, maths, threads, 4096))
                    if sim and batch:
                        lines.append(
                            (
                                f"{impl} {tier} {maths} over step_many, N=4096, "
                                f"{threads} thread(s)",
                                f"{sim / batch:.0%}",
                                f">= {TARGET_SIMULATION_SHARE:.0%}",
                                sim / batch >= TARGET_SIMULATION_SHARE,
                            )
                        )
    return lines


def print_throughput_targets(lines, out):
    if not lines:
        return
    width = max(len(line[0]) for line in lines)
    header = f"{'throughput target':<{width}}  {'measured':>10}  {'target':>12}  verdict"
    print(header, file=out)
    print("-" * len(header), file=out)
    for name, value, target, ok in lines:
        print(f"{name:<{width}}  {value:>10}  {target:>12}  {'pass' if ok else 'MISS'}", file=out)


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
    throughput_rows, checks = [], []
    if len(argv) > 3:
        with open(argv[3], encoding="utf-8") as handle:
            throughput = json.load(handle)
        throughput_rows, checks = throughput["rows"], throughput["checks"]
        smoke = smoke or throughput.get("smoke", False)
    print_native(native, context, sys.stdout)
    print()
    print_maths(native, sys.stdout)
    print()
    rates = throughput_rates(native, throughput_rows)
    print_throughput(rates, checks, sys.stdout)
    print()
    if smoke:
        print("smoke run: the programs work; timings are meaningless, targets not judged")
    else:
        print_targets(native, python_rows, sys.stdout)
        print()
        print_throughput_targets(throughput_targets(rates), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
