"""Model revisions through every door: the model factory, the simulation, the
conformance run and its command, scenario files, manifests, verify and pickling."""

import json
import pathlib
import pickle
import subprocess
import sys

import pytest
import velqo

# The conformance run of R2 (from rest) in velqo's own maths: the same on every platform.
R2_PORTABLE_HASHES = {
    ("L0_Kinematic", "RK4"): "886eb2ead3deaf1e",
    ("L0_Kinematic", "SemiImplicitEuler"): "8163e60497f02be9",
    ("L1_Bicycle", "RK4"): "9db9ef96f72efa1a",
    ("L1_Bicycle", "SemiImplicitEuler"): "a5189159c396afd4",
    ("L2_DoubleTrack", "RK4"): "c7975cbb42f47f3f",
    ("L2_DoubleTrack", "SemiImplicitEuler"): "e61f99ca542ae14e",
}


def test_names_defaults_repr_and_refusal():
    assert (velqo.Revision.R1.value, velqo.Revision.R2.value) == (1, 2)
    params = velqo.VehicleParams()
    default = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params)
    revised = velqo.VehicleModel.create(
        velqo.Tier.L2_DoubleTrack, params, maths=velqo.Maths.Portable, revision=velqo.Revision.R2
    )
    assert default.revision == velqo.Revision.R1 and revised.revision == velqo.Revision.R2
    assert repr(default) == "VehicleModel(tier=L1_Bicycle, integrator=rk4)"
    assert repr(revised) == (
        "VehicleModel(tier=L2_DoubleTrack, integrator=rk4, maths=portable, revision=R2)"
    )
    assert velqo.SimulationConfig().revision == velqo.Revision.R1
    assert velqo.ConformanceSpec().revision == velqo.Revision.R1
    with pytest.raises(ValueError, match=r"^Unknown model revision\.$"):
        velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params, revision=velqo.Revision(3))
    config = velqo.SimulationConfig()
    config.revision = velqo.Revision(0)
    with pytest.raises(ValueError, match=r"^Unknown model revision\.$"):
        velqo.Simulation(config)


@pytest.mark.parametrize("tier, integrator", sorted(R2_PORTABLE_HASHES))
def test_r2_portable_conformance_hashes(tier, integrator):
    spec = velqo.conformance_spec(velqo.Revision.R2)
    assert spec.initial_speed == 0.0
    spec.tier = velqo.Tier.__members__[tier]
    spec.integrator = velqo.Integrator.__members__[integrator]
    spec.maths = velqo.Maths.Portable
    simulation = velqo.make_conformance_run(spec)
    simulation.run_for(spec.duration)
    assert simulation.model(0).revision == velqo.Revision.R2
    assert simulation.trajectory_hash() == R2_PORTABLE_HASHES[(tier, integrator)]
    manifest = json.loads(simulation.manifest().to_json())
    assert manifest["build"]["model_revision"] == 2


def test_manifest_digest_and_pickles_carry_the_revision():
    digests = {}
    for revision in (velqo.Revision.R1, velqo.Revision.R2):
        config = velqo.SimulationConfig()
        config.revision = revision
        simulation = velqo.Simulation(config)
        simulation.add_agent(velqo.AgentSpec())
        manifest = simulation.manifest()
        assert manifest.model_revision == revision.value
        digests[revision] = manifest.configuration_digest()
        assert pickle.loads(pickle.dumps(config)).revision == revision
        model = simulation.model(0)
        assert pickle.loads(pickle.dumps(model)).revision == revision
    assert digests[velqo.Revision.R1] != digests[velqo.Revision.R2]


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "velqo", *args], capture_output=True, text=True)


def test_conformance_command_takes_the_revision():
    result = run_cli("conformance", "--maths", "portable", "--revision", "2")
    assert result.returncode == 0, result.stderr
    out = dict(line.split(None, 1) for line in result.stdout.splitlines())
    assert out["revision"] == "2"
    assert out["trajectory_hash"] == R2_PORTABLE_HASHES[("L1_Bicycle", "RK4")]
    refused = run_cli("conformance", "--revision", "3")
    assert refused.returncode == 2 and "invalid choice" in refused.stderr


CAR = (pathlib.Path(__file__).resolve().parents[2] / "cars" / "default_1_10").as_posix()
SCENARIO = """schema_version = "1"
dt = 0.001
duration = 1.0
maths = "portable"
{revision}
[[agents]]
name = "car"
car = "{car}"
tier = "L1_Bicycle"
initial = {{ speed = 0.0 }}
constant_steer = {{ target_speed = 0.5, steer = 0.3 }}
"""


def test_scenario_key_runs_and_verifies_the_revision(tmp_path):
    hashes = {}
    for key, revision in (("", 1), ("revision = 2", 2)):
        file = tmp_path / f"r{revision}.toml"
        file.write_text(SCENARIO.format(revision=key, car=CAR), encoding="utf-8")
        scenario = velqo.load_scenario(file)
        assert scenario.config().revision == velqo.Revision(revision)
        out = tmp_path / f"run{revision}"
        result = run_cli("run", str(file), "--out", str(out), "--no-plot")
        assert result.returncode == 0, result.stderr
        manifest = json.loads((out / "manifest.json").read_text())
        assert manifest["build"]["model_revision"] == revision
        hashes[revision] = manifest["trajectory_hash"]
        verified = run_cli("verify", str(out))
        assert verified.returncode == 0, verified.stdout + verified.stderr
    assert hashes[1] != hashes[2]

    # The revision is part of the configuration digest: one edited after the run is seen.
    manifest_file = tmp_path / "run2" / "manifest.json"
    stored = json.loads(manifest_file.read_text())
    stored["build"]["model_revision"] = 1
    manifest_file.write_text(json.dumps(stored, indent=2), encoding="utf-8")
    verified = run_cli("verify", str(tmp_path / "run2"))
    assert verified.returncode == 2 and "was changed after its run" in verified.stderr


def test_scenario_refuses_an_unknown_revision(tmp_path):
    file = tmp_path / "bad.toml"
    file.write_text(SCENARIO.format(revision="revision = 3", car=CAR), encoding="utf-8")
    with pytest.raises(velqo.ScenarioFileError, match="revision"):
        velqo.load_scenario(file)
