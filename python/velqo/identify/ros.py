"""Logs from a car's own recorder: ROS bags, read through the `rosbags` package
(`pip install 'velqo[ros]'`, no ROS installation needed).

A bag is a rosbag2 folder (SQLite3 or MCAP storage), the `.mcap` file in one, or
a ROS 1 `.bag` file. TOPICS maps each role to its topic (DEFAULT_TOPICS, the
names small-scale racing stacks use):

    odometry  nav_msgs/msg/Odometry: twist.twist.linear.x, .y -> vx, vy;
              twist.twist.angular.z -> yaw_rate (the twist is in the body frame)
    imu       sensor_msgs/msg/Imu: angular_velocity.z -> yaw_rate (the gyro's,
              in place of the odometry's); linear_acceleration.x, .y -> ax, ay
    drive     ackermann_msgs/msg/AckermannDriveStamped: drive.steering_angle ->
              steer_cmd, drive.acceleration -> accel_cmd

The time base: an even grid at the median interval of the odometry's bag
timestamps, from the first odometry message after the first command to the last
odometry message; measurements are interpolated linearly onto it, commands held
(the last command at or before each grid time). Topic "imu" may be None (a bag
without an IMU); `checked_topics` tells what else a topic map may hold.
"""

import pathlib

import numpy as np

from .logs import LogError

DEFAULT_TOPICS = {"odometry": "/odom", "imu": "/imu", "drive": "/drive"}
_TYPES = {
    "odometry": "nav_msgs/msg/Odometry",
    "imu": "sensor_msgs/msg/Imu",
    "drive": "ackermann_msgs/msg/AckermannDriveStamped",
}
_ACKERMANN_DRIVE = """\
float32 steering_angle
float32 steering_angle_velocity
float32 speed
float32 acceleration
float32 jerk
"""
_ACKERMANN_DRIVE_STAMPED = """\
std_msgs/Header header
ackermann_msgs/AckermannDrive drive
"""
BAG_SUFFIXES = (".bag", ".mcap", ".db3")


def is_bag(path):
    path = pathlib.Path(path)
    return path.suffix.lower() in BAG_SUFFIXES or (path / "metadata.yaml").is_file()


def typestore():
    """The message types a bag may hold without their definitions: ROS 2's standard
    ones and the Ackermann drive messages, registered from their definitions."""
    from rosbags.typesys import Stores, get_types_from_msg, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    types = get_types_from_msg(_ACKERMANN_DRIVE, "ackermann_msgs/msg/AckermannDrive")
    types.update(
        get_types_from_msg(_ACKERMANN_DRIVE_STAMPED, "ackermann_msgs/msg/AckermannDriveStamped")
    )
    store.register(types)
    return store


def checked_topics(topics):
    """DEFAULT_TOPICS with TOPICS (a mapping of role to topic name) laid over it;
    ValueError naming `topics` for a role that is none of DEFAULT_TOPICS' (with the
    nearest role), a topic name that is not a text starting with "/", or None for a
    role other than "imu" (odometry and commands are what a fit needs)."""
    from ..names import nearest

    if topics is None:
        return dict(DEFAULT_TOPICS)
    if not hasattr(topics, "items"):
        raise ValueError(f"topics must map roles to topic names, got {topics!r}")
    for role, topic in topics.items():
        if role not in DEFAULT_TOPICS:
            raise ValueError(
                f"topics: {role!r} is not a role; the roles are "
                f"{', '.join(DEFAULT_TOPICS)}{nearest(role, DEFAULT_TOPICS)}"
            )
        if topic is None and role == "imu":
            continue
        if not (isinstance(topic, str) and topic.startswith("/") and len(topic) > 1):
            allowed = "a topic name such as '/imu', or None" if role == "imu" else "a topic name"
            raise ValueError(f"topics: the {role} topic must be {allowed}, got {topic!r}")
    return {**DEFAULT_TOPICS, **topics}


def read_bag(path, topics=None):
    """The log in the bag PATH as a pandas DataFrame of the log's columns; LogError
    naming the bag and the topic for one missing or of another message type.
    TOPICS: roles mapped to other topic names than DEFAULT_TOPICS' (checked_topics)."""
    try:
        from rosbags.highlevel import AnyReader
    except ImportError as error:
        raise LogError(
            f"{path}: reading a ROS bag needs rosbags: pip install 'velqo[ros]'"
        ) from error
    topics = checked_topics(topics)
    path = pathlib.Path(path)
    opened = path.parent if path.suffix.lower() in (".mcap", ".db3") else path
    series = {}
    try:
        with AnyReader([opened], default_typestore=typestore()) as reader:
            for role, topic in topics.items():
                if topic is not None:
                    series[role] = _messages(reader, path, role, topic)
    except LogError:
        raise
    except Exception as error:  # rosbags' own errors: a corrupt or unknown bag
        raise LogError(f"{path}: cannot be read as a ROS bag: {error}") from error
    return _one_time_base(series, path, topics)


def _messages(reader, path, role, topic):
    """(times [ns], messages) of TOPIC, checked to be of the ROLE's type."""
    connections = [c for c in reader.connections if c.topic == topic]
    if not connections:
        held = ", ".join(sorted({c.topic for c in reader.connections})) or "none"
        raise LogError(
            f"{path}: topic {topic} ({role}, {_TYPES[role]}) is missing (topics: {held}); "
            f"name the {role} topic in topics="
        )
    for connection in connections:
        if connection.msgtype != _TYPES[role]:
            raise LogError(
                f"{path}: topic {topic}: message type {connection.msgtype} is not the "
                f"{role}'s {_TYPES[role]}"
            )
    times, messages = [], []
    for connection, timestamp, raw in reader.messages(connections=connections):
        times.append(timestamp)
        messages.append(reader.deserialize(raw, connection.msgtype))
    if len(times) < 3:
        raise LogError(f"{path}: topic {topic}: {len(times)} messages; a log needs at least 3")
    return np.array(times, dtype=np.int64), messages


def _one_time_base(series, path, topics):
    import pandas as pd

    odometry_times, odometry = series["odometry"]
    drive_times, drive = series["drive"]
    start = (
        int(odometry_times[odometry_times >= drive_times[0]][0])
        if np.any(odometry_times >= drive_times[0])
        else None
    )
    if start is None:
        raise LogError(f"{path}: topic {topics['drive']}: no command before the last odometry")
    interval = int(np.median(np.diff(odometry_times)))
    grid = np.arange(start, int(odometry_times[-1]) + 1, interval, dtype=np.int64)
    columns = {"time": (grid - grid[0]) * 1e-9}
    held = np.searchsorted(drive_times, grid, side="right") - 1
    columns["steer_cmd"] = np.array([drive[k].drive.steering_angle for k in held], dtype=float)
    columns["accel_cmd"] = np.array([drive[k].drive.acceleration for k in held], dtype=float)
    twist = [m.twist.twist for m in odometry]
    for name, values in (
        ("vx", [t.linear.x for t in twist]),
        ("vy", [t.linear.y for t in twist]),
        ("yaw_rate", [t.angular.z for t in twist]),
    ):
        columns[name] = np.interp(grid, odometry_times, np.array(values, dtype=float))
    if "imu" in series:
        imu_times, imu = series["imu"]
        for name, values in (
            ("yaw_rate", [m.angular_velocity.z for m in imu]),
            ("ax", [m.linear_acceleration.x for m in imu]),
            ("ay", [m.linear_acceleration.y for m in imu]),
        ):
            columns[name] = np.interp(grid, imu_times, np.array(values, dtype=float))
    return pd.DataFrame(columns)
