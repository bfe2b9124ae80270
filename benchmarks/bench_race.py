"""Agent-steps per second of RaceEnv next to CarVectorEnv at the same number of cars:
N = 2, 8 and 32 on the oval, L1, RK4, dt = 10 ms, the environments' defaults (revision
R2, portable maths; RaceEnv with contact "end", its staggered grid and no opponents,
and also contact "bounce" with 3 opponents), random actions inside the bounds, one
thread; and RaceEnv's steady race: contact "end", every car driven along its grid lane
(a quarter of the width left or right of the centre line) at 1.5 m/s by a proportional
driver on its own observation (vectorised in numpy, its cost included), so that the
whole field races. RaceEnv counts the steps of the agents still in `agents` (its cars
leave when their episode ends and the race resets once all have); CarVectorEnv's cars
reset by themselves (next_step). Medians of repeated time.perf_counter measurements with
the garbage collector off, the environments timed in turns so that their ratio holds on
a shared machine whose load changes.

    .venv/bin/python benchmarks/bench_race.py [--smoke]
"""

import argparse
import gc
import statistics
import time

import numpy as np
import velqo.envs

SIZES = [2, 8, 32]
TIMED_SECONDS = 0.3
ACTION_SETS = 16  # random action arrays cycled through
WARM_STEPS = 300


def race_runner(env, actions):
    """A run of `steps` RaceEnv steps; returns the agent-steps taken."""
    names = env.possible_agents
    every = [dict(zip(names, a)) for a in actions]

    def run(steps):
        taken = 0
        for k in range(steps):
            if not env.agents:
                env.reset()
            agents = env.agents
            chosen = every[k % ACTION_SETS]
            if len(agents) != len(names):
                chosen = {a: chosen[a] for a in agents}
            env.step(chosen)
            taken += len(agents)
        return taken

    return run


def steady_runner(env):
    """The whole field in its grid lanes: steer from the lateral offset and heading
    error, target speed 1.5 m/s (action="speed")."""
    fields = env.observation_fields
    lateral, heading = fields.index("lateral_offset"), fields.index("heading_error")
    side = np.where(np.arange(len(env.possible_agents)) % 2 == 0, 0.25, -0.25)
    lanes = dict(zip(env.possible_agents, side * env.track.width[0]))  # [m]
    obs, _ = env.reset(seed=0)

    def run(steps):
        nonlocal obs
        taken = 0
        for _ in range(steps):
            if not env.agents:
                obs, _ = env.reset()
            agents = env.agents
            rows = np.array([obs[a] for a in agents])
            lane = np.array([lanes[a] for a in agents])
            steer = -0.8 * (rows[:, lateral] - lane) - rows[:, heading]
            actions = np.column_stack([steer, np.full(len(agents), 1.5)])
            obs, _, _, _, _ = env.step(dict(zip(agents, actions)))
            taken += len(agents)
        return taken

    return run


def vector_runner(env, actions):
    def run(steps):
        for k in range(steps):
            env.step(actions[k % ACTION_SETS])
        return steps * env.num_envs

    return run


def rate(run, steps):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        taken = run(steps)
        return taken / (time.perf_counter() - start)
    finally:
        gc.enable()


def paired_rates(runs, repeats, smoke):
    steps = []
    for run in runs:
        start = time.perf_counter()
        run(3)
        per_step = (time.perf_counter() - start) / 3
        steps.append(2 if smoke else max(5, int(TIMED_SECONDS / max(per_step, 1e-9))))
    samples = [[] for _ in runs]
    for _ in range(repeats):
        for run, count, out in zip(runs, steps, samples):
            out.append(rate(run, count))
    return [statistics.median(s) for s in samples]


def rates_at(n, repeats, smoke):
    rng = np.random.default_rng(n)
    vector = velqo.envs.CarVectorEnv(n)
    low, high = vector.single_action_space.low, vector.single_action_space.high
    actions = [rng.uniform(low, high, size=(n, 2)) for _ in range(ACTION_SETS)]
    vector.reset(seed=0)
    runs = [vector_runner(vector, actions)]
    for kwargs in ({"contact": "end"}, {"contact": "bounce", "opponents": 3}):
        race = velqo.envs.RaceEnv(n, **kwargs)
        race.reset(seed=0)
        runs.append(race_runner(race, actions))
    runs.append(steady_runner(velqo.envs.RaceEnv(n, action="speed", max_episode_steps=10**6)))
    for run in runs:
        run(2 if smoke else WARM_STEPS)
    return paired_rates(runs, 1 if smoke else 7, smoke)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="time nothing, run once")
    args = parser.parse_args(argv)
    print(
        "| N | CarVectorEnv [agent-steps/s] | RaceEnv end | ratio "
        "| RaceEnv bounce + 3 opponents | ratio | RaceEnv steady race | ratio |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in SIZES:
        vector, *races = rates_at(n, 1, args.smoke) if args.smoke else rates_at(n, 7, False)
        cells = "".join(f" {race:,.0f} | {race / vector:.0%} |" for race in races)
        print(f"| {n} | {vector:,.0f} |{cells}")


if __name__ == "__main__":
    main()
