"""A run written as MCAP reads back with mcap's own reader: the topics, schemas and
messages of every agent's pose, speed and body, and of the run's contacts and scans."""

import json
import math

import numpy as np
import velqo
from mcap.reader import make_reader
from velqo.mcap_files import write_mcap


def bumping_run():
    config = velqo.SimulationConfig()
    config.contact = velqo.Contact.Bounce
    config.revision = velqo.Revision.R2
    sim = velqo.Simulation(config)
    sim.set_walls(np.array([[3.0, -2.0, 3.0, 2.0]]))
    for name, x in [("left", 0.0), ("right", 1.0)]:
        spec = velqo.AgentSpec()
        spec.name = name
        spec.initial_state.pos.x = x
        spec.initial_state.vel_body.x = 2.0 if name == "left" else 0.5
        sim.add_agent(spec)
    sim.record(10)
    sim.run(1500)
    return sim, sim.recording(take=True)


def test_a_run_reads_back_with_its_poses_bodies_contacts_and_scans(tmp_path):
    sim, recording = bumping_run()
    contacts = sim.contacts()
    assert contacts
    lidar = velqo.Lidar(beams=9, max_range=5.0)
    rows = len(recording["time"])
    ranges = np.tile(sim.scan(lidar)[None], (rows, 1, 1))
    path = write_mcap(
        tmp_path / "run.mcap", recording, ["left", "right"], contacts=contacts,
        scans=(lidar, ranges), dt=sim.dt,
    )  # fmt: skip
    with open(path, "rb") as stream:
        reader = make_reader(stream)
        summary = reader.get_summary()
        schemas = {schema.name for schema in summary.schemas.values()}
        assert {"foxglove.PoseInFrame", "foxglove.SceneUpdate", "foxglove.LaserScan"} <= schemas
        messages = {}
        last_time = 0
        for _schema, channel, message in reader.iter_messages(log_time_order=False):
            assert message.log_time >= last_time  # written in time order
            last_time = message.log_time
            messages.setdefault(channel.topic, []).append(json.loads(message.data))
    assert len(messages["/agents/left/pose"]) == rows
    assert len(messages["/agents/right/scan"]) == rows
    assert len(messages["/contacts"]) == len(contacts)
    first = messages["/agents/right/pose"][0]["pose"]["position"]
    assert (first["x"], first["y"]) == (
        float(recording["states"][0, 1, 0]),
        float(recording["states"][0, 1, 1]),
    )
    cube = messages["/bodies"][0]["entities"][0]["cubes"][0]
    assert cube["size"]["x"] == 0.45 and cube["size"]["y"] == 0.22
    scan = messages["/agents/left/scan"][0]
    assert math.isclose(scan["end_angle"] - scan["start_angle"], lidar.fov)
    assert len(scan["ranges"]) == 9
