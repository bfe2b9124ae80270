"""Value types, parameters, diagnostics and models as Python sees them."""

import copy
import math

import pytest
import velqo


def test_vec3_constructors_iteration_and_repr():
    assert repr(velqo.Vec3(1, 2)) == "Vec3(1, 2, 0)"
    assert repr(velqo.Vec3()) == "Vec3(0, 0, 0)"
    assert len(velqo.Vec3()) == 3
    assert list(velqo.Vec3(1.5, 2, 3)) == [1.5, 2.0, 3.0]
    assert velqo.Vec3(x=3, y=4, z=12).norm() == 13.0
    x, y, z = velqo.Vec3(1, 2, 3)
    assert (x, y, z) == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        velqo.Vec3(1)
    with pytest.raises(TypeError):
        velqo.Vec3()[0]
    v = velqo.Vec3(1, 2, 3)
    it = iter(v)
    v.x = 9.0
    assert next(it) == 1.0  # the iteration took a snapshot


@pytest.mark.parametrize(
    "value, text",
    [
        (2.0, "2"),
        (0.1, "0.1"),
        (1e-7, "1e-07"),
        (2.5e10, "2.5e+10"),
        (-0.0, "-0"),
        (float("nan"), "nan"),
        (float("inf"), "inf"),
        (123456789.0, "1.23457e+08"),
    ],
)
def test_repr_numbers_are_printf_g(value, text):
    assert repr(velqo.DriveInput(value, 0.0)) == f"DriveInput(steer_cmd={text}, accel_cmd=0)"


def test_repr_numbers_ignore_a_decimal_comma_locale(decimal_comma_locale):
    assert repr(velqo.Vec3(0.5, 1.25, -2.5)) == "Vec3(0.5, 1.25, -2.5)"
    assert "mass=3.5" in repr(velqo.VehicleParams())


def test_params_validate_returns_the_reason():
    p = velqo.VehicleParams()
    assert p.validate() is None
    p.mass = 0.0
    assert p.validate() == "mass must be positive [kg]"
    p.izz = 0.0
    assert p.validate() == "mass must be positive [kg]"


@pytest.mark.parametrize(
    "field, value, reason",
    [
        ("layout", velqo.DriveLayout(77), "layout must be RearWheelDrive, FrontWheelDrive"),
        ("differential", velqo.Differential(77), "differential must be Open, Spool or Lsd"),
        ("provenance", velqo.Provenance(77), "provenance must be Provisional, Identified"),
    ],
)
def test_enumerators_outside_their_enumeration_are_refused_by_name(field, value, reason):
    p = velqo.VehicleParams()
    setattr(p, field, value)
    assert p.validate().startswith(reason)
    with pytest.raises(ValueError, match=f"^{reason}"):
        velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, p)


def test_an_integrator_outside_its_enumeration_is_refused():
    with pytest.raises(ValueError, match=r"^integrator must be RK4 or SemiImplicitEuler$"):
        velqo.VehicleModel.create(
            velqo.Tier.L1_Bicycle, velqo.VehicleParams(), velqo.Integrator(99)
        )


def test_params_wheelbase_and_repr():
    p = velqo.VehicleParams()
    p.lf = 0.1
    p.lr = 0.15
    assert p.wheelbase == 0.25
    assert repr(p) == "VehicleParams(mass=3.5, wheelbase=0.25, izz=0.05)"
    with pytest.raises(AttributeError):
        p.wheelbase = 1.0


def test_params_properties_are_the_rows_of_the_parameter_table():
    table = velqo.params_table()
    properties = [
        name for name, value in vars(velqo.VehicleParams).items() if isinstance(value, property)
    ]
    fields = list(dict.fromkeys(entry["name"].split(".")[0] for entry in table))
    assert properties == [*fields, "wheelbase"]
    for entry in table:
        field, _, coefficient = entry["name"].partition(".")
        owner, name = (
            (velqo.TyreCoefficients, coefficient) if coefficient else (velqo.VehicleParams, field)
        )
        assert vars(owner)[name].__doc__ == entry["doc"], entry["name"]


def test_params_tyre_fields_are_views_and_assignment_copies_in():
    p = velqo.VehicleParams()
    p.tyre_front.shape_c = 1.9
    assert p.tyre_front.shape_c == 1.9
    replacement = velqo.TyreCoefficients()
    replacement.mu_y0 = 0.8
    p.tyre_rear.mu_x0 = 2.0
    p.tyre_rear = replacement
    assert p.tyre_rear.mu_y0 == 0.8 and p.tyre_rear.mu_x0 == 1.2
    replacement.mu_y0 = 0.5
    assert p.tyre_rear.mu_y0 == 0.8
    view = velqo.VehicleParams().tyre_front
    assert view.mu_y0 == 1.1  # keeps its owner alive


def test_params_enum_fields_take_members_only():
    p = velqo.VehicleParams()
    assert p.layout == velqo.DriveLayout.RearWheelDrive
    assert p.provenance == velqo.Provenance.Provisional
    p.differential = velqo.Differential.Lsd
    assert p.differential == velqo.Differential.Lsd
    with pytest.raises(TypeError):
        p.layout = 1


def test_state_defaults_views_and_lists():
    s = velqo.VehicleState()
    assert repr(s) == "VehicleState(pos=(0, 0), yaw=0, vel_body=(0, 0), yaw_rate=0, steer=0)"
    assert (s.soc, s.pack_v) == (1.0, 11.1)
    s.rates.z = 0.5
    assert s.yaw_rate == 0.5 and "yaw_rate=0.5" in repr(s)
    with pytest.raises(AttributeError):
        s.yaw_rate = 1.0
    fz = s.Fz
    fz[0] = 5.0
    assert s.Fz == [0.0, 0.0, 0.0, 0.0]
    s.Fz = [1, 2, 3, 4]
    assert s.Fz == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(TypeError):
        s.Fz = [1, 2, 3]
    with pytest.raises(TypeError):
        s.pos = (1, 2, 3)
    s.vel_body = velqo.Vec3(-1, 0)
    assert (s.vx, s.vy, s.speed(), s.sideslip()) == (-1.0, 0.0, 1.0, math.pi)


def test_state_copies_are_independent():
    s = velqo.VehicleState()
    for t in (s.copy(), copy.copy(s)):
        t.pos.x = 5.0
        t.omega_w = [1, 1, 1, 1]
        assert s.pos.x == 0.0 and s.omega_w == [0.0] * 4


def test_drive_input_constructors():
    assert repr(velqo.DriveInput(0.1)) == "DriveInput(steer_cmd=0.1, accel_cmd=0)"
    u = velqo.DriveInput(accel_cmd=-2.0)
    assert (u.steer_cmd, u.accel_cmd) == (0.0, -2.0)
    with pytest.raises(TypeError):
        velqo.DriveInput({"steer_cmd": 1.0})


def test_diagnostics_are_read_only():
    d = velqo.StepDiagnostics()
    assert d.tier == velqo.Tier.L0_Kinematic
    assert d.tyre_saturated == [False] * 4
    with pytest.raises(AttributeError):
        d.alpha = [0.0] * 4
    with pytest.raises(AttributeError):
        d.ax = 1.0


@pytest.mark.parametrize(
    "tier, dimension, name",
    [(velqo.Tier.L0_Kinematic, 4, "L0_Kinematic"), (velqo.Tier.L1_Bicycle, 6, "L1_Bicycle")],
)
def test_model_properties_and_repr(tier, dimension, name):
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams())
    assert model.state_dimension == dimension
    assert model.tier == tier and model.integrator == velqo.Integrator.RK4
    assert repr(model) == f"VehicleModel(tier={name}, integrator=rk4)"
    euler = velqo.VehicleModel.create(
        tier, velqo.VehicleParams(), velqo.Integrator.SemiImplicitEuler
    )
    assert repr(euler).endswith("integrator=semi_implicit_euler)")
    with pytest.raises(AttributeError):
        model.tier = velqo.Tier.L0_Kinematic


def test_model_has_no_constructor():
    with pytest.raises(TypeError):
        velqo.VehicleModel()


def test_step_with_and_without_diagnostics():
    model = velqo.VehicleModel.create(velqo.Tier.L0_Kinematic, velqo.VehicleParams())
    s, s2, d = velqo.VehicleState(), velqo.VehicleState(), velqo.StepDiagnostics()
    u = velqo.DriveInput(0.2, 1.0)
    model.step(s, u, 0.001)
    model.step(s2, u, 0.001, d)
    assert (s.pos.x, s.vel_body.x, s.yaw) == (s2.pos.x, s2.vel_body.x, s2.yaw)
    assert all(math.isnan(a) for a in d.alpha)
    assert d.tier == velqo.Tier.L0_Kinematic
    with pytest.raises(TypeError):
        model.step(s, (0.1, 1.0), 0.001)
    with pytest.raises(TypeError):
        model.step(s, u, 0.001, diagnostics=velqo.DriveInput())
    model.step(s, u, 0.001, diagnostics=None)


def test_params_view_keeps_the_model_alive():
    params = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams()).params
    import gc

    gc.collect()
    assert params.mass == 3.5 and params.tyre_front.mu_y0 == 1.1
