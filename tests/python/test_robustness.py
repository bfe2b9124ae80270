"""What no sequence of Python calls may do: ignore Ctrl-C, crash the
interpreter, leak a simulation through its own policy, change a built model,
or write a manifest that is not UTF-8 or not where the user asked."""

import copy
import errno
import gc
import signal
import subprocess
import sys
import textwrap
import time
import weakref

import numpy as np
import pytest
import velqo


def agent(name="car", tier=velqo.Tier.L1_Bicycle, policy=None):
    spec = velqo.AgentSpec()
    spec.name = name
    spec.tier = tier
    spec.policy = policy
    return spec


INTERRUPTED_RUN = textwrap.dedent(
    """
    import sys, time, velqo
    sim = velqo.make_conformance_run()
    print("ready", flush=True)
    try:
        sim.{call}
    except KeyboardInterrupt:
        pass
    stopped = sim.step_count
    print(stopped, time.monotonic(), flush=True)
    assert sim.trajectory_hash() == sim.manifest().trajectory_hash
    sim.run(1000)
    print(sim.trajectory_hash(), flush=True)
    """
)


@pytest.mark.parametrize("call", ["run_for(60000.0)", "run(60_000_000)"])
def test_ctrl_c_stops_a_long_run_between_whole_steps(call):
    with subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_RUN.format(call=call)], stdout=subprocess.PIPE, text=True
    ) as child:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stopped, stopped_at = child.stdout.readline().split()
        final_hash = child.stdout.readline().strip()
        assert child.wait(timeout=60) == 0
    # Minutes of work were left: the run ended on the signal, not on its own.
    assert float(stopped_at) - sent < 5.0
    reference = velqo.make_conformance_run()
    reference.run(int(stopped) + 1000)
    assert final_hash == reference.trajectory_hash()


def test_interrupted_replay_keeps_the_steps_it_did():
    # A log long enough (about 10 ms to replay) that the timer lands inside a replay
    # even when the process is descheduled for a while.
    logged_steps = 30_000
    sim = velqo.make_conformance_run()
    sim.set_input_logging(True)
    sim.run(logged_steps)
    log = sim.input_log_array()

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # On a loaded machine the timer may fire between two replays, where there is
    # nothing to test: then it is armed again.
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for _ in range(50):
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            with pytest.raises(KeyboardInterrupt):
                for _ in range(10_000):  # until the timer fires
                    sim.replay(log)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if 0 < sim.step_count < logged_steps:
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert 0 < sim.step_count < logged_steps
    steps = sim.step_count
    reference = velqo.make_conformance_run()
    reference.run(steps)
    assert sim.trajectory_hash() == reference.trajectory_hash()


def test_input_log_array_is_compact_and_replays():
    sim = velqo.Simulation()
    for i in range(3):
        sim.add_agent(
            agent(f"car{i}", policy=lambda s, t, r: velqo.DriveInput(0.1 * t, 1.0 + r.uniform()))
        )
    sim.set_input_logging(True)
    sim.run(50)
    log = sim.input_log_array()
    assert log.shape == (50, 3, 2) and log.dtype == np.float64
    flat = sim.input_log()
    assert [log[7, 2, 0], log[7, 2, 1]] == [flat[7 * 3 + 2].steer_cmd, flat[7 * 3 + 2].accel_cmd]
    expected = sim.trajectory_hash()
    sim.replay(log)
    assert (sim.step_count, sim.trajectory_hash()) == (50, expected)
    sim.replay(log[:, :, :].copy(order="F"))  # any layout of float64 will do
    assert sim.trajectory_hash() == expected
    for bad in (log[:, :2], log.astype(np.float32), log[0]):
        with pytest.raises(ValueError, match=r"shape \(steps, 3, 2\)"):
            sim.replay(bad)
    assert velqo.Simulation().input_log_array().shape == (0, 0, 2)


def test_a_policy_referring_to_its_simulation_is_collected():
    sim = velqo.Simulation()
    # Bound as defaults: a closure's cell is emptied by `del` below, which would
    # break the cycle the test is about.
    spec = agent(policy=lambda s, t, r, sim=sim: velqo.DriveInput(0.0, float(sim.agent_count)))
    sim.add_agent(spec)
    sim.run(2)
    spec.policy = lambda s, t, r, spec=spec: spec and velqo.DriveInput()  # refers to itself too
    alive_sim, alive_spec = weakref.ref(sim), weakref.ref(spec)
    del sim, spec
    gc.collect()
    assert alive_sim() is None and alive_spec() is None


def test_a_models_parameters_cannot_be_changed():
    sim = velqo.Simulation()
    sim.add_agent(agent(tier=velqo.Tier.L2_DoubleTrack))
    model = sim.model(0)
    params = model.params
    assert isinstance(params, velqo.VehicleParams) and params.mass == 3.5
    assert params.tyre_front.mu_y0 == 1.1
    for assign in (
        lambda: setattr(params, "mu_clip", 0.05),
        lambda: setattr(params, "mass", -5.0),
        lambda: setattr(params.tyre_front, "mu_y0", 0.5),
        lambda: delattr(params, "mass"),
    ):
        with pytest.raises(AttributeError, match=r"fixed at creation.*create a new model"):
            assign()
    assert model.params.mu_clip == 1.1
    changed = copy.copy(model.params)
    changed.mass = 4.0
    changed.tyre_front = copy.copy(model.params.tyre_front)
    changed.tyre_front.mu_y0 = 0.9
    assert velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, changed).params.mass == 4.0
    assert sim.manifest().agents[0].params_digest == "7babfa471934f533"


@pytest.mark.parametrize("field", ["mass", "lf", "izz"])
def test_infinite_values_are_refused(field):
    params = velqo.VehicleParams()
    setattr(params, field, float("inf"))
    assert params.validate() == f"{field} must be finite"
    params = velqo.VehicleParams()
    params.tyre_rear.curvature_e = float("-inf")
    assert params.validate() == "tyre curvature_e must be finite"
    params.tyre_rear.curvature_e = 0.42
    params.v_max = float("inf")  # no speed limit
    assert params.validate() is None
    config = velqo.SimulationConfig()
    config.dt = float("inf")
    with pytest.raises(ValueError, match=r"^velqo_sim: dt must be finite \[s\]$"):
        velqo.Simulation(config)


def test_text_fields_take_str_only():
    spec = velqo.AgentSpec()
    config = velqo.SimulationConfig()
    for owner, field in ((spec, "name"), (config, "schema_version")):
        with pytest.raises(TypeError, match=f"{field} must be str, not bytes"):
            setattr(owner, field, b"\xff\xfe")
    spec.name = "caf\u00e9 \U0001f697"
    sim = velqo.Simulation()
    sim.add_agent(spec)
    sim.manifest().to_json().encode("utf-8")


BOUND_CLASSES = sorted(
    (
        value
        for value in vars(velqo).values()
        if isinstance(value, type)
        and value.__module__ == "_velqo"
        and not issubclass(value, Exception)
    ),
    key=lambda cls: cls.__name__,
)


@pytest.mark.parametrize("cls", BOUND_CLASSES, ids=lambda cls: cls.__name__)
def test_no_object_without_its_constructor(cls):
    for allocate in (cls.__new__, object.__new__):
        with pytest.raises(TypeError):
            allocate(cls)
    subclass = type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        subclass.__new__(subclass)


def test_construction_still_works_after_the_guard():
    class Named(velqo.AgentSpec):
        def __init__(self, name):
            super().__init__()
            self.name = name

    assert Named("x").name == "x"
    assert velqo.Tier(1) == velqo.Tier.L1_Bicycle and velqo.Simulation().agent_count == 0


def test_save_raises_with_the_errno_and_the_path(tmp_path):
    sim = velqo.make_conformance_run()
    manifest = sim.manifest()
    manifest.save(tmp_path / "m.json")  # os.PathLike is fine
    assert (tmp_path / "m.json").read_text() == manifest.to_json()
    cases = [
        (tmp_path / "missing" / "m.json", FileNotFoundError, errno.ENOENT),
        (tmp_path, IsADirectoryError, errno.EISDIR),
        (str(tmp_path / "m.json") + "\0.txt", OSError, errno.EINVAL),
    ]
    for path, kind, code in cases:
        with pytest.raises(kind) as failure:
            manifest.save(path)
        assert failure.value.errno == code and failure.value.filename == str(path)
        assert manifest.write(path) is False
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


# Python 3.12 on warns that forking a process with threads may deadlock; the
# point here is that velqo's own threads do not.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_threads_keep_working_in_a_forked_child():
    """The workers of a simulation or a batch step do not survive fork(): the
    child starts its own and gets the parent's results."""
    import os

    config = velqo.SimulationConfig()
    config.threads = 2
    sim = velqo.Simulation(config)
    for i in range(100):
        spec = velqo.AgentSpec()
        spec.initial_state.vel_body.x = 1.0 + 0.01 * i
        sim.add_agent(spec)
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    rows, inputs = np.zeros((200, 28)), np.ones((200, 2))
    sim.run(10)
    model.step_many(rows, inputs, 0.001, threads=2)  # both pools started before the fork

    def advance():
        sim.run(10)
        model.step_many(rows, inputs, 0.001, threads=2)
        return (sim.trajectory_hash() + rows.tobytes().hex()).encode()

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, advance())
        finally:
            os._exit(0)
    os.close(write_end)
    expected = advance()
    received = b""
    while chunk := os.read(read_end, 65536):
        received += chunk
    os.waitpid(pid, 0)
    assert received == expected
