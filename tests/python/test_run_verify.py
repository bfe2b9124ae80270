"""`python -m velqo run` and `verify`: the run directory, the summary, the picture, the
progress bar, and the verdicts of verify on runs changed in each way that matters."""

import io
import json
import pathlib
import shutil
import subprocess
import sys

import numpy
import pytest
import velqo
from velqo import cli, manifest_digests, runs

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "step_steer.toml"


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    """The example run once, picture included; tests change copies of it."""
    directory = tmp_path_factory.mktemp("run") / "step_steer"
    out = io.StringIO()
    result = runs.run(EXAMPLE, directory, out=out, err=io.StringIO())
    return directory, result, out.getvalue()


@pytest.fixture
def copy(run_dir, tmp_path):
    return pathlib.Path(shutil.copytree(run_dir[0], tmp_path / "copy"))


def verdict(directory, capsys):
    status = cli.main(["verify", str(directory)])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_the_run_directory_reproduces_the_run_on_its_own(run_dir, tmp_path, capsys):
    directory, result, printed = run_dir
    names = sorted(path.name for path in directory.iterdir())
    assert names == [
        ".velqo-files.json",
        "cars",
        "manifest.json",
        "run.json",
        "run.png",
        "scenario.toml",
        "trajectory.npz",
    ]
    assert (directory / "cars" / "default_1_10" / "car.toml").read_bytes() == (
        ROOT / "cars" / "default_1_10" / "car.toml"
    ).read_bytes()
    manifest = json.loads((directory / "manifest.json").read_text())
    assert manifest["trajectory_hash"] == result.manifest.trajectory_hash
    # The agents of the conformance runs at L1 and L2 (test_scenarios shows why).
    assert [agent["trajectory_hash"] for agent in manifest["agents"]] == [
        "95a07c8d346060df",
        "1843822fecc8d037",
    ]

    with numpy.load(directory / "trajectory.npz") as trajectory:
        assert trajectory["states"].shape == (5000, 2, 28)
        assert trajectory["diagnostics"].shape == (5000, 2, 41)
        assert tuple(trajectory["state_fields"]) == velqo.STATE_FIELDS
        assert tuple(trajectory["agents"]) == ("bicycle", "double track")

    assert printed.splitlines()[0] == ("step_steer: 2 agents, 5000 steps of 0.001 s (5 s), rk4")
    assert "  bicycle       L1_Bicycle      " in printed
    assert f"picture         {directory / 'run.png'}" in printed
    assert (directory / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # The copy in the directory, run again elsewhere, is the same run.
    again = runs.run(
        directory / "scenario.toml",
        tmp_path / "again",
        out=io.StringIO(),
        err=io.StringIO(),
        plot=False,
    )
    assert again.manifest.trajectory_hash == result.manifest.trajectory_hash
    status, out, _ = verdict(directory, capsys)
    assert status == 0
    assert out.startswith(
        f"reproduced: trajectory hash {result.manifest.trajectory_hash} "
        "(2 agents, 5000 steps); trajectory.npz agrees at all 5000"
    )


def set_mass(directory):
    car = directory / "cars" / "default_1_10" / "car.toml"
    car.write_text(car.read_text().replace("mass = 3.5 ", "mass = 3.6 "))


def redigested(manifest):
    """MANIFEST with the configuration digest its fields give, as a run would record it."""
    digest = manifest_digests.configuration_digest(manifest, pathlib.Path("manifest.json"))
    return {**manifest, "configuration_digest": digest}


def other_c_library(directory):
    manifest = json.loads((directory / "manifest.json").read_text())
    manifest["build"]["libc_version"] = "1.0"
    manifest["trajectory_hash"] = "0123456789abcdef"  # what that library gave
    (directory / "manifest.json").write_text(json.dumps(redigested(manifest)))


def other_steer(directory):
    scenario = directory / "scenario.toml"
    scenario.write_text(scenario.read_text().replace("steer = 0.1", "steer = 0.11", 1))


def tamper_trajectory(directory, hash_too=False):
    with numpy.load(directory / "trajectory.npz") as archive:
        arrays = dict(archive)
    arrays["states"][1234, 1, velqo.STATE_FIELDS.index("rates.z")] += 1e-12
    numpy.savez_compressed(directory / "trajectory.npz", **arrays)
    if hash_too:
        manifest = json.loads((directory / "manifest.json").read_text())
        manifest["trajectory_hash"] = "0123456789abcdef"
        (directory / "manifest.json").write_text(json.dumps(manifest))


def other_hash(directory):
    manifest = json.loads((directory / "manifest.json").read_text())
    manifest["trajectory_hash"] = "0123456789abcdef"
    (directory / "manifest.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize(
    "change, words",
    [
        (
            set_mass,
            [
                "not entitled to agree: parameter digests (params_digest of 'bicycle': stored "
                "'7babfa471934f533', here '",
                "params_digest of 'double track'",
                "the trajectories part at step ",
            ],
        ),
        (
            other_c_library,
            [
                "not entitled to agree: C library (libc_version: stored '1.0', here '",
                "trajectory hash: stored 0123456789abcdef, here ",
            ],
        ),
        (other_steer, ["not entitled to agree: configuration (scenario digest"]),
        (
            tamper_trajectory,
            [
                "disagreement: trajectory.npz was changed after the run",
                "parts from the run at step 1235 (t = 1.235 s), agent 'double track', "
                "field rates.z: stored ",
            ],
        ),
        (
            lambda directory: tamper_trajectory(directory, hash_too=True),
            [
                "disagreement: this is a fault",
                "first difference at step 1235 (t = 1.235 s), agent 'double track', field rates.z",
            ],
        ),
        (
            other_hash,
            [
                "disagreement: this is a fault",
                "trajectory.npz agrees with this run at "
                "every recorded step: the stored hash does not belong",
            ],
        ),
    ],
    ids=["parameter file", "C library", "scenario", "trajectory", "fault", "hash"],
)
def test_verify_says_why_a_run_is_not_reproduced(copy, capsys, change, words):
    change(copy)
    status, out, _ = verdict(copy, capsys)
    assert status == 1
    for phrase in words:
        assert phrase in out


@pytest.mark.parametrize(
    "change, words",
    [
        (lambda directory: (directory / "manifest.json").unlink(), "holds no manifest.json"),
        (lambda directory: (directory / "manifest.json").write_text("{"), "cannot read"),
        (
            lambda directory: (directory / "scenario.toml").write_text('dt = "fast"'),
            "cannot re-run: ",
        ),
        (
            lambda directory: (directory / "trajectory.npz").write_bytes(b"PK\x03\x04"),
            "trajectory.npz is not a .npz archive",
        ),
        (lambda directory: shutil.rmtree(directory), "is not a directory"),
    ],
)
def test_verify_refuses_a_directory_it_cannot_use(copy, capsys, change, words):
    change(copy)
    status, out, err = verdict(copy, capsys)
    assert status == 2 and out == ""
    assert len(err.splitlines()) == 1 and words in err


def test_progress_bar_and_refused_directories(tmp_path):
    err = io.StringIO()
    runs.run(EXAMPLE, tmp_path / "run", out=io.StringIO(), err=err, progress_after=0.0, plot=False)
    assert "step_steer [" in err.getvalue() and "100%" in err.getvalue()
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    with pytest.raises(runs.RunDirectoryError, match="files velqo did not write"):
        runs.run(EXAMPLE, tmp_path / "other", out=io.StringIO(), err=io.StringIO())
    assert cli.main(["run", str(tmp_path / "missing.toml")]) == 2
    huge = tmp_path / "huge.toml"
    huge.write_text(
        EXAMPLE.read_text()
        .replace("duration = 5.0", "duration = 1e6")
        .replace('"../cars', f'"{ROOT.as_posix()}/cars')
    )
    with pytest.raises(ValueError, match="GiB; record less often"):
        runs.run(huge, tmp_path / "huge", out=io.StringIO(), err=io.StringIO())
    assert not (tmp_path / "huge").exists()


def test_without_matplotlib_the_run_completes_and_says_so(tmp_path):
    script = (
        "import sys; sys.modules['matplotlib'] = None; from velqo import cli; "
        f"sys.exit(cli.main(['run', {str(EXAMPLE)!r}, '--out', {str(tmp_path)!r}]))"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert "picture         skipped: matplotlib is not installed" in done.stdout
    assert not (tmp_path / "run.png").exists()
    assert (tmp_path / "trajectory.npz").exists()


def test_input_logs_are_copied_in_and_the_run_reproduces(run_dir, tmp_path, capsys):
    text = EXAMPLE.read_text().replace('"../cars', f'"{ROOT.as_posix()}/cars')
    with numpy.load(run_dir[0] / "trajectory.npz") as trajectory:
        for agent in (0, 1):
            (tmp_path / f"agent{agent}").mkdir()
            numpy.save(tmp_path / f"agent{agent}" / "log.npy", trajectory["inputs"][:, agent])
            text = text.replace(
                "step_steer = { target_speed = 5.0, steer = 0.1, t_step = 1.0 }",
                f'input_log = "agent{agent}/log.npy"',
                1,
            )
    (tmp_path / "replay.toml").write_text(text)
    result = runs.run(
        tmp_path / "replay.toml", tmp_path / "out", out=io.StringIO(), err=io.StringIO(), plot=False
    )
    copied = sorted(path.name for path in (tmp_path / "out" / "inputs").iterdir())
    assert copied == ["log-2.npy", "log.npy"]
    assert [agent.trajectory_hash for agent in result.summary] == [
        agent.trajectory_hash for agent in run_dir[1].summary
    ]
    status, out, _ = verdict(tmp_path / "out", capsys)
    assert status == 0 and out.startswith("reproduced")


def rewrite_trajectory(directory, change):
    with numpy.load(directory / "trajectory.npz") as archive:
        arrays = dict(archive)
    change(arrays)
    numpy.savez_compressed(directory / "trajectory.npz", **arrays)


def keep_rows(rows):
    def change(arrays):
        for name in ("step", "time", "states", "inputs", "diagnostics"):
            arrays[name] = arrays[name][rows]

    return change


def zero_states_and_shift_steps(arrays):
    arrays["states"][:] = 0.0
    arrays["step"] += 10**9


def changed(name, value):
    def change(arrays):
        arrays[name][7, ...] = value

    return change


def renamed_agents(arrays):
    arrays["agents"] = numpy.array(["bicycle", "someone else"])


def edit_steer_without_run_record(directory):
    other_steer(directory)
    (directory / "run.json").unlink()


def diverging(directory):
    scenario = directory / "scenario.toml"
    scenario.write_text(
        scenario.read_text()
        .replace("dt = 0.001", "dt = 0.02")
        .replace("speed = 5.0", "speed = 50.0")
    )


@pytest.mark.parametrize(
    "change, words",
    [
        (lambda d: rewrite_trajectory(d, keep_rows(slice(0, 0))), "holds 0 recorded steps"),
        (lambda d: rewrite_trajectory(d, keep_rows(slice(0, 1))), "holds 1 recorded steps"),
        (lambda d: rewrite_trajectory(d, zero_states_and_shift_steps), "in the step of row 0"),
        (lambda d: rewrite_trajectory(d, changed("time", 0.5)), "in the time of row 7"),
        (lambda d: rewrite_trajectory(d, changed("inputs", 0.5)), "input steer_cmd"),
        (lambda d: rewrite_trajectory(d, changed("diagnostics", 0.5)), "diagnostic alpha[0]"),
        (lambda d: rewrite_trajectory(d, renamed_agents), "in the agents"),
        (edit_steer_without_run_record, "without run.json the scenario and its input logs"),
        (diverging, "not reproduced: the run is not finite: agent 'double track' has"),
    ],
    ids=[
        "no rows",
        "one row",
        "zeroed and shifted",
        "time",
        "inputs",
        "diagnostics",
        "agents",
        "edit without run.json",
        "diverging",
    ],
)
def test_verify_compares_every_stored_array_and_row(copy, capsys, change, words):
    change(copy)
    status, out, _ = verdict(copy, capsys)
    assert status == 1 and "reproduced:" not in out.replace("not reproduced:", "")
    assert words in out
    assert "this is a fault" not in out


def manifest_agents(value):
    def change(directory):
        manifest = json.loads((directory / "manifest.json").read_text())
        manifest["agents"] = value
        (directory / "manifest.json").write_text(json.dumps(manifest))

    return change


@pytest.mark.parametrize(
    "change, words",
    [
        (manifest_agents([1, 2]), "its agents are not a list of agents"),
        (manifest_agents(5), "its agents are not a list of agents"),
        (
            lambda d: rewrite_trajectory(d, lambda a: a.update(step=numpy.arange(6000))),
            "not a recording of this scenario: time holds float64 of shape (5000,)",
        ),
        (
            lambda d: rewrite_trajectory(d, lambda a: a.update(states=a["states"].astype(str))),
            "states holds <U",
        ),
        (
            lambda d: rewrite_trajectory(d, lambda a: a.update(step=a["step"] + 0.5)),
            "step holds float64",
        ),
        (lambda d: (d / "manifest.json").write_bytes(b'{"a": "\xff"}'), "cannot read"),
        (lambda d: (d / "scenario.toml").write_bytes(b'name = "\xff"'), "not UTF-8 text"),
        (
            lambda d: (d / "run.json").write_text("[" * 100_000 + "]" * 100_000),
            "cannot read",
        ),
    ],
    ids=[
        "agents [1, 2]",
        "agents 5",
        "step longer",
        "states strings",
        "step half",
        "manifest bytes",
        "scenario bytes",
        "deep run.json",
    ],
)
def test_verify_refuses_a_malformed_run_directory_in_one_line(copy, capsys, change, words):
    change(copy)
    status, out, err = verdict(copy, capsys)
    assert (status, out) == (2, "")
    assert len(err.splitlines()) == 1 and words in err


def edited_manifest(*path, value=None, removed=False, redigest=False):
    """A change of manifest.json: the field at PATH set to VALUE or removed, and the
    configuration digest recomputed from the fields when REDIGEST."""

    def change(directory):
        manifest = json.loads((directory / "manifest.json").read_text())
        owner = manifest
        for key in path[:-1]:
            owner = owner[key]
        if removed:
            del owner[path[-1]]
        else:
            owner[path[-1]] = value
        if redigest:
            manifest = redigested(manifest)
        (directory / "manifest.json").write_text(json.dumps(manifest))

    return change


CHANGED_AFTER = "was changed after its run: its fields give configuration digest"
REVISION = ("build", "model_revision")


@pytest.mark.parametrize(
    "change, words",
    [
        (edited_manifest(*REVISION, value=2), CHANGED_AFTER),
        (edited_manifest(*REVISION, value=3), "model_revision is the number 3; it must be"),
        (edited_manifest(*REVISION, value="1"), "model_revision is the text '1'; it must be"),
        (edited_manifest(*REVISION, value=1.5), "is the number 1.5; it must be the integer 1 or 2"),
        (edited_manifest(*REVISION, value=True), "model_revision is the truth value true"),
        (edited_manifest("run", "dt", value=0.002), CHANGED_AFTER),
        (edited_manifest("run", "dt", value=None), "run.dt is null; it must be a finite number"),
        (edited_manifest("run", "master_seed", value=-1), "master_seed is the number -1"),
        (edited_manifest("agents", 1, "seed", value=2**64), "agents[1].seed is the number"),
        (edited_manifest("agents", 0, "tier", removed=True), "has no agents[0].tier, which"),
        (edited_manifest("build", "git_sha", removed=True), "has no build.git_sha, which its"),
        (edited_manifest("build", "cxx_flags", value=["-O2"]), "cxx_flags is a list; it must"),
        (edited_manifest("run", "steps", removed=True), "has no run.steps"),
        (edited_manifest("configuration_digest", value=7), "configuration_digest is the number 7"),
        (edited_manifest("velqo_core_version", value="9.9.9"), CHANGED_AFTER),
    ],
    ids=[
        "revision 1 to 2",
        "revision 3",
        "revision text",
        "revision 1.5",
        "revision true",
        "dt",
        "dt null",
        "seed -1",
        "seed 2^64",
        "tier removed",
        "git_sha removed",
        "flags list",
        "steps removed",
        "digest number",
        "version",
    ],
)
def test_verify_refuses_a_manifest_whose_fields_disagree_with_its_digest(
    copy, capsys, change, words
):
    change(copy)
    status, out, err = verdict(copy, capsys)
    assert (status, out) == (2, "")
    assert len(err.splitlines()) == 1 and words in err, err


def test_a_manifest_without_a_revision_reads_as_revision_1_and_says_so(copy, capsys):
    # As a manifest written before there were revisions: the digest still agrees.
    edited_manifest(*REVISION, removed=True)(copy)
    status, out, _ = verdict(copy, capsys)
    assert status == 0 and out.startswith("reproduced")
    assert "note: manifest.json records no build.model_revision: read as 1" in out


def test_run_animate_and_mcap_write_a_video_and_a_log_that_verify_leaves_alone(tmp_path, capsys):
    directory = tmp_path / "animated"
    status = cli.main(["run", str(EXAMPLE), "--out", str(directory), "--animate", "--mcap"])
    out = capsys.readouterr().out
    assert status == 0
    assert f"animation       {directory / 'run.mp4'}" in out
    assert f"log viewer file {directory / 'run.mcap'}" in out
    from render_support import decoded_frames

    # 30 a second over the recording, which starts after the first step: 150 in 5 s.
    assert decoded_frames(directory / "run.mp4", (800, 600)) == 150
    from mcap.reader import make_reader

    with open(directory / "run.mcap", "rb") as stream:
        topics = {channel.topic for channel in make_reader(stream).get_summary().channels.values()}
    assert "/agents/bicycle/pose" in topics and "/bodies" in topics
    assert verdict(directory, capsys)[0] == 0


def test_plots_animate_writes_the_animation_of_a_recording(run_dir, tmp_path):
    from PIL import Image
    from velqo import plots

    path = plots.animate(run_dir[1].recording, tmp_path / "run.gif", fps=5)
    with Image.open(path) as image:
        assert image.n_frames == 25  # 5 a second over the 4.999 s the recording spans
