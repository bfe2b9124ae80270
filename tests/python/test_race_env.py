"""RaceEnv: PettingZoo's own tests with contact on, contact from the bodies' geometry,
starts, laps, ranks, opponents, held cars, copies and SuperSuit's vector wrappers."""

import copy
import pickle

import numpy as np
import pytest
import velqo
import velqo.envs
from pettingzoo.test import parallel_api_test, parallel_seed_test

BODY_LENGTH, BODY_WIDTH = 0.45, 0.22  # [m] the default body


@pytest.fixture(scope="module")
def stadium(tmp_path_factory):
    """A track with straights along x at y = -4 and y = 4 (2 m wide) joined by half
    circles of radius 4 m about x = -8 and x = 8: walls at y = -5 on the first."""
    points = [(x, -4.0) for x in np.arange(-8.0, 8.0, 0.5)]
    points += [
        (8 + 4 * np.cos(a), 4 * np.sin(a)) for a in np.linspace(-np.pi / 2, np.pi / 2, 25)[:-1]
    ]
    points += [(x, 4.0) for x in np.arange(8.0, -8.0, -0.5)]
    points += [
        (-8 + 4 * np.cos(a), 4 * np.sin(a)) for a in np.linspace(np.pi / 2, 1.5 * np.pi, 25)[:-1]
    ]
    path = tmp_path_factory.mktemp("tracks") / "stadium.csv"
    path.write_text("x,y,width\n" + "".join(f"{float(x)!r},{float(y)!r},2.0\n" for x, y in points))
    return velqo.load_track(path)


def hold_speed(env, speed, steer=0.0):
    return {a: [steer, speed] for a in env.agents}


class ProbedRaceEnv(velqo.envs.RaceEnv):
    """RaceEnv but for PettingZoo's probe of reset's options argument,
    options={"options": 1}, which RaceEnv refuses as an unknown key."""

    def reset(self, seed=None, options=None):
        return super().reset(seed=seed, options=None if options == {"options": 1} else options)


def test_race_env_passes_pettingzoo_api_and_seed_tests_with_contact_on():
    with pytest.raises(ValueError, match=r"options has unknown keys \['options'\]"):
        velqo.envs.RaceEnv(2).reset(options={"options": 1})
    for contact in ("end", "bounce"):
        parallel_api_test(
            ProbedRaceEnv(3, contact=contact, opponents=2, max_episode_steps=50), num_cycles=300
        )
        parallel_seed_test(lambda c=contact: velqo.envs.RaceEnv(3, contact=c, grid="random"))


def test_bodies_placed_overlapping_are_collided_at_the_first_step(stadium):
    # Car 1's centre 0.3 m ahead of car 0's, on one line: 0.45 - 0.3 = 0.15 m overlap.
    poses = [[0.0, -4.0, 0.0], [0.3, -4.0, 0.0]]
    for contact, ends in (("end", True), ("bounce", False), ("off", False)):
        env = velqo.envs.RaceEnv(2, track=stadium, contact=contact)
        _, infos = env.reset(seed=0, options={"poses": poses})
        assert not infos["car_0"]["collided"]
        _, _, terminated, _, infos = env.step(hold_speed(env, 0.0))
        touching = contact != "off"
        assert [infos[a]["collided"] for a in ("car_0", "car_1")] == [touching, touching]
        assert terminated == {"car_0": ends, "car_1": ends}
    # Under bounce the bodies are pushed apart along x.
    x = env._batch.states[:, 0]
    assert x[1] > x[0]


def test_a_car_parallel_to_a_wall_1_cm_clear_is_never_collided(stadium):
    walls = velqo.envs.race_env._walls_of(stadium)
    right = walls[(np.abs(walls[:, 0]) < 6.0) & (walls[:, 1] < -4.5)]
    wall_y = right[:, [1, 3]].max()  # [m] the right wall along the straight
    for clearance, hit in ((0.01, False), (-0.01, True)):
        y = wall_y + 0.5 * BODY_WIDTH + clearance
        env = velqo.envs.RaceEnv(1, track=stadium, action="speed", start_speed=1.0)
        env.reset(options={"poses": [[-4.0, y, 0.0]]})
        collided = []
        for _ in range(800):  # 8 m along the straight at 1 m/s
            if not env.agents:
                break
            _, _, _, _, infos = env.step(hold_speed(env, 1.0))
            collided.append(infos["car_0"]["collided"])
        assert any(collided) == hit
        assert len(collided) == (1 if hit else 800)


def test_races_are_bit_identical_at_one_and_two_threads():
    runs = []
    for threads in (1, 2):
        env = velqo.envs.RaceEnv(8, contact="bounce", grid="random", opponents=3, threads=threads)
        env.reset(seed=11)
        rng = np.random.default_rng(5)
        for _ in range(200):
            if not env.agents:
                break
            env.step({a: rng.uniform([-0.3, 0.0], [0.3, 4.0]) for a in env.agents})
        runs.append((env._batch.states.tobytes(), env._batch.observations.tobytes()))
    assert runs[0] == runs[1]


def scripted_driver(env, speeds):
    """Steering onto the centre line from each car's own observation columns."""
    fields = env.observation_fields
    lateral, heading = fields.index("lateral_offset"), fields.index("heading_error")
    ahead = fields.index("curvature_ahead_1")
    obs = env._batch.observations
    return {
        a: [
            np.arctan(0.32 * obs[i, ahead]) - 0.8 * obs[i, lateral] - 1.0 * obs[i, heading],
            speeds[i],
        ]
        for i, a in enumerate(env.possible_agents)
        if a in env.agents
    }


def test_laps_are_counted_at_the_line_and_end_the_race():
    env = velqo.envs.RaceEnv(2, action="speed", contact="off", laps=2, max_episode_steps=5000)
    env.reset(seed=0)
    length, action_time = env.track.length, 0.01
    finished_at, last = None, None
    for step in range(5000):
        if "car_0" not in env.agents:
            break
        _, _, terminated, _, infos = env.step(scripted_driver(env, [2.0, 1.5]))
        info = infos["car_0"]
        if last is not None and info["lap"] > last["lap"]:
            # The lap is counted in the step whose progress passes the line (s = 0).
            assert env._batch.arc_length[0] < 2.0 * 2.0 * action_time
        last, finished_at = info, step
    assert terminated["car_0"] and last["lap"] == 2 and len(last["lap_times"]) == 2
    assert last["lap_times"][1] == pytest.approx(length / 2.0, rel=0.02)
    assert last["position"] == 1 and infos["car_1"]["position"] == 2
    assert infos["car_1"]["lap"] == 1
    # Held at rest where it stopped while the race goes on.
    held = env._batch.states[0].copy()
    for _ in range(50):
        env.step(scripted_driver(env, [2.0, 1.5]))
    assert env._batch.states[0, :3].tobytes() == held[:3].tobytes()
    assert finished_at < 5000


def test_a_car_whose_episode_ended_stands_still():
    env = velqo.envs.RaceEnv(2, contact="off", action="speed")
    env.reset(seed=4)
    while "car_0" in env.agents:  # car_0 steers off the track
        actions = scripted_driver(env, [2.0, 1.0])
        actions["car_0"] = [0.5, 2.0]
        env.step(actions)
    stopped = env._batch.states[0].copy()
    assert env.agents == ["car_1"]
    for _ in range(50):
        env.step(scripted_driver(env, [2.0, 1.0]))
    assert env._batch.states[0].tobytes() == stopped.tobytes()
    assert stopped[6:8].tolist() == [0.0, 0.0]  # at rest


def test_grids_keep_bodies_apart_and_poses_are_checked():
    env = velqo.envs.RaceEnv(8, grid="staggered")
    env.reset(seed=0)
    ranks = [env._batch.position[i] for i in range(8)]
    assert ranks == list(range(1, 9))  # pole first
    s = env._batch.race_distance
    assert np.all(s < 0) and np.all(np.diff(s) < 0)
    for grid in ("staggered", "random"):
        env = velqo.envs.RaceEnv(16, grid=grid, contact="end")
        env.reset(seed=3)
        _, _, _, _, infos = env.step(hold_speed(env, 0.0))
        assert not any(i["collided"] for i in infos.values())
    before = env._batch.states.copy()
    bad = [
        ({"poses": np.zeros((15, 3))}, "poses must be real numbers of shape"),
        ({"poses": np.full((16, 3), 100.0)}, "poses: row 0 is off the track"),
        ({"grid": "random"}, "options has unknown keys"),
    ]
    for options, message in bad:
        with pytest.raises(ValueError, match=message):
            env.reset(options=options)
        assert env._batch.states.tobytes() == before.tobytes()


def test_opponents_are_seen_in_the_observing_cars_frame():
    env = velqo.envs.RaceEnv(2, opponents=2, contact="off")
    track = env.track
    # Car 1 on the centre line 1 m ahead of car 0 (20 samples), which is turned by
    # +90 degrees from its heading: car 1 is then to its right.
    k0, k1 = 100, 120
    yaw0 = track.heading[k0] + np.pi / 2
    poses = [[track.x[k0], track.y[k0], yaw0], [track.x[k1], track.y[k1], track.heading[k1]]]
    obs, _ = env.reset(options={"poses": poses})
    fields = env.observation_fields
    seen = dict(zip(fields, obs["car_0"]))
    dx, dy = track.x[k1] - track.x[k0], track.y[k1] - track.y[k0]
    assert seen["opponent_0_dx"] == pytest.approx(np.cos(yaw0) * dx + np.sin(yaw0) * dy)
    assert seen["opponent_0_dy"] == pytest.approx(np.cos(yaw0) * dy - np.sin(yaw0) * dx)
    assert seen["opponent_0_dy"] < 0 and seen["opponent_0_present"] == 1.0
    assert [seen[f"opponent_1_{c}"] for c in ("dx", "dy", "dvx", "dvy", "present")] == [0] * 5
    space = env.observation_space("car_0")
    assert np.all(np.isfinite(space.low)) and np.all(np.isfinite(space.high))
    assert space.low[fields.index("opponent_1_present")] == 0.0


def test_rank_reward_adds_the_places_gained():
    kwargs = {"contact": "off", "action": "speed"}
    plain = velqo.envs.RaceEnv(2, **kwargs)
    ranked = velqo.envs.RaceEnv(2, reward="rank", rank_bonus=5.0, **kwargs)
    gained = 0
    for env in (plain, ranked):
        env.reset(seed=0)
    for _ in range(300):  # car_1 overtakes car_0 from the second grid slot
        speeds = [0.5, 2.5]
        _, r0, _, _, infos = plain.step(scripted_driver(plain, speeds))
        before = ranked._batch.position.copy()
        _, r1, _, _, _ = ranked.step(scripted_driver(ranked, speeds))
        places = before - ranked._batch.position
        gained += places[1]
        assert r1["car_1"] == r0["car_1"] + 5.0 * places[1]
    assert gained == 1 and infos["car_1"]["position"] == 1


def test_race_env_pickles_and_deep_copies_and_goes_on_identically():
    env = velqo.envs.RaceEnv(4, contact="bounce", opponents=2, laps=3, action="speed")
    env.reset(seed=2)
    for _ in range(40):
        env.step(scripted_driver(env, [2.0, 2.2, 2.4, 2.6]))
    copies = [pickle.loads(pickle.dumps(env)), copy.deepcopy(env)]
    for _ in range(100):
        results = [e.step(scripted_driver(e, [2.0, 2.2, 2.4, 2.6])) for e in [env, *copies]]
        assert repr(results[1]) == repr(results[0]) == repr(results[2])


def test_supersuit_vectorises_the_race():
    supersuit = pytest.importorskip("supersuit")
    env = velqo.envs.RaceEnv(2, contact="off", max_episode_steps=20)
    vec = supersuit.concat_vec_envs_v1(supersuit.pettingzoo_env_to_vec_env_v1(env), 2)
    obs, _ = vec.reset(seed=0)
    assert obs.shape == (4, env.observation_space("car_0").shape[0])
    for _ in range(30):
        obs, rewards, _, _, _ = vec.step(np.tile([0.0, 1.0], (4, 1)))
    assert obs.shape[0] == rewards.shape[0] == 4


def test_race_env_refuses_bad_actions_and_settings():
    env = velqo.envs.RaceEnv(3)
    env.reset(seed=0)
    before = env._batch.states.copy()
    bad_actions = [
        (
            {"car_0": [0.0, np.nan], "car_1": [0, 0], "car_2": [0, 0]},
            r"actions\['car_0'\] must be finite",
        ),
        ({"car_0": [0.0], "car_1": [0, 0], "car_2": [0, 0]}, r"actions\['car_0'\] must have shape"),
        ({"car_0": [0, 0], "car_2": [0, 0]}, "^actions has no action for agent 'car_1', which is"),
        ({"car_9": [0.0, 0.0]}, "not in agents"),
    ]
    for actions, message in bad_actions:
        with pytest.raises(ValueError, match=message):
            env.step(actions)
    assert env._batch.states.tobytes() == before.tobytes()
    for kwargs, name in [
        ({"contact": "sticky"}, "contact"),
        ({"grid": "line"}, "grid"),
        ({"reward": "money"}, "reward"),
        ({"body_length": 0.0}, "body_length"),
        ({"body_width": np.inf}, "body_width"),
        ({"restitution": 1.5}, "restitution"),
        ({"laps": 0}, "laps"),
        ({"action": "torque"}, "action"),
    ]:
        with pytest.raises(ValueError, match=name):
            velqo.envs.RaceEnv(2, **kwargs)
    with pytest.raises(ValueError, match="num_agents: 60 cars do not fit on a grid"):
        velqo.envs.RaceEnv(60)  # 60 body lengths are more than half the oval's 34.8 m
    assert velqo.envs.RaceEnv(60, grid="random").possible_agents[-1] == "car_59"
