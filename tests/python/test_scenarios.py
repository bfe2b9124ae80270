"""Scenario files: the manoeuvre library through them, a round trip, input logs, and every
problem of a bad file with its key path."""

import json
import pathlib
import shutil

import numpy
import pytest
import velqo
from velqo import scenario_files
from velqo_schema import problems as kinds

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAR = (ROOT / "cars" / "default_1_10").as_posix()
# The published conformance hashes of L1 and L2 under RK4: the example is the
# conformance run driven by the same car file at two tiers.
CONFORMANCE = {"L1_Bicycle": "0d8f69a1e3b58038", "L2_DoubleTrack": "1bbccc8a6af12ae0"}


def scenario_text(*agents, head='schema_version = "1"\ndt = 0.001\nduration = 3.0\n'):
    return head + "".join(agents)


def agent_text(name="car", drive="step_steer = {}", tier="L1_Bicycle", car=CAR, extra=""):
    return (
        f'\n[[agents]]\nname = "{name}"\ncar = "{car}"\ntier = "{tier}"\n{extra}'
        f"initial = {{ speed = 3.0 }}\n{drive}\n"
    )


def write(tmp_path, text, name="scenario.toml"):
    file = tmp_path / name
    file.write_text(text, encoding="utf-8")
    return file


def test_the_example_reproduces_the_conformance_hashes():
    scenario = velqo.load_scenario(ROOT / "examples" / "step_steer.toml")
    assert scenario.name == "step_steer" and scenario.steps == 5000
    assert [agent.tier for agent in scenario.agents] == ["L1_Bicycle", "L2_DoubleTrack"]
    assert scenario.agents[0].settings == {
        "target_speed": 5.0,
        "steer": 0.1,
        "t_step": 1.0,
        "speed_gain": 4.0,
    }
    simulation = scenario.simulation()
    simulation.run(scenario.steps)
    for index, agent in enumerate(scenario.agents):
        spec = velqo.ConformanceSpec()
        spec.tier = velqo.Tier.__members__[agent.tier]
        conformance = velqo.make_conformance_run(spec)
        conformance.run_for(spec.duration)
        assert conformance.trajectory_hash() == CONFORMANCE[agent.tier]
        assert simulation.agent_trajectory_hash(index) == conformance.agent_trajectory_hash(0)
    manifest = simulation.manifest()
    assert (manifest.master_seed, manifest.integrator, manifest.schema_version) == (
        20260801,
        "rk4",
        "1",
    )


# Settings that differ from every default, so that each key is seen to arrive.
MANOEUVRE_SETTINGS = {
    "step_steer": {"target_speed": 3.5, "steer": -0.15, "t_step": 0.4, "speed_gain": 3.0},
    "constant_steer": {"target_speed": 2.5, "steer": 0.12, "speed_gain": 2.0},
    "ramp_steer": {
        "target_speed": 3.0,
        "steer": -0.3,
        "t_start": 0.2,
        "t_end": 1.7,
        "speed_gain": 5.0,
    },
    "sine_steer": {
        "target_speed": 3.0,
        "amplitude": 0.2,
        "frequency": 1.7,
        "t_start": 0.3,
        "speed_gain": 3.0,
    },
    "chirp_steer": {
        "target_speed": 3.0,
        "amplitude": 0.1,
        "f_start": 0.5,
        "f_end": 3.0,
        "t_start": 0.1,
        "t_end": 2.5,
        "speed_gain": 3.0,
    },
    "accelerate_brake": {
        "target_speed": 1.0,
        "accel": 2.5,
        "t_accel": 0.3,
        "t_brake": 1.5,
        "decel": 3.0,
        "speed_gain": 5.0,
    },
    "brake_in_turn": {
        "target_speed": 4.0,
        "steer": -0.2,
        "t_brake": 1.2,
        "decel": 5.0,
        "speed_gain": 3.0,
    },
}


def test_the_table_covers_the_library():
    # follow_track has no spec class: it drives round the scenario's track (tested below).
    library = set(scenario_files.manoeuvres()) - {scenario_files.FOLLOW_TRACK}
    assert set(MANOEUVRE_SETTINGS) == library


@pytest.mark.parametrize("name", sorted(MANOEUVRE_SETTINGS))
def test_each_manoeuvre_drives_its_agent_with_the_file_settings(tmp_path, name):
    settings = MANOEUVRE_SETTINGS[name]
    node = scenario_files.manoeuvres()[name]
    # The schema and the native spec list the same keys with the same defaults.
    spec = getattr(velqo, node["manoeuvre"])()
    assert {key: getattr(spec, key) for key in node["properties"]} == {
        key: child["default"] for key, child in node["properties"].items()
    }

    table = ", ".join(f"{key} = {value!r}" for key, value in settings.items())
    scenario = velqo.load_scenario(
        write(
            tmp_path,
            scenario_text(agent_text(drive=f"{name} = {{ {table} }}", tier="L2_DoubleTrack")),
        )
    )
    simulation = scenario.simulation()
    simulation.record()
    simulation.run(scenario.steps)
    recording = simulation.recording()

    for key, value in settings.items():
        setattr(spec, key, value)
    policy = getattr(velqo, name)(spec)
    state = velqo.VehicleState()
    # Row r holds the input of step r + 1, decided from the state after step r.
    for row in (0, 500, 1400, 2200, 2999):
        if row > 0:
            state = velqo.VehicleState()
            for column, field in enumerate(velqo.STATE_FIELDS[:12]):
                *owner, last = field.split(".")
                target = getattr(state, owner[0]) if owner else state
                setattr(target, last, float(recording["states"][row - 1, 0, column]))
        else:
            state.vel_body.x = 3.0
        expected = policy(state, row * scenario.dt, velqo.Rng())
        assert tuple(recording["inputs"][row, 0]) == (expected.steer_cmd, expected.accel_cmd)


def test_an_input_log_replays_a_recorded_run(tmp_path):
    source = velqo.load_scenario(
        write(
            tmp_path,
            scenario_text(
                agent_text(drive="sine_steer = { frequency = 2.0 }", tier="L2_DoubleTrack")
            ),
        )
    )
    simulation = source.simulation()
    simulation.record()
    simulation.run(source.steps)
    numpy.save(tmp_path / "inputs.npy", simulation.recording()["inputs"][:, 0])

    replayed = velqo.load_scenario(
        write(
            tmp_path,
            scenario_text(agent_text(drive='input_log = "inputs.npy"', tier="L2_DoubleTrack")),
            "-re play.toml",
        )
    )
    assert replayed.name == "re_play" and replayed.agents[0].drive == "input_log"
    again = replayed.simulation()
    again.run(replayed.steps)
    assert again.trajectory_hash() == simulation.trajectory_hash()


BAD_BY_SCHEMA = scenario_text(
    agent_text(drive="step_steer = { stear = 0.1 }"),
    agent_text(name="b", tier="L3_Extended", drive="ramp_steer = { t_end = nan }"),
    head='schema_version = "1"\nduration = "5"\nname = "a/b"\nrecord_every = 0\nmaths2 = 1\n',
)
BAD_ACROSS_KEYS = scenario_text(
    agent_text(name="twice", drive="step_steer = {}\nconstant_steer = {}"),
    agent_text(name="twice", drive=""),
    agent_text(name="no car", car="nowhere"),
    agent_text(name="short log", drive='input_log = "short.npy"'),
    agent_text(name="not a log", drive='input_log = "short.toml"'),
)


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            BAD_BY_SCHEMA,
            [
                ("name", kinds.OUT_OF_RANGE, '"a/b" is not a plain name'),
                ("dt", kinds.MISSING_KEY, "expected a finite number in [1e-06, 0.05] [s]"),
                ("duration", kinds.WRONG_TYPE, "wrong type: a text"),
                ("record_every", kinds.OUT_OF_RANGE, "expected a whole number in [1, 1000000000]"),
                ("agents[0].step_steer.stear", kinds.UNKNOWN_KEY, "did you mean 'steer'?"),
                ("agents[1].tier", kinds.OUT_OF_RANGE, '"L3_Extended" is not a known text'),
                ("agents[1].ramp_steer.t_end", kinds.NOT_FINITE, "nan is not finite"),
                ("maths2", kinds.UNKNOWN_KEY, "the top level holds: schema_version, name"),
            ],
        ),
        (
            BAD_ACROSS_KEYS,
            [
                ("agents[1].name", kinds.IMPOSSIBLE, "also the name of agents[0]"),
                ("agents[0]", kinds.IMPOSSIBLE, "more than one drive: step_steer, constant_steer"),
                ("agents[1]", kinds.IMPOSSIBLE, "nothing drives this agent; give exactly one of"),
                ("agents[2].car", kinds.UNREADABLE, 'cannot read the car "nowhere"'),
                ("agents[3].input_log", kinds.OUT_OF_RANGE, "holds 10 steps; the run takes 3000"),
                ("agents[4].input_log", kinds.UNREADABLE, "is not a .npy array"),
            ],
        ),
    ],
)
def test_a_bad_file_lists_every_problem_with_its_key_path(tmp_path, text, expected):
    numpy.save(tmp_path / "short.npy", numpy.zeros((10, 2)))
    (tmp_path / "short.toml").write_text("not an array")
    file = write(tmp_path, text)
    with pytest.raises(velqo.ScenarioFileError) as caught:
        velqo.load_scenario(file)
    found = [(problem.key, problem.kind, problem.message) for problem in caught.value.problems]
    assert [(key, kind) for key, kind, _ in found] == [(key, kind) for key, kind, _ in expected]
    for (_, _, message), (key, _, words) in zip(found, expected):
        assert words in message, key
    assert all(problem.file == str(file) for problem in caught.value.problems)
    assert str(caught.value).startswith(f"{file}: {len(expected)} problems:")


@pytest.mark.parametrize(
    "value, kind, words",
    [
        ('"2"', kinds.WRONG_TYPE, 'wrong type: a text ("2"); expected the integer 1 or 2'),
        ("2.0", kinds.WRONG_TYPE, "wrong type: a number (2.0); expected the integer 1 or 2"),
        ("true", kinds.WRONG_TYPE, "wrong type: a boolean (true); expected the integer 1 or 2"),
        ("3", kinds.OUT_OF_RANGE, "3 is not one of the values allowed; expected the integer 1"),
    ],
)
def test_a_revision_that_is_not_the_integer_1_or_2_is_one_problem_saying_so(
    tmp_path, value, kind, words
):
    head = f'schema_version = "1"\ndt = 0.001\nduration = 3.0\nrevision = {value}\n'
    file = write(tmp_path, scenario_text(agent_text(), head=head))
    with pytest.raises(velqo.ScenarioFileError) as caught:
        velqo.load_scenario(file)
    [problem] = caught.value.problems
    assert (problem.key, problem.kind) == ("revision", kind)
    assert words in problem.message, problem.message


def test_a_car_problem_is_reported_from_the_car_file(tmp_path):
    car = tmp_path / "car"
    velqo.save_car(velqo.VehicleParams(), car)
    text = (car / "car.toml").read_text().replace("mass = 3.5 ", "mass = -3.5 ")
    (car / "car.toml").write_text(text)
    file = write(tmp_path, scenario_text(agent_text(car="car")))
    with pytest.raises(velqo.ScenarioFileError) as caught:
        velqo.load_scenario(file)
    [problem] = caught.value.problems
    assert (problem.file, problem.key) == (str(car / "car.toml"), "chassis.mass")


def test_the_race_example_runs_on_its_track_with_contact_and_verifies(tmp_path, capsys):
    from velqo import cli

    race = ROOT / "examples" / "race.toml"
    scenario = velqo.load_scenario(race)
    simulation = scenario.simulation()
    assert simulation.walls().shape == (2 * len(scenario.track), 4)
    assert scenario.config().contact == velqo.Contact.Bounce
    assert cli.main(["run", str(race), "--out", str(tmp_path / "race"), "--no-plot"]) == 0
    out = capsys.readouterr().out
    assert "race: 1. " in out and "contacts: " in out
    record = json.loads((tmp_path / "race" / "run.json").read_text())
    assert sorted(record["race"]["places"]) == [1, 2, 3, 4]
    assert all(laps >= 1 for laps in record["race"]["laps"])
    manifest = json.loads((tmp_path / "race" / "manifest.json").read_text())
    assert manifest["run"]["contact"] == "bounce"
    assert cli.main(["verify", str(tmp_path / "race")]) == 0


@pytest.mark.parametrize(
    ("extra", "drive", "words"),
    [
        ("", "follow_track = {}", "follow_track needs the scenario's key track"),
        ('track = "no_such_track"', "follow_track = {}", "cannot read the track"),
        ('contact = "sometimes"', "constant_steer = {}", "contact"),
        ("restitution = 1.5", "constant_steer = {}", "restitution"),
    ],
    ids=["follow_track without a track", "unknown track", "unknown contact", "restitution"],
)
def test_bad_race_keys_are_problems_of_the_file(tmp_path, extra, drive, words):
    head = f'schema_version = "1"\ndt = 0.001\nduration = 3.0\n{extra}\n'
    text = scenario_text(agent_text(drive=drive, tier="L1_Bicycle"), head=head)
    with pytest.raises(velqo.ScenarioFileError, match=words):
        velqo.load_scenario(write(tmp_path, text))


def test_keys_at_their_defaults_leave_the_digest_as_it_was(tmp_path):
    head = 'schema_version = "1"\nname = "same"\ndt = 0.001\nduration = 3.0\n'
    plain = velqo.load_scenario(
        write(tmp_path, scenario_text(agent_text(tier="L1_Bicycle"), head=head))
    )
    head += 'contact = "off"\n'
    text = scenario_text(agent_text(tier="L1_Bicycle", extra="body_length = 0.45\n"), head=head)
    (tmp_path / "spelled").mkdir()
    spelled = velqo.load_scenario(write(tmp_path / "spelled", text))
    assert spelled.digest() == plain.digest()


def test_a_track_file_beside_the_scenario_travels_with_the_run(tmp_path):
    from velqo import cli

    shutil.copyfile(ROOT / "python" / "velqo" / "tracks" / "oval.toml", tmp_path / "mine.toml")
    text = (ROOT / "examples" / "race.toml").read_text(encoding="utf-8")
    text = text.replace('track = "oval"', 'track = "mine.toml"').replace(
        "duration = 20.0", "duration = 1.0"
    )
    text = text.replace('car = "../cars/default_1_10"', f'car = "{CAR}"')
    scenario = write(tmp_path, text, "race.toml")
    out = tmp_path / "out"
    assert cli.main(["run", str(scenario), "--out", str(out), "--no-plot"]) == 0
    assert (out / "tracks" / "mine.toml").is_file()
    (tmp_path / "mine.toml").unlink()  # the run directory holds all it needs
    assert cli.main(["verify", str(out)]) == 0


def test_the_race_picture_draws_the_walls_and_marks_where_contacts_began(tmp_path):
    pytest.importorskip("matplotlib")
    import io
    import types

    import numpy as np
    from PIL import Image
    from velqo.plots import plot_run
    from velqo.runs import run

    text = (ROOT / "examples" / "race.toml").read_text(encoding="utf-8")
    text = text.replace("duration = 20.0", "duration = 0.5").replace("../cars/", f"{CAR}/../")
    result = run(write(tmp_path, text, "race.toml"), tmp_path / "out", out=io.StringIO())
    touch = types.SimpleNamespace(step=10, agent=0, other=1, wall=-1, obstacle=-1, x=0.0, y=0.0)
    pictures = []
    for contacts in ([], [touch]):
        file = plot_run(
            tmp_path / f"{len(contacts)}.png", result.scenario, result.recording, contacts
        )
        pictures.append(np.asarray(Image.open(file).convert("L"), dtype=np.int16))
    rows, columns = np.nonzero(pictures[0] != pictures[1])
    height, width = pictures[0].shape
    # The cross (and its legend entry) in the path panel, the upper left; nowhere else.
    assert rows.size > 0 and rows.max() < 0.55 * height and columns.max() < 0.55 * width
