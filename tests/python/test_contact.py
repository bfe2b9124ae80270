"""Contact and the range finder from Python: the settings and bodies with their
checks, walls from a track, contacts and collided agents, scans of a room worked
out here, and the same bits for every thread count and on replay."""

import math

import numpy as np
import pytest
import velqo


def car(x=0.0, y=0.0, yaw=0.0, speed=0.0, steer=0.0, accel=0.0, name="car"):
    spec = velqo.AgentSpec()
    spec.name = name
    spec.initial_state.pos.x, spec.initial_state.pos.y = x, y
    spec.initial_state.yaw = yaw
    spec.initial_state.vel_body.x = speed
    return spec, (steer, accel)


def simulation(contact, threads=1, agents=(), walls=None):
    config = velqo.SimulationConfig()
    config.contact = contact
    config.threads = threads
    config.revision = velqo.Revision.R2
    sim = velqo.Simulation(config)
    if walls is not None:
        sim.set_walls(walls)
    inputs = []
    for spec, command in agents:
        sim.add_agent(spec)
        inputs.append(command)
    if inputs:
        sim.set_inputs(np.array(inputs, dtype=np.float64))
    return sim


ROOM = np.array([[-5, -3, 5, -3], [5, -3, 5, 3], [5, 3, -5, 3], [-5, 3, -5, -3]], dtype=float)


def test_the_defaults_and_their_checks():
    config, spec = velqo.SimulationConfig(), velqo.AgentSpec()
    assert (config.contact, config.restitution, config.contact_friction) == (
        velqo.Contact.Off,
        0.2,
        0.5,
    )
    assert (spec.body_length, spec.body_width) == (0.45, 0.22)
    for attribute, value in [("body_length", 0.0), ("body_width", -1.0), ("body_length", math.nan)]:
        with pytest.raises(ValueError, match=f"AgentSpec.{attribute} must be a positive"):
            setattr(spec, attribute, value)
    assert (spec.body_length, spec.body_width) == (0.45, 0.22)
    for value in (-0.1, 1.5, math.nan):
        with pytest.raises(ValueError, match=r"restitution must be in \[0, 1\]"):
            config.restitution = value
    with pytest.raises(ValueError, match="contact_friction"):
        config.contact_friction = -1.0


def test_two_cars_meeting_head_on_are_collided_from_the_step_they_overlap():
    sim = simulation(
        velqo.Contact.End, agents=[car(0.0, speed=3.0), car(1.0, 0.05, math.pi, speed=1.0)]
    )
    met = False
    while not met:
        sim.advance()
        gap = sim.state(1).pos.x - sim.state(0).pos.x
        met = gap < 0.45  # both on the x axis, ends facing: boxes overlap below a length
        assert sim.collided(0) == met and sim.collided(1) == met, gap
    (record,) = sim.contacts()
    assert (record.step, record.agent, record.other, record.impulse) == (sim.step_count, 0, 1, 0.0)
    assert "ContactRecord(step=" in repr(record)


def test_a_car_on_the_oval_under_bounce_never_leaves_it_through_a_wall():
    track = velqo.load_track("oval")
    sim = simulation(velqo.Contact.Bounce, agents=[car(track.x[0], track.y[0], 0.7, 3.0, 0.0, 2.0)])
    sim.set_track(track)
    assert sim.walls().shape == (2 * len(track), 4)
    for _ in range(4000):
        sim.advance()
        s, lateral, _ = track.project(sim.state(0).pos.x, sim.state(0).pos.y)
        assert abs(float(lateral)) < 0.5 * float(track.width[track.sample_at(s)]) + 0.005
    assert any(r.other == velqo.ContactRecord.WALL for r in sim.contacts())


def test_a_scan_of_a_room_meets_the_walls_where_the_lines_are():
    sim = simulation(velqo.Contact.Off, agents=[car(1.0, 0.5, 0.3)], walls=ROOM)
    lidar = velqo.Lidar(beams=181, fov=math.pi, max_range=30.0)
    ranges = sim.scan(lidar)
    assert ranges.shape == (1, 181)
    angles = 0.3 + lidar.angles()
    c, s = np.cos(angles), np.sin(angles)
    with np.errstate(divide="ignore"):
        to_x = np.where(c > 0, (5 - 1.0) / c, np.where(c < 0, (-5 - 1.0) / c, np.inf))
        to_y = np.where(s > 0, (3 - 0.5) / s, np.where(s < 0, (-3 - 0.5) / s, np.inf))
    np.testing.assert_allclose(ranges[0], np.minimum(to_x, to_y), rtol=0, atol=1e-9)


def test_bad_walls_tracks_obstacles_and_lidars_are_refused_naming_them():
    sim = simulation(velqo.Contact.End, walls=ROOM)
    with pytest.raises(ValueError, match=r"shape \(K, 4\)"):
        sim.set_walls(np.zeros((3, 3)))
    track = velqo.load_track("oval")

    class Flat:
        x, y, tangent_x, tangent_y = track.x, track.y, track.tangent_x, track.tangent_y
        width = np.zeros_like(track.x)

    with pytest.raises(ValueError, match="widths must be positive"):
        sim.set_track(Flat())
    with pytest.raises(ValueError, match="length must be a positive"):
        sim.add_obstacle(0.0, 0.0, 0.0, 0.0, 1.0)
    np.testing.assert_array_equal(sim.walls(), ROOM)  # nothing changed
    for arguments, field in [({"beams": 0}, "beams"), ({"max_range": 0.0}, "max_range")]:
        with pytest.raises(ValueError, match=field):
            velqo.Lidar(**arguments)
    assert repr(velqo.Lidar()) == (
        "Lidar(beams=1080, fov=4.71238898, max_range=10.0, noise_std=0.0, mount_x=0.0)"
    )


def crowd(threads):
    agents = []
    for i in range(24):
        a = 2 * math.pi * i / 24
        agents.append(car(2.5 * math.cos(a), 2.5 * math.sin(a), a + 2.0, 1.0 + 0.05 * i,
                          0.2 * math.sin(i), 2.0, name=f"car{i}"))  # fmt: skip
    ring = [[4 * math.cos(2 * math.pi * k / 48), 4 * math.sin(2 * math.pi * k / 48),
             4 * math.cos(2 * math.pi * (k + 1) / 48), 4 * math.sin(2 * math.pi * (k + 1) / 48)]
            for k in range(48)]  # fmt: skip
    sim = simulation(velqo.Contact.Bounce, threads, agents, np.array(ring))
    sim.add_obstacle(0.0, 0.0, 0.3, 0.8, 0.4)
    return sim


def test_the_same_bits_on_two_threads_and_on_replay():
    one, two = crowd(1), crowd(2)
    one.set_input_logging(True)
    one.run(1500)
    two.run(1500)
    contacts = [(r.step, r.agent, r.other, r.x, r.impulse) for r in one.contacts()]
    assert len(contacts) > 20
    assert one.trajectory_hash() == two.trajectory_hash()
    assert contacts == [(r.step, r.agent, r.other, r.x, r.impulse) for r in two.contacts()]
    hash_before = one.trajectory_hash()
    one.replay(one.input_log())
    assert one.trajectory_hash() == hash_before
    assert contacts == [(r.step, r.agent, r.other, r.x, r.impulse) for r in one.contacts()]


def test_follow_track_drives_round_the_oval_and_a_faster_car_bumps_a_slower_one():
    track = velqo.load_track("oval")
    sim = simulation(velqo.Contact.Bounce)
    sim.set_track(track)
    for name, k, speed in [("slow", 40, 1.5), ("fast", 0, 4.0)]:
        spec, _ = car(track.x[k], track.y[k], track.heading[k], speed, name=name)
        spec.policy = velqo.follow_track(track, target_speed=speed)
        assert isinstance(spec.policy, velqo.NativePolicy)
        sim.add_agent(spec)
    sim.run(3000)
    assert any(r.other == 1 for r in sim.contacts())
    assert not any(r.other == velqo.ContactRecord.WALL for r in sim.contacts())
    for arguments, text in [({"lookahead": 0.0}, "lookahead"), ({"wheelbase": -1.0}, "wheelbase")]:
        with pytest.raises(ValueError, match=text):
            velqo.follow_track(track, **arguments)


def test_contact_settings_and_bodies_survive_a_pickle():
    import pickle

    config = velqo.SimulationConfig()
    config.contact, config.restitution, config.contact_friction = velqo.Contact.Bounce, 0.7, 0.9
    copy = pickle.loads(pickle.dumps(config))
    assert (copy.contact, copy.restitution, copy.contact_friction) == (
        velqo.Contact.Bounce,
        0.7,
        0.9,
    )
    spec = velqo.AgentSpec()
    spec.body_length, spec.body_width = 0.6, 0.3
    copy = pickle.loads(pickle.dumps(spec))
    assert (copy.body_length, copy.body_width) == (0.6, 0.3)
    # Pickles from before contact existed have fewer parts and keep the defaults.
    restore, (cls, state) = config.__reduce_ex__(2)
    assert restore(cls, state[:3]).contact == velqo.Contact.Off
    restore, (cls, state) = spec.__reduce_ex__(2)
    assert restore(cls, state[:5]).body_length == 0.45


@pytest.mark.parametrize("map_yaw", [0.0, 0.3])
def test_a_scan_of_a_room_map_meets_its_cells_where_their_sides_are(map_yaw):
    # 100 x 60 cells of 5 cm, the outermost ring occupied: free inside |u| < 2.45 m,
    # |v| < 1.45 m of the room's centre, in the map's own (turned) frame.
    occupied = np.zeros((60, 100), dtype=bool)
    occupied[[0, -1], :] = occupied[:, [0, -1]] = True
    c, s = math.cos(map_yaw), math.sin(map_yaw)
    origin = (-2.5 * c + 1.5 * s, -2.5 * s - 1.5 * c, map_yaw)  # the room centred on 0
    room = velqo.OccupancyMap("room", occupied, ~occupied, 0.05, origin)
    sim = simulation(velqo.Contact.End, agents=[car(0.3, 0.1, 0.2)])
    sim.set_map(room)
    assert sim.walls().shape[0] >= 4
    lidar = velqo.Lidar(beams=361, fov=2 * math.pi * 360 / 361, max_range=10.0)
    ranges = sim.scan(lidar)[0]
    # The sensor and its beams in the room's frame.
    u, v = c * 0.3 + s * 0.1, -s * 0.3 + c * 0.1
    angles = 0.2 - map_yaw + lidar.angles()
    du, dv = np.cos(angles), np.sin(angles)
    with np.errstate(divide="ignore"):
        to_u = np.where(du > 0, (2.45 - u) / du, np.where(du < 0, (-2.45 - u) / du, np.inf))
        to_v = np.where(dv > 0, (1.45 - v) / dv, np.where(dv < 0, (-1.45 - v) / dv, np.inf))
    np.testing.assert_allclose(ranges, np.minimum(to_u, to_v), rtol=0, atol=1e-9)


def test_the_manifest_records_contact_and_the_bodies_only_when_contact_is_on(tmp_path):
    import json

    from velqo import manifest_digests

    def manifest(contact, body_length=0.45, restitution=0.2):
        config = velqo.SimulationConfig()
        config.contact, config.restitution = contact, restitution
        sim = velqo.Simulation(config)
        spec = velqo.AgentSpec()
        spec.body_length = body_length
        sim.add_agent(spec)
        return sim.manifest()

    off = manifest(velqo.Contact.Off, body_length=0.6)
    assert len(off.to_json().splitlines()) == 34 + 7  # the layout of runs without contact
    assert off.configuration_digest() == manifest(velqo.Contact.Off).configuration_digest()
    on = manifest(velqo.Contact.Bounce)
    document = json.loads(on.to_json())
    assert len(on.to_json().splitlines()) == 34 + 7 + 3 + 2
    assert (document["run"]["contact"], document["agents"][0]["body_length"]) == ("bounce", 0.45)
    digests = {
        on.configuration_digest(),
        off.configuration_digest(),
        manifest(velqo.Contact.End).configuration_digest(),
        manifest(velqo.Contact.Bounce, body_length=0.5).configuration_digest(),
        manifest(velqo.Contact.Bounce, restitution=0.3).configuration_digest(),
    }
    assert len(digests) == 5
    # verify recomputes the digest from the stored fields, contact included.
    stored = tmp_path / "manifest.json"
    assert manifest_digests.configuration_digest(document, stored) == on.configuration_digest()
    document["agents"][0]["body_width"] = 0.3
    assert manifest_digests.configuration_digest(document, stored) != on.configuration_digest()
