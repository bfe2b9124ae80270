"""The module frame: attributes, enumerations, exception mapping, re-import."""

import copy
import pickle
import subprocess
import sys

import _velqo
import pytest
import velqo


def test_version_attributes():
    assert _velqo.__version__ == "0.2.0"
    assert _velqo.core_version == "0.2.0"
    assert _velqo.__doc__.startswith("Bindings for velqo_core and velqo_sim.")


def test_enumerations_are_scoped_and_compare_only_with_themselves():
    assert velqo.Tier.L1_Bicycle.value == 1
    assert int(velqo.Integrator.SemiImplicitEuler) == 1
    assert velqo.Tier(2) is velqo.Tier.L2_DoubleTrack or velqo.Tier(2) == velqo.Tier.L2_DoubleTrack
    assert (velqo.Tier.L1_Bicycle == 1) is False
    assert not hasattr(_velqo, "L1_Bicycle")
    assert list(velqo.Differential.__members__) == ["Open", "Spool", "Lsd"]
    assert list(velqo.DriveLayout.__members__) == [
        "RearWheelDrive",
        "FrontWheelDrive",
        "AllWheelDrive",
    ]
    assert list(velqo.Provenance.__members__) == ["Provisional", "Identified", "Measured"]
    assert velqo.Tier.__doc__.startswith("Fidelity level, selected at construction.")
    with pytest.raises(TypeError):
        velqo.Tier.L0_Kinematic < velqo.Tier.L1_Bicycle  # noqa: B015


def test_enum_members_pickle_by_value():
    member = pickle.loads(pickle.dumps(velqo.Tier.L0_Kinematic))
    assert member == velqo.Tier.L0_Kinematic


@pytest.mark.parametrize(
    "make",
    [
        velqo.Vec3,
        velqo.VehicleParams,
        velqo.VehicleState,
        velqo.DriveInput,
        velqo.StepDiagnostics,
        velqo.TyreCoefficients,
        velqo.MfLite,
    ],
)
def test_instances_take_no_new_attributes_and_have_no_value_equality(make):
    value = make()
    with pytest.raises(AttributeError):
        value.not_a_field = 1
    assert value != make()  # no equality by value


@pytest.mark.parametrize("make", [velqo.Vec3, velqo.MfLite])
def test_parts_without_a_pickled_form_refuse_pickling_and_deep_copy(make):
    value = make()
    with pytest.raises(TypeError):
        pickle.dumps(value)
    with pytest.raises(TypeError):
        copy.deepcopy(value)


@pytest.mark.parametrize(
    "tier, message",
    [
        (velqo.Tier.L3_Extended, "Tier L3_Extended is not implemented yet (CORE-16, P4)."),
        (velqo.Tier(7), "Unknown tier."),
        (velqo.Tier(-1), "Unknown tier."),
    ],
)
def test_factory_refusals_are_value_errors(tier, message):
    with pytest.raises(ValueError) as raised:
        velqo.VehicleModel.create(tier, velqo.VehicleParams())
    assert str(raised.value) == message


def test_invalid_parameters_are_value_errors_with_the_reason():
    params = velqo.VehicleParams()
    params.mass = 0.0
    with pytest.raises(ValueError, match=r"^mass must be positive \[kg\]$"):
        velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params)


def test_repeated_import_returns_the_first_module():
    script = (
        "import sys, _velqo\n"
        "first = _velqo\n"
        "Tier = _velqo.Tier\n"
        "del sys.modules['_velqo']\n"
        "import _velqo as second\n"
        "assert second.Tier is Tier, 'types registered again'\n"
        "assert second.VehicleState().soc == 1.0\n"
        "print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_package_reexports_every_public_name():
    public = {name for name in dir(_velqo) if not name.startswith("_")}
    assert public <= set(dir(velqo))
    assert set(velqo.__all__) == public | {
        "CarFileError",
        "CommandRateWarning",
        "Identification",
        "LogError",
        "MapFileError",
        "ModelMismatchWarning",
        "OccupancyMap",
        "PoorlyDeterminedWarning",
        "Raceline",
        "RacelineFileError",
        "ScenarioFileError",
        "SweepError",
        "SweepIncompleteError",
        "SweepResult",
        "Track",
        "TrackFileError",
        "grid",
        "identify",
        "load_car",
        "load_log",
        "load_map",
        "load_raceline",
        "load_scenario",
        "load_track",
        "params_digest",
        "save_car",
        "sweep",
    }
