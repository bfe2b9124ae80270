"""Threads: native loops run without the interpreter lock, a simulation refuses
a second thread while it runs, an array refuses a second batch call that
would step it meanwhile, long batch calls answer Ctrl-C, and a simulation's
own threads change nothing but the speed, with native and with Python
policies."""

import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import velqo

TIERS = [velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack]


def wander(state, time, rng):
    return velqo.DriveInput(
        0.05 * time + 0.02 * rng.normal(),
        (3.0 - state.vel_body.x) * 2.0 + 0.1 * rng.uniform(-1.0, 1.0),
    )


def fleet(agents, threads, python_policies, maths=velqo.Maths.CLibrary):
    config = velqo.SimulationConfig()
    config.threads = threads
    config.maths = maths
    config.master_seed = 7
    sim = velqo.Simulation(config)
    for i in range(agents):
        spec = velqo.AgentSpec()
        spec.name = f"car{i}"
        spec.tier = TIERS[i % 3]
        spec.initial_state.vel_body.x = 2.0 + 0.01 * i
        spec.policy = wander if python_policies else None
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.record(2)
    return sim


def outcome(sim):
    """Everything of a run that must not depend on the thread count."""
    recording = sim.recording()
    return (
        sim.trajectory_hash(),
        [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)],
        sim.states().view(np.uint64).tolist(),
        sim.input_log_array().view(np.uint64).tolist(),
        sim.manifest().to_json(),
        [recording[key].view(np.uint64).tolist() for key in sorted(recording)],
    )


@pytest.mark.parametrize(
    "maths", [velqo.Maths.CLibrary, velqo.Maths.Portable], ids=lambda m: m.name
)
@pytest.mark.parametrize("python_policies", [False, True], ids=["native", "python"])
@pytest.mark.parametrize("agents", [1, 7, 300])
def test_every_thread_count_gives_the_serial_run(agents, python_policies, maths):
    serial = fleet(agents, 1, python_policies, maths)
    serial.run(30)
    expected = outcome(serial)
    for threads in (2, 3, 8):
        sim = fleet(agents, threads, python_policies, maths)
        sim.advance()
        sim.run(29)
        assert outcome(sim) == expected, f"{threads} threads"


def test_threads_setting():
    config = velqo.SimulationConfig()
    assert config.threads == 1
    config.threads = 0
    assert velqo.Simulation(config).step_count == 0
    for wrong in (-1, 2**64, 1.0, "2"):
        with pytest.raises(TypeError, match=r"^SimulationConfig.threads must be an integer from 0"):
            config.threads = wrong
    config.threads = 1025
    with pytest.raises(ValueError, match="threads must be at most 1024"):
        velqo.Simulation(config)


def test_two_simulations_in_two_threads_give_the_serial_hashes():
    def conformance(tier):
        spec = velqo.ConformanceSpec()
        spec.tier = tier
        sim = velqo.make_conformance_run(spec)
        sim.record(2)
        return sim

    runs = [
        conformance(velqo.Tier.L2_DoubleTrack),
        conformance(velqo.Tier.L1_Bicycle),
        fleet(40, 2, True),
        fleet(40, 1, False),
    ]
    serial = [
        conformance(velqo.Tier.L2_DoubleTrack),
        conformance(velqo.Tier.L1_Bicycle),
        fleet(40, 2, True),
        fleet(40, 1, False),
    ]
    for sim in serial:
        sim.run(400)
    workers = [threading.Thread(target=sim.run, args=(400,)) for sim in runs]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert [outcome(s) for s in runs] == [outcome(s) for s in serial]


def test_a_running_simulation_refuses_other_threads():
    entered, release = threading.Event(), threading.Event()

    def waiting_policy(state, time, rng):
        if time == 0.0:
            entered.set()
            release.wait()  # gives up the interpreter lock while it waits
        return velqo.DriveInput()

    sim = fleet(3, 2, False)
    sim.stop_recording()
    spec = velqo.AgentSpec()
    spec.policy = waiting_policy
    sim.add_agent(spec)
    sim.record()
    view = sim.state(0)
    runner = threading.Thread(target=sim.run, args=(5,))
    runner.start()
    assert entered.wait(timeout=60)
    calls = [
        lambda: sim.add_agent(velqo.AgentSpec()),
        sim.advance,
        lambda: sim.run(1),
        lambda: sim.run_for(0.001),
        sim.reset,
        lambda: sim.replay([]),
        lambda: sim.state(0),
        lambda: sim.diagnostics(0),
        lambda: sim.model(0),
        lambda: sim.rng(0),
        sim.states,
        lambda: sim.step_count,
        lambda: sim.time,
        lambda: sim.agent_count,
        lambda: sim.dt,
        sim.trajectory_hash,
        lambda: sim.agent_trajectory_hash(0),
        sim.manifest,
        lambda: sim.set_input_logging(False),
        lambda: sim.input_logging,
        sim.input_log,
        sim.input_log_array,
        lambda: sim.record(1),
        sim.stop_recording,
        sim.recording,
    ]
    try:
        for call in calls:
            with pytest.raises(RuntimeError, match=r"running a loop .* in another thread"):
                call()
        assert view.vel_body.x == 2.0  # a view reads without the simulation's methods
    finally:
        release.set()
        runner.join()
    assert sim.step_count == 5 and sim.agent_count == 4


def test_a_native_loop_lets_other_threads_run():
    """Another thread finds the simulation busy while its native loop runs, so
    it ran during the loop; it then stops the run with Ctrl-C."""
    sim = velqo.make_conformance_run()
    finished = threading.Event()
    seen_busy = []

    def watch():
        while not finished.is_set():
            try:
                _ = sim.step_count  # raises while the native loop runs
            except RuntimeError:
                seen_busy.append(True)
                # To the thread running the loop: a process-wide signal may land
                # on this thread, which is about to end (under ThreadSanitizer,
                # which defers a signal to the receiving thread's next library
                # call, it then never arrives).
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sim.run(20_000_000)
    finally:
        finished.set()
        watcher.join()
    assert seen_busy and 0 < sim.step_count < 20_000_000


def test_step_many_from_several_threads_at_once():
    model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
    start = np.zeros((300, 28))
    start[:, velqo.STATE_FIELDS.index("vel_body.x")] = np.linspace(0.0, 9.0, 300)
    start[:, velqo.STATE_FIELDS.index("soc")] = 1.0
    inputs = np.column_stack([np.linspace(-0.3, 0.3, 300), np.linspace(-5.0, 5.0, 300)])
    expected = start.copy()
    for _ in range(20):
        model.step_many(expected, inputs, 0.001)
    results = [start.copy() for _ in range(4)]

    def run(rows, threads):
        for _ in range(20):
            model.step_many(rows, inputs, 0.001, threads=threads)

    workers = [
        threading.Thread(target=run, args=(rows, threads))
        for rows, threads in zip(results, (1, 2, 3, 2))
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for rows in results:
        assert np.array_equal(rows.view(np.uint64), expected.view(np.uint64))


def moving_rows(n):
    rows = np.zeros((n, 28))
    rows[:, velqo.STATE_FIELDS.index("vel_body.x")] = np.linspace(1.0, 9.0, n)
    rows[:, velqo.STATE_FIELDS.index("soc")] = 1.0
    return rows


# (what the second thread calls while the first steps `states`, the argument refused)
SHARED_ARRAYS = [
    (lambda model, states, inputs: model.step_many(states, inputs, 0.001), "states"),
    (lambda model, states, inputs: model.step_many(states[10:20], inputs[10:20], 0.001), "states"),
    (
        lambda model, states, inputs: model.step_many(
            np.zeros((100, 28)), states.reshape(-1)[:200].reshape(100, 2), 0.001
        ),
        "inputs",
    ),
    (lambda model, states, inputs: model.linearize_many(states, inputs, 0.001), "states"),
]


@pytest.mark.parametrize("call, name", SHARED_ARRAYS)
def test_an_array_being_stepped_refuses_another_call(call, name):
    """While one thread steps an array, a call from another thread that would
    step or read the same memory is refused, and the first call's rows end as
    if it had run alone."""
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states, inputs = moving_rows(100), np.full((100, 2), 0.1)
    substeps = 50_000  # about a second
    expected = states.copy()
    model.step_many(expected, inputs, 0.001, substeps=substeps)
    refusals = []

    def second():
        time.sleep(0.2)  # the first call is under way by then
        while runner.is_alive():
            try:
                call(model, states, inputs)
            except RuntimeError as refusal:
                refusals.append(str(refusal))
                return

    runner = threading.Thread(
        target=model.step_many, args=(states, inputs, 0.001), kwargs={"substeps": substeps}
    )
    watcher = threading.Thread(target=second)
    runner.start()
    watcher.start()
    runner.join()
    watcher.join()
    assert re.match(rf"(step_many|linearize_many)\(\): {name} shares memory with", refusals[0])
    assert np.array_equal(states.view(np.uint64), expected.view(np.uint64))
    # Once the call has returned the array serves the next one.
    call(model, states, inputs)


LONG_CALL = textwrap.dedent(
    """
    import time
    import numpy as np
    import velqo
    model = velqo.VehicleModel.create(velqo.Tier.{tier}, velqo.VehicleParams())
    states = np.zeros(({rows}, 28))
    states[:, velqo.STATE_FIELDS.index("vel_body.x")] = 5.0
    states[:, velqo.STATE_FIELDS.index("soc")] = 1.0
    inputs = np.full(({rows}, 2), 0.1)
    state, drive = velqo.array_to_states(states[:1])[0], velqo.DriveInput(0.1, 0.1)
    print("ready", flush=True)
    try:
        model.{call}
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.monotonic(), flush=True)
    """
)


# Each takes minutes when not interrupted.
@pytest.mark.parametrize(
    "tier, rows, call",
    [
        ("L2_DoubleTrack", 200_000, "step_many(states, inputs, 0.01, substeps=500)"),
        ("L2_DoubleTrack", 200_000, "step_many(states, inputs, 0.01, threads=3, substeps=500)"),
        ("L2_DoubleTrack", 1_000, "step_many(states, inputs, 0.01, substeps=100_000)"),
        ("L2_DoubleTrack", 100_000, "linearize_many(states, inputs, 0.01, substeps=100)"),
        (
            "L2_DoubleTrack",
            100_000,
            "linearize_many(states, inputs, 0.01, threads=2, substeps=100)",
        ),
        ("L1_Bicycle", 1, "max_stable_dt(state, drive, substeps=1_000_000)"),
    ],
)
def test_ctrl_c_stops_a_long_batch_call(tier, rows, call):
    script = LONG_CALL.format(tier=tier, rows=rows, call=call)
    with subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True
    ) as child:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        answer, answered_at = child.stdout.readline().split()
        assert child.wait(timeout=60) == 0
    assert answer == "KeyboardInterrupt"
    # Well under a second here; the margin is for a loaded machine or a sanitizer.
    assert float(answered_at) - sent < 5.0


def test_a_signal_handler_may_step_other_arrays_during_a_long_call():
    """The interrupt check runs Python's signal handlers while the long call
    holds the shared pool: a handler's own threaded call steps on its thread
    alone, to the same rows, rather than wait for that pool."""
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states, inputs = moving_rows(100), np.full((100, 2), 0.1)
    expected = states.copy()
    model.step_many(expected, inputs, 0.001, substeps=50_000)
    small_expected = moving_rows(64)
    model.step_many(small_expected, inputs[:64].copy(), 0.001)
    handled = []

    def handler(signum, frame):
        rows = moving_rows(64)
        model.step_many(rows, inputs[:64].copy(), 0.001, threads=2)
        handled.append(rows)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        model.step_many(states, inputs, 0.001, threads=2, substeps=50_000)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(handled) == 1
    assert np.array_equal(handled[0].view(np.uint64), small_expected.view(np.uint64))
    assert np.array_equal(states.view(np.uint64), expected.view(np.uint64))
