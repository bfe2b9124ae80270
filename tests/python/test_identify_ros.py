"""Logs from ROS bags: rosbag2 (SQLite3 and MCAP) and ROS 1 bags written with
rosbags' own writers, read onto one time base; a missing topic or a topic of
another message type refused, naming it."""

import numpy as np
import pytest
import velqo

pytest.importorskip("pandas")
rosbags = pytest.importorskip("rosbags")
from rosbags.rosbag1 import Writer as Writer1  # noqa: E402
from rosbags.rosbag2 import StoragePlugin  # noqa: E402
from rosbags.rosbag2 import Writer as Writer2  # noqa: E402
from velqo.identify.ros import typestore  # noqa: E402

_COUNT = 200
_EPOCH = 1_700_000_000_000_000_000  # [ns] the bag's first odometry message


def _messages(store):
    """(topic, type, [(time ns, message)]) of 2 s of a car turning at 3 m/s."""
    header = store.types["std_msgs/msg/Header"]
    stamp = store.types["builtin_interfaces/msg/Time"]
    vector = store.types["geometry_msgs/msg/Vector3"]
    twist = store.types["geometry_msgs/msg/Twist"]
    pose = store.types["geometry_msgs/msg/Pose"]
    point = store.types["geometry_msgs/msg/Point"]
    quaternion = store.types["geometry_msgs/msg/Quaternion"]
    odometry, imu = [], []
    for k in range(_COUNT):
        t = _EPOCH + k * 10_000_000  # [ns] 100 Hz
        head = header(stamp=stamp(sec=t // 10**9, nanosec=t % 10**9), frame_id="odom")
        odometry.append(
            (
                t,
                store.types["nav_msgs/msg/Odometry"](
                    header=head,
                    child_frame_id="base_link",
                    pose=store.types["geometry_msgs/msg/PoseWithCovariance"](
                        pose=pose(
                            position=point(x=0.0, y=0.0, z=0.0),
                            orientation=quaternion(x=0.0, y=0.0, z=0.0, w=1.0),
                        ),
                        covariance=np.zeros(36),
                    ),
                    twist=store.types["geometry_msgs/msg/TwistWithCovariance"](
                        twist=twist(
                            linear=vector(x=3.0, y=0.01 * k, z=0.0),
                            angular=vector(x=0.0, y=0.0, z=0.5),
                        ),
                        covariance=np.zeros(36),
                    ),
                ),
            )
        )
        imu.append(
            (
                t + 2_000_000,
                store.types["sensor_msgs/msg/Imu"](
                    header=head,
                    orientation=quaternion(x=0.0, y=0.0, z=0.0, w=1.0),
                    orientation_covariance=np.zeros(9),
                    angular_velocity=vector(x=0.0, y=0.0, z=0.52),
                    angular_velocity_covariance=np.zeros(9),
                    linear_acceleration=vector(x=0.1, y=1.5, z=9.81),
                    linear_acceleration_covariance=np.zeros(9),
                ),
            )
        )
    drive_type = store.types["ackermann_msgs/msg/AckermannDriveStamped"]
    drive = store.types["ackermann_msgs/msg/AckermannDrive"]
    commands = [
        (
            _EPOCH + k * 20_000_000 - 1_000_000,
            drive_type(
                header=header(stamp=stamp(sec=0, nanosec=0), frame_id=""),
                drive=drive(
                    steering_angle=0.001 * k,
                    steering_angle_velocity=0.0,
                    speed=3.0,
                    acceleration=0.5,
                    jerk=0.0,
                ),
            ),
        )
        for k in range(_COUNT // 2)
    ]
    return [
        ("/odom", "nav_msgs/msg/Odometry", odometry),
        ("/imu", "sensor_msgs/msg/Imu", imu),
        ("/drive", "ackermann_msgs/msg/AckermannDriveStamped", commands),
    ]


def _write2(path, storage, skip=(), rename=None):
    store = typestore()
    with Writer2(path, version=9, storage_plugin=storage) as writer:
        for topic, kind, messages in _messages(store):
            if topic in skip:
                continue
            topic = (rename or {}).get(topic, topic)
            connection = writer.add_connection(topic, kind, typestore=store)
            for t, message in messages:
                writer.write(connection, t, store.serialize_cdr(message, kind))
    return path


def _write1(path):
    store = typestore()
    with Writer1(path) as writer:
        for topic, kind, messages in _messages(store):
            connection = writer.add_connection(topic, kind, typestore=store)
            for t, message in messages:
                writer.write(connection, t, store.serialize_ros1(message, kind))
    return path


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: _write2(tmp / "sqlite", StoragePlugin.SQLITE3),
        lambda tmp: _write2(tmp / "mcap", StoragePlugin.MCAP),
        lambda tmp: next((_write2(tmp / "m", StoragePlugin.MCAP)).glob("*.mcap")),
        lambda tmp: _write1(tmp / "car.bag"),
    ],
    ids=["rosbag2-sqlite3", "rosbag2-mcap", "mcap-file", "ros1"],
)
def test_a_bag_is_read_onto_one_time_base(tmp_path, make):
    table = velqo.load_log(make(tmp_path))
    assert list(table.columns) == [
        "time",
        "steer_cmd",
        "accel_cmd",
        "vx",
        "vy",
        "yaw_rate",
        "ax",
        "ay",
    ]
    assert np.allclose(np.diff(table["time"]), 0.01)
    assert np.allclose(table["vx"], 3.0) and np.allclose(table["yaw_rate"], 0.52)  # the gyro's
    assert np.allclose(table["ay"], 1.5) and np.allclose(table["accel_cmd"], 0.5)
    # Commands held: each 50 Hz command for two 100 Hz samples.
    steer = table["steer_cmd"].to_numpy()
    assert np.allclose(steer[:6], [0.0, 0.0, 0.001, 0.001, 0.002, 0.002], atol=1e-7)
    # Measurements interpolated: odometry's lateral speed grows by 0.01 m/s a sample.
    assert np.allclose(np.diff(table["vy"]), 0.01)


def test_a_bag_without_a_topic_or_with_another_type_is_refused_naming_the_topic(tmp_path):
    bag = _write2(tmp_path / "no_imu", StoragePlugin.SQLITE3, skip=("/imu",))
    with pytest.raises(
        velqo.LogError, match=r"no_imu: topic /imu \(imu, sensor_msgs/msg/Imu\) is missing"
    ):
        velqo.load_log(bag)
    from velqo.identify.ros import read_bag

    with pytest.raises(
        velqo.LogError, match=r"topic /odom: message type nav_msgs/msg/Odometry is not the imu's"
    ):
        read_bag(bag, topics={"imu": "/odom"})
    assert len(read_bag(bag, topics={"imu": None})) > 100


def test_a_bag_of_other_topic_names_is_read_through_a_topic_map(tmp_path):
    names = {"/odom": "/car/odometry", "/imu": "/car/imu/data", "/drive": "/car/ackermann"}
    bag = _write2(tmp_path / "renamed", StoragePlugin.SQLITE3, rename=names)
    with pytest.raises(velqo.LogError, match=r"topic /odom \(odometry"):
        velqo.load_log(bag)
    topics = {"odometry": "/car/odometry", "imu": "/car/imu/data", "drive": "/car/ackermann"}
    expected = velqo.load_log(_write2(tmp_path / "plain", StoragePlugin.SQLITE3))
    assert velqo.load_log(bag, topics=topics).equals(expected)


@pytest.mark.parametrize(
    ("topics", "message"),
    [
        ({"odom": "/odom"}, r"topics: 'odom' is not a role; .*\(did you mean 'odometry'\?\)"),
        ({"drive": None}, r"topics: the drive topic must be a topic name, got None"),
        ({"imu": "imu"}, r"topics: the imu topic must be a topic name such as '/imu', or None"),
        (["/odom"], r"topics must map roles to topic names"),
    ],
)
def test_a_topic_map_that_names_no_role_or_no_topic_is_refused(tmp_path, topics, message):
    bag = _write2(tmp_path / "bag", StoragePlugin.SQLITE3)
    with pytest.raises(ValueError, match=message):
        velqo.load_log(bag, topics=topics)
    with pytest.raises(ValueError, match=message):
        velqo.identify([bag], velqo.VehicleParams(), free=["c_alpha_f"], topics=topics)


def test_command_takes_topics_role_by_role(tmp_path, capsys):
    from velqo.cli import main

    bag = _write2(tmp_path / "bag", StoragePlugin.SQLITE3)
    velqo.save_car(velqo.VehicleParams(), tmp_path / "car")
    arguments = ["identify", str(bag), "--car", str(tmp_path / "car"), "--free", "c_alpha_f"]
    assert main([*arguments, "--topic", "gyro=/imu", "--out", str(tmp_path / "out")]) == 2
    assert "'gyro' is not a role" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
    with pytest.raises(SystemExit):
        main([*arguments, "--topic", "imu", "--out", str(tmp_path / "out")])
    assert "must be ROLE=TOPIC" in capsys.readouterr().err
