"""The maths mode from Python: names, keywords and defaults, the portable
reference hashes, the manifest's record of the mode, and the fingerprint's
answer to a processor whose C library takes other routines."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import velqo

# 5 s conformance runs in velqo's own maths: the same on every platform.
PORTABLE_HASHES = {
    ("L0_Kinematic", "RK4"): "d850dd7b82cd9876",
    ("L0_Kinematic", "SemiImplicitEuler"): "0af980bce64bba93",
    ("L1_Bicycle", "RK4"): "480dcead2ca0f83b",
    ("L1_Bicycle", "SemiImplicitEuler"): "df3c73539b1bf23d",
    ("L2_DoubleTrack", "RK4"): "2c57997e8f289f83",
    ("L2_DoubleTrack", "SemiImplicitEuler"): "07caf23564d0ba1a",
}
PORTABLE_FINGERPRINT = "400987d00e9011e6"
NON_FMA = "glibc.cpu.hwcaps=-AVX2,-FMA"


def test_names_keywords_and_defaults():
    assert velqo.Maths.CLibrary.value == 0 and velqo.Maths.Portable.value == 1
    params = velqo.VehicleParams()
    default = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params)
    portable = velqo.VehicleModel.create(
        tier=velqo.Tier.L1_Bicycle,
        params=params,
        integrator=velqo.Integrator.RK4,
        maths=velqo.Maths.Portable,
    )
    assert default.maths == velqo.Maths.CLibrary and portable.maths == velqo.Maths.Portable
    assert repr(default) == "VehicleModel(tier=L1_Bicycle, integrator=rk4)"
    assert repr(portable) == "VehicleModel(tier=L1_Bicycle, integrator=rk4, maths=portable)"
    with pytest.raises(AttributeError):
        portable.maths = velqo.Maths.CLibrary
    with pytest.raises(ValueError, match=r"Unknown maths mode\."):
        velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params, maths=velqo.Maths(5))

    assert velqo.SimulationConfig().maths == velqo.Maths.CLibrary
    assert velqo.ConformanceSpec().maths == velqo.Maths.CLibrary
    assert velqo.Rng(3).maths == velqo.Maths.CLibrary
    assert velqo.Rng(3, maths=velqo.Maths.Portable).maths == velqo.Maths.Portable
    config = velqo.SimulationConfig()
    config.maths = velqo.Maths(5)
    with pytest.raises(ValueError, match="unknown maths mode"):
        velqo.Simulation(config)


@pytest.mark.parametrize("tier, integrator", sorted(PORTABLE_HASHES))
def test_portable_conformance_hashes(tier, integrator):
    spec = velqo.ConformanceSpec()
    spec.tier = velqo.Tier.__members__[tier]
    spec.integrator = velqo.Integrator.__members__[integrator]
    spec.maths = velqo.Maths.Portable
    simulation = velqo.make_conformance_run(spec)
    simulation.run_for(spec.duration)
    assert simulation.model(0).maths == velqo.Maths.Portable
    assert simulation.trajectory_hash() == PORTABLE_HASHES[(tier, integrator)]


def test_manifest_records_the_maths():
    manifests = {}
    for maths in (velqo.Maths.CLibrary, velqo.Maths.Portable):
        config = velqo.SimulationConfig()
        config.maths = maths
        simulation = velqo.Simulation(config)
        spec = velqo.AgentSpec()
        simulation.add_agent(spec)
        assert simulation.rng(0).maths == maths
        manifests[maths] = simulation.manifest()
    c_library = manifests[velqo.Maths.CLibrary]
    portable = manifests[velqo.Maths.Portable]
    assert (c_library.maths, portable.maths) == ("c_library", "portable")
    assert portable.maths_fingerprint == PORTABLE_FINGERPRINT
    assert len(c_library.maths_fingerprint) == 16
    assert c_library.maths_fingerprint != portable.maths_fingerprint
    assert c_library.configuration_digest() != portable.configuration_digest()
    build = json.loads(portable.to_json())["build"]
    assert list(build)[-4:] == ["libc_version", "maths", "maths_fingerprint", "model_revision"]
    assert build["model_revision"] == 1
    assert (build["maths"], build["maths_fingerprint"]) == ("portable", PORTABLE_FINGERPRINT)


def test_conformance_command_with_portable_maths(tmp_path):
    path = tmp_path / "run.json"
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "velqo",
            "conformance",
            "--maths",
            "portable",
            "--manifest",
            str(path),
        ],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    out = dict(line.split(None, 1) for line in result.stdout.splitlines())
    assert out["maths"] == "portable"
    assert out["trajectory_hash"] == PORTABLE_HASHES[("L1_Bicycle", "RK4")]
    document = json.loads(path.read_text())
    assert document["build"]["maths"] == "portable"
    assert document["configuration_digest"] == out["configuration_digest"]
    default = subprocess.run(
        [sys.executable, "-m", "velqo", "conformance", "--duration", "0"],
        capture_output=True,
        text=True,
    )
    assert dict(line.split(None, 1) for line in default.stdout.splitlines())["maths"] == "c_library"
    bogus = subprocess.run(
        [sys.executable, "-m", "velqo", "conformance", "--maths", "x87"],
        capture_output=True,
        text=True,
    )
    assert bogus.returncode == 2


_RECORD = textwrap.dedent("""
    import json, velqo
    out = {}
    for name, maths in (("c_library", velqo.Maths.CLibrary), ("portable", velqo.Maths.Portable)):
        spec = velqo.ConformanceSpec()
        spec.maths = maths
        run = velqo.make_conformance_run(spec)
        run.run_for(spec.duration)
        manifest = run.manifest()
        out[name] = [manifest.maths_fingerprint, manifest.configuration_digest(),
                     run.trajectory_hash()]
    print(json.dumps(out))
""")


def _record(tunables=None):
    """Fingerprint, digest and L1 hash of each mode, from a fresh process."""
    env = {key: value for key, value in os.environ.items() if key != "GLIBC_TUNABLES"}
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    result = subprocess.run(
        [sys.executable, "-c", _RECORD], capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def _cpu_flags():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as handle:
            for line in handle:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


# The GNU C library picks FMA variants of its maths routines on processors that
# have FMA; told not to, it computes other bits. The record must show it: the
# C library's fingerprint and the digest change, velqo's own do not.
def test_fingerprint_shows_the_c_library_taking_other_routines():
    flags = _cpu_flags()
    if not {"fma", "avx2"} <= flags:
        pytest.skip(
            "this processor has no FMA or AVX2: the C library has no other routines "
            "to fall back from"
        )
    default = _record()
    non_fma = _record(NON_FMA)
    assert default["c_library"][0] != non_fma["c_library"][0]
    assert default["c_library"][1] != non_fma["c_library"][1]
    assert default["portable"] == non_fma["portable"]
    assert default["portable"][0] == PORTABLE_FINGERPRINT
    assert default["portable"][2] == PORTABLE_HASHES[("L1_Bicycle", "RK4")]
