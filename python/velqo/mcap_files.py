"""A run as an MCAP file in the message schemas the common robotics log viewer reads:
each agent's pose (`foxglove.PoseInFrame`) and speed, every agent's body in one scene
(`foxglove.SceneUpdate`), and where the run has them its contacts (scene spheres and a
plain record each) and range-finder scans (`foxglove.LaserScan`). Messages are JSON with
their JSON Schemas, time-stamped with the run's simulated time from 0.

Needs the `mcap` package (the extra velqo[render]); importing this module raises
ImportError without it.
"""

import json
import math

import _velqo
import numpy as np
from mcap.writer import Writer

_FIELD = {name: index for index, name in enumerate(_velqo.STATE_FIELDS)}
WORLD = "world"  # the frame of every message

_TIME = {
    "type": "object",
    "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}},
}
_VECTOR3 = {
    "type": "object",
    "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "z": {"type": "number"}},
}
_QUATERNION = {
    "type": "object",
    "properties": {k: {"type": "number"} for k in ("x", "y", "z", "w")},
}
_POSE = {"type": "object", "properties": {"position": _VECTOR3, "orientation": _QUATERNION}}
_COLOR = {"type": "object", "properties": {k: {"type": "number"} for k in ("r", "g", "b", "a")}}
SCHEMAS = {
    "foxglove.PoseInFrame": {
        "type": "object",
        "properties": {"timestamp": _TIME, "frame_id": {"type": "string"}, "pose": _POSE},
    },
    "foxglove.SceneUpdate": {
        "type": "object",
        "properties": {
            "deletions": {"type": "array"},
            "entities": {
                "type": "array",
                "items": {
                    "type": "object",
                    "properties": {
                        "timestamp": _TIME,
                        "frame_id": {"type": "string"},
                        "id": {"type": "string"},
                        "cubes": {"type": "array"},
                        "spheres": {"type": "array"},
                    },
                },
            },
        },
    },
    "foxglove.LaserScan": {
        "type": "object",
        "properties": {
            "timestamp": _TIME,
            "frame_id": {"type": "string"},
            "pose": _POSE,
            "start_angle": {"type": "number"},
            "end_angle": {"type": "number"},
            "ranges": {"type": "array", "items": {"type": "number"}},
            "intensities": {"type": "array", "items": {"type": "number"}},
        },
    },
    "velqo.Speed": {
        "type": "object",
        "properties": {"timestamp": _TIME, "speed": {"type": "number"}},
    },
    "velqo.Contact": {
        "type": "object",
        "properties": {
            "timestamp": _TIME,
            "agent": {"type": "integer"},
            "other": {"type": "integer"},
            "x": {"type": "number"},
            "y": {"type": "number"},
            "normal_x": {"type": "number"},
            "normal_y": {"type": "number"},
            "impulse": {"type": "number"},
        },
    },
}


def write_mcap(path, recording, names, *, bodies=None, contacts=(), scans=None, dt=None):
    """Writes `recording` (a run's: "time" and "states" (T, N, 28)) of the agents `names`
    to `path` and returns it. bodies: (length, width) [m] per agent (the default car's
    when None); contacts: `velqo.ContactRecord`s, placed at step * dt [s]; scans: None
    or (lidar, ranges) with ranges (T, N, beams) at the recorded rows."""
    time = np.asarray(recording["time"], dtype=np.float64)
    states = np.asarray(recording["states"], dtype=np.float64)
    bodies = bodies or [(0.45, 0.22)] * len(names)
    with open(path, "wb") as stream:
        writer = Writer(stream)
        writer.start(profile="", library="velqo")
        channels = _Channels(writer)
        # Contacts in time order between the rows, so that the file is in time order.
        pending = sorted(contacts, key=lambda c: c.step)
        next_contact = 0
        for row, t in enumerate(time):
            while next_contact < len(pending) and pending[next_contact].step * (dt or 0.0) <= t:
                _write_contact(channels, pending[next_contact], dt, names)
                next_contact += 1
            stamp = _stamp(t)
            for agent, name in enumerate(names):
                _write_agent(channels, name, states[row, agent], t, stamp)
            scene = _scene(states[row], names, bodies, stamp)
            channels.write("/bodies", "foxglove.SceneUpdate", t, scene)
            if scans is not None:
                _write_scans(channels, names, scans, row, states[row], t, stamp)
        for contact in pending[next_contact:]:
            _write_contact(channels, contact, dt, names)
        writer.finish()
    return path


class _Channels:
    """The writer's schemas and channels, registered at first use, in that order."""

    def __init__(self, writer):
        self._writer = writer
        self._schemas = {}
        self._channels = {}

    def write(self, topic, schema, t, message):
        if topic not in self._channels:
            if schema not in self._schemas:
                self._schemas[schema] = self._writer.register_schema(
                    name=schema, encoding="jsonschema", data=json.dumps(SCHEMAS[schema]).encode()
                )
            self._channels[topic] = self._writer.register_channel(
                topic=topic, message_encoding="json", schema_id=self._schemas[schema]
            )
        nanoseconds = round(t * 1e9)
        self._writer.add_message(
            channel_id=self._channels[topic],
            log_time=nanoseconds,
            publish_time=nanoseconds,
            data=json.dumps(message).encode(),
        )


def _stamp(t):
    nanoseconds = round(t * 1e9)
    return {"sec": nanoseconds // 1_000_000_000, "nsec": nanoseconds % 1_000_000_000}


def _pose(x, y, yaw):
    return {
        "position": {"x": x, "y": y, "z": 0.0},
        "orientation": {"x": 0.0, "y": 0.0, "z": math.sin(0.5 * yaw), "w": math.cos(0.5 * yaw)},
    }


def _write_agent(channels, name, state, t, stamp):
    x, y, yaw = (float(state[_FIELD[k]]) for k in ("pos.x", "pos.y", "yaw"))
    pose = {"timestamp": stamp, "frame_id": WORLD, "pose": _pose(x, y, yaw)}
    channels.write(f"/agents/{name}/pose", "foxglove.PoseInFrame", t, pose)
    speed = math.hypot(state[_FIELD["vel_body.x"]], state[_FIELD["vel_body.y"]])
    channels.write(f"/agents/{name}/speed", "velqo.Speed", t, {"timestamp": stamp, "speed": speed})


def _scene(states, names, bodies, stamp):
    entities = []
    for agent, name in enumerate(names):
        state = states[agent]
        length, width = bodies[agent]
        x, y, yaw = (float(state[_FIELD[k]]) for k in ("pos.x", "pos.y", "yaw"))
        cube = {
            "pose": _pose(x, y, yaw),
            "size": {"x": length, "y": width, "z": 0.1},
            "color": {"r": 0.12, "g": 0.47, "b": 1.0, "a": 1.0},
        }
        entities.append(
            {"timestamp": stamp, "frame_id": WORLD, "id": name, "cubes": [cube], "spheres": []}
        )
    return {"deletions": [], "entities": entities}


def _write_scans(channels, names, scans, row, states, t, stamp):
    lidar, ranges = scans
    half = 0.5 * lidar.fov
    for agent, name in enumerate(names):
        state = states[agent]
        x, y, yaw = (float(state[_FIELD[k]]) for k in ("pos.x", "pos.y", "yaw"))
        scan = {
            "timestamp": stamp,
            "frame_id": WORLD,
            "pose": _pose(
                x + lidar.mount_x * math.cos(yaw), y + lidar.mount_x * math.sin(yaw), yaw
            ),
            "start_angle": -half,
            "end_angle": half,
            "ranges": [float(r) for r in ranges[row, agent]],
            "intensities": [],
        }
        channels.write(f"/agents/{name}/scan", "foxglove.LaserScan", t, scan)


def _write_contact(channels, contact, dt, names):
    t = contact.step * (dt if dt is not None else 0.0)
    stamp = _stamp(t)
    record = {
        "timestamp": stamp,
        "agent": int(contact.agent),
        "other": int(contact.other),
        "x": contact.x,
        "y": contact.y,
        "normal_x": contact.normal_x,
        "normal_y": contact.normal_y,
        "impulse": contact.impulse,
    }
    channels.write("/contacts", "velqo.Contact", t, record)
    sphere = {
        "pose": _pose(contact.x, contact.y, 0.0),
        "size": {"x": 0.08, "y": 0.08, "z": 0.08},
        "color": {"r": 1.0, "g": 0.2, "b": 0.2, "a": 1.0},
    }
    entity = {
        "timestamp": stamp,
        "frame_id": WORLD,
        "id": f"contact {names[contact.agent]}",
        "cubes": [],
        "spheres": [sphere],
    }
    channels.write(
        "/contact_points", "foxglove.SceneUpdate", t, {"deletions": [], "entities": [entity]}
    )
