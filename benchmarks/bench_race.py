"""Agent-steps per second of RaceEnv next to CarVectorEnv at the same number of cars:
N = 2, 8 and 32 on the oval, L1, RK4, dt = 10 ms, the environments' defaults (revision
R2, portable maths), one thread. CarVectorEnv steps random actions inside the bounds, its
cars resetting by themselves (next_step). RaceEnv races: its staggered grid, every car
driven along its grid lane (a quarter of the width left or right of the centre line) at
1.5 m/s (action="speed") by a proportional driver on its own observation; the driver's
actions are recorded once, and the race is timed replaying them from a copy of its start
(a pickle), so that the environment's step alone is timed with every car racing
throughout: contact "end", and contact "bounce" with 3 opponents in the observation. And
RaceEnv under random actions (contact "end"): its cars leave `agents` when their episode
ends and the race resets once all have, so it counts the agent-steps of the cars still in
`agents`, its resets included. Medians of repeated time.perf_counter measurements with the
garbage collector off, the environments timed in turns so that their ratio holds on a
shared machine whose load changes.

    .venv/bin/python benchmarks/bench_race.py [--smoke]
"""

import argparse
import gc
import pickle
import statistics
import time
import warnings

import numpy as np
import velqo
import velqo.envs

SIZES = [2, 8, 32]
TIMED_SECONDS = 0.3
ACTION_SETS = 16  # random action arrays cycled through
WARM_STEPS = 300
RECORDED_STEPS = 600  # of the racing runs


def race_runner(env, actions):
    """A run of `steps` RaceEnv steps under random actions; returns the agent-steps
    taken."""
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


def lane_driver(env):
    """The actions of the whole field in its grid lanes: steer from the lateral offset
    and heading error, target speed 1.5 m/s (action="speed")."""
    fields = env.observation_fields
    lateral, heading = fields.index("lateral_offset"), fields.index("heading_error")
    side = np.where(np.arange(len(env.possible_agents)) % 2 == 0, 0.25, -0.25)
    lanes = dict(zip(env.possible_agents, side * env.track.width[0]))  # [m]

    def act(obs):
        agents = env.agents
        rows = np.array([obs[a] for a in agents])
        lane = np.array([lanes[a] for a in agents])
        steer = -0.8 * (rows[:, lateral] - lane) - rows[:, heading]
        return dict(zip(agents, np.column_stack([steer, np.full(len(agents), 1.5)])))

    return act


def racing_runner(n, steps, **options):
    """A race of n cars replaying `steps` recorded actions of the lane driver from a copy
    of its start, copied anew (untimed) when the actions run out."""
    env = velqo.envs.RaceEnv(n, action="speed", max_episode_steps=10**6, **options)
    obs, _ = env.reset(seed=0)
    act = lane_driver(env)
    start = pickle.dumps(env)
    recorded = []
    for _ in range(steps):
        recorded.append(act(obs))
        obs, *_ = env.step(recorded[-1])
    if len(env.agents) != n:
        raise RuntimeError(f"the recorded race lost cars: {len(env.agents)} of {n} race")
    race = {"env": pickle.loads(start), "at": 0}

    def run(count):
        for _ in range(count):
            if race["at"] == steps:
                pause = time.perf_counter()
                race["env"], race["at"] = pickle.loads(start), 0
                race["untimed"] += time.perf_counter() - pause
            race["env"].step(recorded[race["at"]])
            race["at"] += 1
        return count * n

    race["untimed"] = 0.0
    run.untimed = race
    return run


def vector_runner(env, actions):
    def run(steps):
        for k in range(steps):
            env.step(actions[k % ACTION_SETS])
        return steps * env.num_envs

    return run


def rate(run, steps):
    untimed = getattr(run, "untimed", None)
    if untimed is not None:
        untimed["untimed"] = 0.0
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        taken = run(steps)
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    return taken / (elapsed - (untimed["untimed"] if untimed is not None else 0.0))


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
    recorded = 20 if smoke else RECORDED_STEPS
    runs = [
        vector_runner(vector, actions),
        racing_runner(n, recorded, contact="end"),
        racing_runner(n, recorded, contact="bounce", opponents=3),
    ]
    race = velqo.envs.RaceEnv(n, contact="end")
    race.reset(seed=0)
    runs.append(race_runner(race, actions))
    for run in runs:
        run(2 if smoke else WARM_STEPS)
    return paired_rates(runs, repeats, smoke)


def main(argv=None):
    # Random actions drive some cars where the step-size guard warns; it changes no
    # timing, and its warnings would bury the table.
    warnings.simplefilter("ignore", velqo.StepSizeWarning)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="time nothing, run once")
    args = parser.parse_args(argv)
    print(
        "| N | CarVectorEnv [agent-steps/s] | RaceEnv racing, end | ratio "
        "| RaceEnv racing, bounce + 3 opponents | ratio | RaceEnv random actions, end "
        "| ratio |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in SIZES:
        vector, *races = rates_at(n, 1 if args.smoke else 7, args.smoke)
        cells = "".join(f" {race:,.0f} | {race / vector:.0%} |" for race in races)
        print(f"| {n} | {vector:,.0f} |{cells}")


if __name__ == "__main__":
    main()
