"""Sweeps give the same table and sweep hash whatever ran them: serially, on a process
pool, or on a real Dask cluster of two worker processes on the loopback interface."""

import concurrent.futures
import json
import os
import pathlib
import signal

import pytest
import velqo
from velqo import cli, sweeps
from velqo.sweeps.files import SweepFileError, load_sweep

pandas = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

CAR = pathlib.Path(__file__).resolve().parents[2] / "cars" / "default_1_10"
MU = "cars.main.tyres.front.mu_y0"
STEER = "agents.main.step_steer.steer"

SCENARIO = f"""\
schema_version = "1"
name = "short"
dt = 0.002
duration = 0.2
master_seed = 11

[[agents]]
name = "main"
car = {json.dumps(str(CAR))}
tier = "L1_Bicycle"
initial = {{ speed = 4.0 }}
step_steer = {{ target_speed = 4.0, steer = 0.1, t_step = 0.05 }}
"""

SPEED = "agents.main.initial.speed"
# 40 runs: two frictions, five speeds, two steers, both integrators; the seeds derived.
AXES = {
    MU: [0.8, 1.2],
    SPEED: [2.0, 3.0, 4.0, 5.0, 6.0],
    STEER: [0.1, 0.2],
    "integrator": ["rk4", "semi_implicit_euler"],
}
VARIATIONS = velqo.grid(**AXES)


@pytest.fixture(scope="module")
def scenario_file(tmp_path_factory):
    file = tmp_path_factory.mktemp("sweep") / "short.toml"
    file.write_text(SCENARIO, encoding="utf-8")
    return file


@pytest.fixture(scope="module")
def serial(scenario_file):
    return velqo.sweep(scenario_file, VARIATIONS, sweeps.SerialExecutor())


@pytest.fixture(scope="module")
def cluster():
    with (
        distributed.LocalCluster(
            processes=True,
            n_workers=2,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
        ) as local,
        distributed.Client(local) as client,
    ):
        yield local, client


def test_serial_table_in_run_order_with_derived_seeds(serial):
    frame = serial.to_dataframe()
    assert list(frame["run"]) == list(range(40))
    assert list(frame["seed"]) == [velqo.derive_seed(11, index) for index in range(40)]
    assert frame[MU].tolist() == [point[MU] for point in VARIATIONS]
    # Speeds, steers and integrators make different runs (this short run stays below the
    # friction limit, where the friction changes nothing).
    assert frame["trajectory_hash"].nunique() >= 20
    assert frame["configuration_digest"].nunique() > 1
    assert (frame["max_lateral_acceleration"] > 0).all()
    assert (frame["min_pack_voltage"] > 0).all()


def test_grid_order_last_key_fastest():
    assert velqo.grid(a=[1, 2], b=["x", "y"]) == [
        {"a": 1, "b": "x"},
        {"a": 1, "b": "y"},
        {"a": 2, "b": "x"},
        {"a": 2, "b": "y"},
    ]


def test_process_pool_and_dask_equal_serial(scenario_file, serial, cluster):
    _, client = cluster
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        pooled = velqo.sweep(scenario_file, VARIATIONS, pool, chunk_size=3)
    dasked = velqo.sweep(scenario_file, VARIATIONS, client.get_executor(), chunk_size=7)
    for result in (pooled, dasked):
        assert result.sweep_hash == serial.sweep_hash
        pandas.testing.assert_frame_equal(result.to_dataframe(), serial.to_dataframe())


def _pool_worker(pool):
    return next(iter(pool._processes))


@pytest.mark.parametrize("engine", ["process pool", "dask"])
def test_a_worker_dying_mid_sweep_never_yields_a_partial_table(
    engine, scenario_file, serial, cluster
):
    _, client = cluster
    pool = (
        concurrent.futures.ProcessPoolExecutor(max_workers=2) if engine == "process pool" else None
    )
    executor = pool or client.get_executor()
    # A Dask worker's process is known before the sweep; the nanny starts a new one.
    dask_worker = None if pool else sorted(client.run(os.getpid).values())[0]
    killed = []

    def kill_once(done, total):
        if not killed:
            killed.append(done)
            os.kill(_pool_worker(pool) if pool else dask_worker, signal.SIGKILL)

    try:
        result = velqo.sweep(scenario_file, VARIATIONS, executor, chunk_size=1, progress=kill_once)
    except velqo.SweepIncompleteError as error:
        assert error.missing and set(error.missing) <= set(range(40))
        assert str(error.missing[0]) in str(error)
        assert "did not finish" in str(error)
    else:
        assert result.sweep_hash == serial.sweep_hash
        pandas.testing.assert_frame_equal(result.to_dataframe(), serial.to_dataframe())
    finally:
        if pool:
            pool.shutdown(wait=True, cancel_futures=True)
    assert killed


def test_bad_sweep_file_lists_every_problem_with_its_key_path(scenario_file, tmp_path):
    file = tmp_path / "bad.toml"
    file.write_text(
        f"""\
scenario = {json.dumps(str(scenario_file))}
repeats = 0
colour = "red"
metric = "top_speed"
[grid]
"cars.main.tyres.front.mu_y0" = [1.0, -2.0]
"cars.nobody.mass" = [1.0]
"agents.main.tier" = ["L9"]
"cars.main.tyres.front.no_such_key" = [1.0]
"integrator" = []
""",
        encoding="utf-8",
    )
    with pytest.raises(SweepFileError) as caught:
        load_sweep(file)
    keys = {problem.key for problem in caught.value.problems}
    assert keys >= {
        "repeats",
        "colour",
        "metric",
        'grid."cars.main.tyres.front.mu_y0"',
        'grid."cars.nobody.mass"',
        'grid."agents.main.tier"',
        'grid."cars.main.tyres.front.no_such_key"',
        "grid.integrator",
    }
    assert "tyres.front.mu_y0" in str(caught.value)


def test_sweep_command_writes_table_picture_and_manifest(scenario_file, serial, tmp_path, capsys):
    file = tmp_path / "study.toml"
    file.write_text(
        f"""\
scenario = {json.dumps(str(scenario_file))}
chunk_size = 5
[grid]
"cars.main.tyres.front.mu_y0" = [0.8, 1.2]
"agents.main.initial.speed" = [2.0, 3.0, 4.0, 5.0, 6.0]
"agents.main.step_steer.steer" = [0.1, 0.2]
integrator = ["rk4", "semi_implicit_euler"]
""",
        encoding="utf-8",
    )
    out = tmp_path / "out"
    assert cli.main(["sweep", str(file), "--workers", "2", "--out", str(out)]) == 0
    manifest = json.loads((out / "sweep_manifest.json").read_text(encoding="utf-8"))
    assert manifest["sweep_hash"] == serial.sweep_hash
    assert manifest["configuration_digests"] == [row["configuration_digest"] for row in serial.rows]
    assert manifest["environments"] and not manifest["maths_fingerprints_differ"]
    table = pandas.read_parquet(out / "table.parquet")
    pandas.testing.assert_frame_equal(table, serial.to_dataframe())
    assert (out / "sweep.png").stat().st_size > 0
    assert serial.sweep_hash in capsys.readouterr().out
