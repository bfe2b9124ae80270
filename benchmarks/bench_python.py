"""Timings of velqo as Python sees it: the conformance run, a 64-agent fleet
with native and with Python policies, and single model steps from a Python
loop. Medians of repeated time.perf_counter measurements, taken in rounds (each
variant once per round) so that a slow spell of a shared machine hits every
variant alike; the garbage collector is off inside each timed region, as
timeit does.

    .venv/bin/python benchmarks/bench_python.py [--smoke] [--json PATH]

What "native" means from Python. A policy runs natively only if no Python
object is involved in the call:

  * an agent whose AgentSpec.policy is None gets a zero input, decided inside
    the native advance without touching the interpreter;
  * the step-steer policy that make_conformance_run installs on its agent is a
    native callable stored as such (one per simulation, agent 0).

Anything assigned to AgentSpec.policy from Python is stored inside a wrapper
that calls the Python object, also the callable velqo.step_steer() returns:
that one is a native manoeuvre, but it is reached through the wrapper (state
and stream copied into new Python objects, the result converted back). The
fleet is therefore timed with zero-input agents as the native baseline, with
Python lambdas returning a zero input (same physics as the baseline, so the
difference is exactly the cost of the Python call path), with the lambda
returning DriveInput(0.1, 1.0), and with velqo.step_steer() assigned from
Python.

Nothing here asserts a speed: the script prints the measurements and, for
the figures that have a target, the target and whether it was met. --smoke
runs each measurement once with short runs, to show that the script works.
"""

import argparse
import gc
import json
import statistics
import sys
import time

import velqo

TIERS = [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]
INTEGRATORS = [velqo.Integrator.RK4, velqo.Integrator.SemiImplicitEuler]
FLEET_SIZE = 64

# Targets [s]: the conformance run from Python, and the extra cost of one
# Python policy call per agent-step over a native one.
TARGET_CONFORMANCE = 3e-3
TARGET_POLICY_OVERHEAD = 1.5e-6


def timed_rounds(fns, repeats):
    """Samples [s] per key of fns, timed in rounds (one call of each per round),
    so that a slow spell of the machine hits every variant alike."""
    samples = {key: [] for key in fns}
    for _ in range(repeats):
        for key, fn in fns.items():
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                fn()
                samples[key].append(time.perf_counter() - start)
            finally:
                gc.enable()
    return samples


def tier_name(tier):
    return tier.name


def integrator_name(integrator):
    return {"RK4": "rk4", "SemiImplicitEuler": "semi_implicit_euler"}[integrator.name]


def conformance_rows(repeats):
    steps = {}
    fns = {}

    def default_run():
        simulation = velqo.make_conformance_run()
        simulation.run_for(5.0)

    fns["default"] = default_run
    steps["default"] = 5000
    names = {"default": "conformance default (L1_Bicycle/rk4): make + run_for(5.0)"}
    for tier in TIERS:
        for integrator in INTEGRATORS:
            spec = velqo.ConformanceSpec()
            spec.tier = tier
            spec.integrator = integrator

            def run(spec=spec):
                simulation = velqo.make_conformance_run(spec)
                simulation.run_for(spec.duration)

            probe = velqo.make_conformance_run(spec)
            probe.run_for(spec.duration)
            key = f"{tier_name(tier)}/{integrator_name(integrator)}"
            fns[key] = run
            steps[key] = probe.step_count
            names[key] = f"conformance {key}"
    samples = timed_rounds(fns, repeats)
    rows = []
    for key in fns:
        median = statistics.median(samples[key])
        row = {
            "name": names[key],
            "median_s": median,
            "samples_s": samples[key],
            "per_step_s": median / steps[key],
        }
        if key == "default":
            row["target_s"] = TARGET_CONFORMANCE
        rows.append(row)
    return rows


def fleet_tier(index):
    return TIERS[index % len(TIERS)]


def agent_spec(index, policy):
    spec = velqo.AgentSpec()
    spec.name = f"agent{index}"
    spec.tier = fleet_tier(index)
    state = velqo.VehicleState()
    state.vel_body.x = 5.0
    state.pos.y = 2.0 * index
    spec.initial_state = state
    spec.policy = policy
    return spec


def fleet(policy_for):
    """64 agents, tiers L0, L1, L2 in turn, RK4 at 1 kHz, hash every step."""
    simulation = velqo.Simulation(velqo.SimulationConfig())
    for i in range(FLEET_SIZE):
        simulation.add_agent(agent_spec(i, policy_for(i)))
    return simulation


def fleet_with_native_step_steer():
    """Agent 0 under the native step-steer policy of the conformance run
    (stored without a Python wrapper), the other 63 with zero inputs."""
    spec = velqo.ConformanceSpec()
    spec.tier = fleet_tier(0)
    simulation = velqo.make_conformance_run(spec)
    for i in range(1, FLEET_SIZE):
        simulation.add_agent(agent_spec(i, None))
    return simulation


def fleet_rows(repeats, steps):
    step_steer = velqo.step_steer()
    variants = {
        "none": ("native: policy None (zero input)", lambda: fleet(lambda i: None)),
        "conformance": ("native: 1 conformance step-steer + 63 None", fleet_with_native_step_steer),
        "py_zero": (
            "python: lambda -> DriveInput(0.0, 0.0)",
            lambda: fleet(lambda i: (lambda s, t, r: velqo.DriveInput(0.0, 0.0))),
        ),
        "py_drive": (
            "python: lambda -> DriveInput(0.1, 1.0)",
            lambda: fleet(lambda i: (lambda s, t, r: velqo.DriveInput(0.1, 1.0))),
        ),
        "py_step_steer": (
            "python: velqo.step_steer() assigned from Python",
            lambda: fleet(lambda i: step_steer),
        ),
    }
    simulations = {key: build() for key, (_, build) in variants.items()}

    def runner(simulation):
        def run():
            simulation.reset()
            simulation.run(steps)

        return run

    fns = {key: runner(simulation) for key, simulation in simulations.items()}

    # The native baseline with the physics of the DriveInput(0.1, 1.0) lambda:
    # replay its recorded inputs (no policy is called). The binding converts
    # the Python list into a native log first; that conversion is timed on a
    # simulation without agents (which returns before stepping) and taken off.
    recorder = simulations["py_drive"]
    recorder.set_input_logging(True)
    recorder.reset()
    recorder.run(steps)
    log = recorder.input_log()
    recorder.set_input_logging(False)
    empty = velqo.Simulation()
    fns["replay"] = lambda: recorder.replay(log)
    fns["conversion"] = lambda: empty.replay(log)
    samples = timed_rounds(fns, repeats)
    samples["replay"] = [r - c for r, c in zip(samples["replay"], samples["conversion"])]
    agent_steps = steps * FLEET_SIZE

    rows = []
    for key in ("none", "conformance", "py_zero", "py_drive", "replay", "py_step_steer"):
        name = (
            variants[key][0]
            if key in variants
            else "native: replay of the (0.1, 1.0) inputs, log conversion taken off"
        )
        median = statistics.median(samples[key])
        rows.append(
            {
                "name": f"fleet 64 mixed-tier, {steps} steps, {name}",
                "median_s": median,
                "samples_s": samples[key],
                "per_step_s": median / agent_steps,
            }
        )

    def difference(name, key, base, target=None):
        # Median of the differences within each round: both sides of a pair
        # ran back to back.
        value = statistics.median(a - b for a, b in zip(samples[key], samples[base]))
        row = {"name": name, "median_s": value / agent_steps, "per_step_s": value / agent_steps}
        if target is not None:
            row["target_s"] = target
        return row

    return rows + [
        difference(
            "python policy overhead per agent-step: zero lambda - None (same physics)",
            "py_zero",
            "none",
            TARGET_POLICY_OVERHEAD,
        ),
        difference(
            "python policy overhead per agent-step: (0.1, 1.0) lambda - replay of it",
            "py_drive",
            "replay",
            TARGET_POLICY_OVERHEAD,
        ),
        difference("(0.1, 1.0) lambda - None (includes the different physics)", "py_drive", "none"),
        difference(
            "step_steer() assigned from Python - None (includes physics)", "py_step_steer", "none"
        ),
    ]


def python_loop_rows(repeats, steps):
    """model.step(state, input, 0.001[, diagnostics]) in a Python loop."""
    command = velqo.DriveInput(0.1, 0.5)
    fns = {}
    for tier in TIERS:
        model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4)
        for with_diagnostics in (False, True):
            diagnostics = velqo.StepDiagnostics() if with_diagnostics else None

            def run(model=model, diagnostics=diagnostics):
                state = velqo.VehicleState()
                state.vel_body.x = 5.0
                step = model.step
                if diagnostics is None:
                    for _ in range(steps):
                        step(state, command, 0.001)
                else:
                    for _ in range(steps):
                        step(state, command, 0.001, diagnostics)

            label = "diag" if with_diagnostics else "no_diag"
            fns[f"python loop model.step {tier_name(tier)}/rk4/{label}, {steps} steps"] = run
    samples = timed_rounds(fns, repeats)
    return [
        {
            "name": name,
            "median_s": statistics.median(samples[name]),
            "samples_s": samples[name],
            "per_step_s": statistics.median(samples[name]) / steps,
        }
        for name in fns
    ]


def format_seconds(value):
    if value is None:
        return ""
    magnitude = abs(value)
    if magnitude >= 1.0:
        return f"{value:.3f} s"
    if magnitude >= 1e-3:
        return f"{value * 1e3:.3f} ms"
    if magnitude >= 1e-6:
        return f"{value * 1e6:.3f} us"
    return f"{value * 1e9:.1f} ns"


def verdict(row, smoke):
    """Conformance rows are judged on the whole run, overheads per agent-step."""
    target = row.get("target_s")
    if target is None or smoke:
        return ""
    return "pass" if row["median_s"] <= target else "MISS"


def fastest_per_step(row):
    """Per-step time of the fastest repetition: the figure least disturbed by
    other work on a shared machine (not given for differences)."""
    samples = row.get("samples_s")
    if not samples or not row.get("median_s"):
        return None
    return min(samples) * row["per_step_s"] / row["median_s"]


def print_table(rows, out, smoke=False):
    width = max(len(row["name"]) for row in rows)
    header = (
        f"{'measurement':<{width}}  {'median':>11}  {'per step':>11}  {'fastest/step':>12}  "
        f"{'target':>9}  verdict"
    )
    print(header, file=out)
    print("-" * len(header), file=out)
    for row in rows:
        print(
            f"{row['name']:<{width}}  {format_seconds(row.get('median_s')):>11}  "
            f"{format_seconds(row.get('per_step_s')):>11}  "
            f"{format_seconds(fastest_per_step(row)):>12}  "
            f"{format_seconds(row.get('target_s')):>9}  {verdict(row, smoke)}",
            file=out,
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="one repetition of short runs: checks the script works, times nothing",
    )
    parser.add_argument("--repeats", type=int, default=None, help="repetitions per measurement")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON here")
    args = parser.parse_args(argv)

    repeats = args.repeats or (1 if args.smoke else 15)
    fleet_steps = 20 if args.smoke else 1000
    loop_steps = 100 if args.smoke else 5000

    rows = conformance_rows(repeats)
    rows += fleet_rows(max(1, repeats // 2) if not args.smoke else 1, fleet_steps)
    rows += python_loop_rows(max(1, repeats // 3) if not args.smoke else 1, loop_steps)

    print(
        f"velqo {velqo.__version__}, Python {sys.version.split()[0]}, "
        f"medians of {repeats} (conformance) repetitions"
        + (" -- SMOKE RUN, timings meaningless" if args.smoke else "")
    )
    print_table(rows, sys.stdout, args.smoke)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"smoke": args.smoke, "rows": rows}, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
