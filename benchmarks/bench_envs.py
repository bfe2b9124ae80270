"""Env-steps per second of the learning environments, side by side: raw
VehicleModel.step_many on an (N, 28) array of the env's own cars (each raw run
starts from them, after a warm-up in which episodes end), CarVectorEnv (the same step plus
the track bookkeeping, observations, rewards and autoresets; also with copy=False,
returning its own arrays), and the same
environment written in JAX (jit + vmap of one car's L1 step, projection, reward
and reset; 64-bit floats, CPU, one XLA thread). N = 1, 64, 1,024, 4,096 cars on
the oval, L1, RK4, dt = 10 ms in one physics step (substeps=1, as the raw and JAX runs
step; the envs' default is 5 substeps of 2 ms), portable maths, model revision R1 (the formulas
the JAX env implements; the envs' default R2 adds its low-speed blend and
friction circle to the step), random actions inside the
bounds, medians of repeated time.perf_counter measurements with the garbage
collector off; raw and env timed in turns, so that their ratio holds on a
shared machine whose load changes. Also the cost of one CarEnv.step (N = 1) in microseconds.

    .venv/bin/python benchmarks/bench_envs.py [--smoke] [--no-jax]

JAX comes from benchmarks/requirements-jax.txt and is installed only into
build/bench-jax-venv (as for bench_throughput.py); the worker runs there in
--jax-worker mode of this file. --smoke times nothing and skips JAX.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_throughput as throughput

SIZES = [1, 64, 1024, 4096]
DT = 0.01
TIMED_SECONDS = 0.3
ACTION_SETS = 16  # random action arrays cycled through
WARM_STEPS = 500  # env steps before timing: 5 s, in which the first episodes end
XLA_ONE_THREAD = throughput.XLA_ONE_THREAD


def timed_steps(run, smoke):
    start = time.perf_counter()
    run(3)
    per_step = (time.perf_counter() - start) / 3
    return 2 if smoke else max(5, int(TIMED_SECONDS / max(per_step, 1e-9)))


def rate_of(run, n, steps):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        run(steps)
        return n * steps / (time.perf_counter() - start)
    finally:
        gc.enable()


def median_rate(run, n, repeats, smoke):
    steps = timed_steps(run, smoke)
    return statistics.median(rate_of(run, n, steps) for _ in range(repeats))


def paired_median_rates(runs, n, repeats, smoke):
    """The median rate of each of runs, timed in turns (one repeat of each, then the
    next), so that a change of the machine's load falls on all of them alike."""
    steps = [timed_steps(run, smoke) for run in runs]
    rates = [[] for _ in runs]
    for _ in range(repeats):
        for run, count, out in zip(runs, steps, rates):
            out.append(rate_of(run, n, count))
    return [statistics.median(r) for r in rates]


# --- the environment in JAX (runs inside build/bench-jax-venv) ---------------


def jax_worker(request_path, result_path):
    os.environ.setdefault("JAX_PLATFORMS", "cpu")
    import jax
    import jax.numpy as jnp
    import numpy as np

    jax.config.update("jax_enable_x64", True)
    with open(request_path, encoding="utf-8") as handle:
        request = json.load(handle)
    p = request["params"]
    table = {k: jnp.asarray(v) for k, v in request["track"].items()}
    length, spacing = request["length"], request["spacing"]
    count = table["x"].shape[0]
    lookahead = jnp.asarray(request["lookahead"])
    low, high = jnp.asarray(request["obs_low"]), jnp.asarray(request["obs_high"])
    window = jnp.arange(-request["window"], request["window"] + 1)
    start_speed, max_steps, penalty = 1.0, request["max_steps"], 10.0

    def project(x, y, predicted):
        k = (predicted + window) % count
        ex, ey = x - table["x"][k], y - table["y"][k]
        sx, sy = table["seg_dx"][k], table["seg_dy"][k]
        t = jnp.clip((ex * sx + ey * sy) / table["seg_len2"][k], 0.0, 1.0)
        rx, ry = ex - t * sx, ey - t * sy
        d2 = rx * rx + ry * ry
        best = jnp.argmin(d2)
        seg = k[best]
        cross = sx[best] * ey[best] - sy[best] * ex[best]
        lateral = jnp.sign(cross) * jnp.sqrt(d2[best])
        s = table["s_start"][seg] + t[best] * jnp.sqrt(table["seg_len2"][seg])
        return jnp.where(s >= length, s - length, s), lateral, seg

    def observe(y, s, lateral, seg):
        vx, vy, r, _, _, yaw = y
        error = jnp.mod(yaw - table["heading"][seg] + jnp.pi, 2 * jnp.pi) - jnp.pi
        ahead = jnp.floor((s + lookahead) / spacing).astype(jnp.int32) % count
        obs = jnp.concatenate(
            [jnp.stack([vx, vy, r, 0.0 * vx, lateral, error]), table["curvature"][ahead]]
        )
        return jnp.clip(obs, low, high)

    def start(key):
        k1, k2 = jax.random.split(key)
        sample = jax.random.randint(k1, (), 0, count)
        offset = jax.random.uniform(k2, (), minval=-0.2, maxval=0.2)
        x = table["x"][sample] - offset * table["ty"][sample]
        y = table["y"][sample] + offset * table["tx"][sample]
        state = (start_speed, 0.0, 0.0, x, y, table["heading"][sample])
        state = tuple(jnp.asarray(v, dtype=jnp.float64) for v in state)
        s, _, seg = project(state[3], state[4], sample)
        return state, s, seg, 0

    def one(car, action, key):
        y, s_prev, seg_prev, progress_prev, steps = car
        y = throughput.l1_step(jnp, p, y, action[0], action[1], DT)
        predicted = seg_prev + jnp.rint(progress_prev / spacing).astype(jnp.int32)
        s, lateral, seg = project(y[3], y[4], predicted)
        progress = jnp.mod(s - s_prev + 0.5 * length, length) - 0.5 * length
        off = jnp.abs(lateral) > table["width"][seg] * 0.5
        steps = steps + 1
        truncated = (steps >= max_steps) & ~off
        reward = progress - off * penalty
        obs = observe(y, s, lateral, seg)
        # Same-step autoreset.
        y0, s0, seg0, _ = start(key)
        done = off | truncated
        y = tuple(jnp.where(done, a, b) for a, b in zip(y0, y))
        s = jnp.where(done, s0, s)
        seg = jnp.where(done, seg0, seg)
        progress = jnp.where(done, start_speed * DT, progress)
        steps = jnp.where(done, 0, steps)
        return (y, s, seg, progress, steps), obs, reward, off, truncated

    step = jax.jit(jax.vmap(one))
    results = {}
    for n in request["sizes"]:
        keys = jax.random.split(jax.random.PRNGKey(0), n)
        cars = jax.vmap(start)(keys)
        cars = (cars[0], cars[1], cars[2], jnp.full((n,), start_speed * DT), cars[3])
        actions = [
            jnp.asarray(a)
            for a in np.random.default_rng(0).uniform(
                request["action_low"], request["action_high"], size=(ACTION_SETS, n, 2)
            )
        ]
        state = {"cars": cars, "key": jax.random.PRNGKey(1)}

        def run(steps, state=state, actions=actions, n=n):
            cars, key = state["cars"], state["key"]
            for i in range(steps):
                key, sub = jax.random.split(key)
                cars, obs, *_ = step(cars, actions[i % ACTION_SETS], jax.random.split(sub, n))
            jax.block_until_ready(obs)
            state["cars"], state["key"] = cars, key

        run(1)
        results[str(n)] = median_rate(run, n, request["repeats"], False)
    with open(result_path, "w", encoding="utf-8") as handle:
        json.dump({"jax": jax.__version__, "results": results}, handle)
    return 0


# --- driver -------------------------------------------------------------------


def velqo_rates(repeats, smoke):
    import numpy as np
    import velqo
    import velqo.envs

    rows = {}
    for n in SIZES:
        env = velqo.envs.CarVectorEnv(n, dt=DT, substeps=1, revision=velqo.Revision.R1)
        env.reset(seed=0)
        low, high = env.single_action_space.low, env.single_action_space.high
        actions = np.random.default_rng(0).uniform(low, high, size=(ACTION_SETS, n, 2))

        def run_env(steps, env=env, actions=actions):
            for i in range(steps):
                env.step(actions[i % ACTION_SETS])

        # The same cars returning the env's own arrays (copy=False): no new
        # arrays per step, the way a training loop that reads them at once runs.
        shared = velqo.envs.CarVectorEnv(
            n, dt=DT, substeps=1, revision=velqo.Revision.R1, copy=False
        )
        shared.reset(seed=0)

        def run_shared(steps, env=shared, actions=actions):
            for i in range(steps):
                env.step(actions[i % ACTION_SETS])

        # Timed on the mix of cars the env steps once its episodes have started
        # ending: each raw run starts from the env's cars as they are, not from
        # cars the array step alone has driven for minutes, never reset, into
        # other branches of the physics (those cost up to 15 % less).
        run_env(0 if smoke else WARM_STEPS)
        run_shared(0 if smoke else WARM_STEPS)
        states = env.states.copy()
        model = env.model

        def run_raw(steps, states=states, model=model, actions=actions, env=env):
            np.copyto(states, env.states)
            for i in range(steps):
                model.step_many(states, actions[i % ACTION_SETS], DT)

        raw, env_rate, shared_rate = paired_median_rates(
            [run_raw, run_env, run_shared], n, repeats, smoke
        )
        rows[n] = {"raw": raw, "env": env_rate, "shared": shared_rate}
    single = velqo.envs.CarEnv(dt=DT, substeps=1, revision=velqo.Revision.R1)
    single.reset(seed=0)
    low, high = single.action_space.low, single.action_space.high
    one_actions = np.random.default_rng(1).uniform(low, high, size=(ACTION_SETS, 2))

    def run_single(steps):
        for i in range(steps):
            _, _, terminated, truncated, _ = single.step(one_actions[i % ACTION_SETS])
            if terminated or truncated:
                single.reset()

    single_rate = median_rate(run_single, 1, repeats, smoke)
    return rows, 1e6 / single_rate


def jax_rates(repeats):
    import numpy as np
    import velqo
    import velqo.envs

    throughput.ensure_jax_venv()
    env = velqo.envs.CarVectorEnv(1, dt=DT, substeps=1)
    batch = env._batch  # the table and bounds the JAX env reuses
    track = env.track
    params = {name: getattr(velqo.VehicleParams(), name) for name in throughput.L1_PARAMS}
    request = {
        "params": params,
        "track": {
            "x": track.x.tolist(),
            "y": track.y.tolist(),
            "tx": track.tangent_x.tolist(),
            "ty": track.tangent_y.tolist(),
            "heading": track.heading.tolist(),
            "curvature": track.curvature.tolist(),
            "width": track.width.tolist(),
            "seg_dx": track.seg_dx.tolist(),
            "seg_dy": track.seg_dy.tolist(),
            "seg_len2": track.seg_len2.tolist(),
            "s_start": track.s_start.tolist(),
        },
        "length": track.length,
        "spacing": track.spacing,
        "lookahead": batch.lookahead.tolist(),
        "obs_low": batch.observation_low.tolist(),
        "obs_high": batch.observation_high.tolist(),
        "window": 2,
        "max_steps": batch.max_episode_steps,
        "action_low": batch.action_low.tolist(),
        "action_high": batch.action_high.tolist(),
        "sizes": SIZES,
        "repeats": repeats,
    }
    del np
    with tempfile.TemporaryDirectory() as scratch:
        request_path = os.path.join(scratch, "request.json")
        result_path = os.path.join(scratch, "result.json")
        with open(request_path, "w", encoding="utf-8") as handle:
            json.dump(request, handle)
        environment = dict(os.environ, JAX_PLATFORMS="cpu", XLA_FLAGS=XLA_ONE_THREAD)
        environment["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(
            [
                throughput.jax_python(),
                os.path.abspath(__file__),
                "--jax-worker",
                request_path,
                result_path,
            ],
            check=True,
            env=environment,
        )
        with open(result_path, encoding="utf-8") as handle:
            result = json.load(handle)
    return {int(n): rate for n, rate in result["results"].items()}, result["jax"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--no-jax", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--jax-worker", nargs=2, metavar=("REQUEST", "RESULT"))
    args = parser.parse_args(argv)
    if args.jax_worker:
        return jax_worker(*args.jax_worker)
    repeats = 1 if args.smoke else args.repeats
    rows, single_us = velqo_rates(repeats, args.smoke)
    jax, jax_version = ({}, None)
    if not (args.smoke or args.no_jax):
        jax, jax_version = jax_rates(repeats)
    print("env-steps/s (median), L1 RK4, dt = 10 ms, oval, portable maths, 1 thread")
    header = "| N | step_many (raw) | CarVectorEnv | env / raw | copy=False | its / raw |"
    header += " JAX env | CarVectorEnv / JAX |"
    print(header)
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in SIZES:
        raw, env, shared = rows[n]["raw"], rows[n]["env"], rows[n]["shared"]
        j = jax.get(n)
        jax_text = f"{j:,.0f}" if j else "-"
        ratio = f"{env / j:.1f}x" if j else "-"
        print(
            f"| {n:,} | {raw:,.0f} | {env:,.0f} | {env / raw:.0%} | {shared:,.0f} |"
            f" {shared / raw:.0%} | {jax_text} | {ratio} |"
        )
    print(f"CarEnv.step at N = 1: {single_us:.1f} us per step (median)")
    if jax_version:
        print(f"JAX {jax_version}, jit + vmap, float64, CPU, XLA on one thread")
    return 0


if __name__ == "__main__":
    sys.exit(main())
