"""Native loops at the edges of a process's life: the interpreter exiting while
a daemon thread is inside one, and fork() while another thread is inside one."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import velqo

DAEMON_AT_EXIT = textwrap.dedent(
    """
    import sys, threading, numpy, velqo
    call, threads = sys.argv[1], int(sys.argv[2])
    if call == "step_many":
        model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
        states, inputs = numpy.zeros((20000, 28)), numpy.zeros((20000, 2))
        def loop():
            while True:
                model.step_many(states, inputs, 0.001, threads=threads)
    else:
        config = velqo.SimulationConfig()
        config.threads = threads
        sim = velqo.Simulation(config)
        for i in range(64):
            spec = velqo.AgentSpec()
            spec.name = f"car{i}"
            spec.tier = velqo.Tier.L2_DoubleTrack
            spec.policy = velqo.constant_steer(velqo.ConstantSteerSpec())
            sim.add_agent(spec)
        def loop():
            sim.run(10**9)
    threading.Thread(target=loop, daemon=True).start()
    """
)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call", ["step_many", "run"])
def test_the_interpreter_exits_cleanly_with_a_daemon_thread_in_a_native_loop(call, threads):
    # Each exit lands at another point of the loop; a few tries cover the
    # points where the thread gives the interpreter lock back.
    for _ in range(4):
        done = subprocess.run(
            [sys.executable, "-c", DAEMON_AT_EXIT, call, str(threads)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (done.returncode, done.stderr) == (0, "")


# What is alive when the interpreter exits: each variant keeps a Python
# policy in a native object that the finalising thread destroys.
POLICY_ALIVE_AT_EXIT = {
    "agent spec": """
        spec = velqo.AgentSpec()
        spec.policy = policy
    """,
    "simulation": """
        sim = velqo.Simulation(velqo.SimulationConfig())
        spec = velqo.AgentSpec()
        spec.policy = policy
        sim.add_agent(spec)
    """,
    "simulation that ran on two threads": """
        config = velqo.SimulationConfig()
        config.threads = 2
        sim = velqo.Simulation(config)
        for i in range(4):
            spec = velqo.AgentSpec()
            spec.name = f"car{i}"
            spec.policy = policy
            sim.add_agent(spec)
        sim.run(10)
    """,
    "reference cycle": """
        class Holder:
            pass
        holder = Holder()
        holder.spec = velqo.AgentSpec()
        holder.spec.policy = lambda state, time, rng: (holder, velqo.DriveInput())[1]
        del holder
    """,
    "bound method of an object it belongs to": """
        class Driver:
            def __init__(self):
                self.spec = velqo.AgentSpec()
                self.spec.policy = self.decide
            def decide(self, state, time, rng):
                return velqo.DriveInput()
        driver = Driver()
    """,
}


@pytest.mark.parametrize("variant", POLICY_ALIVE_AT_EXIT)
def test_the_interpreter_exits_with_a_python_policy_still_alive(variant):
    script = "import velqo\ndef policy(state, time, rng):\n    return velqo.DriveInput()\n"
    script += textwrap.dedent(POLICY_ALIVE_AT_EXIT[variant])
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stderr) == (0, "")


# Python 3.12 on warns that forking a process with threads may deadlock; the
# point here is that velqo's own locks do not.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_during_a_batch_step_has_a_working_pool():
    model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
    busy_rows, busy_inputs = np.zeros((5000, 28)), np.ones((5000, 2))
    stop = threading.Event()

    def keep_stepping():
        while not stop.is_set():
            model.step_many(busy_rows, busy_inputs, 0.001, threads=2)

    rows, inputs = np.zeros((300, 28)), np.ones((300, 2))
    expected = rows.copy()
    model.step_many(expected, inputs, 0.001)
    stepper = threading.Thread(target=keep_stepping)
    stepper.start()
    statuses = []
    try:
        for _ in range(10):
            pid = os.fork()
            if pid == 0:
                # A child that hangs is ended by the alarm, and so fails.
                signal.alarm(20)
                model.step_many(rows, inputs, 0.001, threads=2)
                os._exit(0 if rows.tobytes() == expected.tobytes() else 1)
            statuses.append(os.waitpid(pid, 0)[1])
    finally:
        stop.set()
        stepper.join()
    assert statuses == [0] * 10
