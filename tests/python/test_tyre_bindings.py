"""The tyre model as Python sees it."""

import math
import pickle

import pytest
import velqo


def test_stiffness_recovered_at_the_nominal_load():
    tyre = velqo.make_mf_lite(velqo.TyreCoefficients(), 210.0, 8.5)
    assert velqo.cornering_stiffness_at_load(tyre, 8.5) == pytest.approx(210.0, rel=1e-14)
    assert velqo.mf_lite_fy(tyre=tyre, alpha=0.05, fz=8.5) < 0.0
    assert velqo.peak_lateral_force(tyre, -1.0) == 0.0
    assert velqo.peak_longitudinal_force(tyre, 8.5) == pytest.approx(1.2 * 8.5)
    assert math.isnan(velqo.mf_lite_fy(tyre, float("nan"), 8.5))


def test_friction_ellipse_results():
    inside = velqo.friction_ellipse(0.0, 0.0, 1.0, 1.0)
    assert (inside.fx, inside.fy, inside.saturated) == (0.0, 0.0, False)
    scaled = velqo.friction_ellipse(fx=3.0, fy=4.0, fx_max=1.0, fy_max=1.0)
    assert scaled.fx == pytest.approx(0.6) and scaled.fy == pytest.approx(0.8) and scaled.saturated
    with pytest.raises(AttributeError):
        scaled.fx = 1.0
    with pytest.raises(TypeError):
        velqo.CombinedForce()


def test_mf_lite_defaults_and_writable_fields():
    tyre = velqo.MfLite()
    assert (tyre.b, tyre.c, tyre.e, tyre.fz_nom) == (0.0, 1.68, 0.42, 1.0)
    assert velqo.mf_lite_fy(tyre, 0.3, 10.0) == 0.0
    tyre.b = 5.0
    assert velqo.mf_lite_fy(tyre, 0.3, 10.0) < 0.0


def test_argument_types_are_checked():
    with pytest.raises(TypeError):
        velqo.make_mf_lite(velqo.MfLite(), 210.0, 8.5)
    with pytest.raises(TypeError):
        velqo.mf_lite_fy(velqo.TyreCoefficients(), 0.1, 8.5)


def test_each_tier_has_its_own_tyres_and_l1_takes_mf_lite():
    params = velqo.VehicleParams()
    l1 = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params)
    l2 = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, params)
    mf = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, params, tyres=velqo.Tyres.MfLite)
    assert (l1.tyres, l2.tyres, mf.tyres) == (
        velqo.Tyres.Linear,
        velqo.Tyres.MfLite,
        velqo.Tyres.MfLite,
    )
    # Only tyres other than the tier's own show.
    assert repr(l1) == "VehicleModel(tier=L1_Bicycle, integrator=rk4)"
    assert repr(l2) == "VehicleModel(tier=L2_DoubleTrack, integrator=rk4)"
    assert repr(mf) == "VehicleModel(tier=L1_Bicycle, integrator=rk4, tyres=MfLite)"
    with pytest.raises(ValueError, match="L0_Kinematic has no tyres: tyres must be Linear"):
        velqo.VehicleModel.create(velqo.Tier.L0_Kinematic, params, tyres=velqo.Tyres.MfLite)
    with pytest.raises(ValueError, match="L2_DoubleTrack has MfLite tyres only"):
        velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, params, tyres=velqo.Tyres.Linear)


def test_single_track_mf_lite_evaluates_the_public_function():
    params = velqo.VehicleParams()
    model = velqo.VehicleModel.create(
        velqo.Tier.L1_Bicycle, params, maths=velqo.Maths.CLibrary, tyres=velqo.Tyres.MfLite
    )
    state = velqo.VehicleState()
    state.vel_body = velqo.Vec3(5.0, 0.0, 0.0)
    diagnostics = velqo.StepDiagnostics()
    model.step(state, velqo.DriveInput(0.3, 0.0), 0.001, diagnostics)
    # Each axle is one tyre at its static load with the axle's stiffness.
    for coefficients, c_alpha, alpha, fz, fy in (
        (
            params.tyre_front,
            params.c_alpha_f,
            diagnostics.alpha_front,
            diagnostics.fz_front,
            diagnostics.fy_front,
        ),
        (
            params.tyre_rear,
            params.c_alpha_r,
            diagnostics.alpha_rear,
            diagnostics.fz_rear,
            diagnostics.fy_rear,
        ),
    ):
        axle = velqo.make_mf_lite(coefficients, c_alpha, fz)
        assert fy == velqo.mf_lite_fy(axle, alpha, fz)


def test_tyres_survive_pickling():
    params = velqo.VehicleParams()
    mf = velqo.VehicleModel.create(
        velqo.Tier.L1_Bicycle, params, maths=velqo.Maths.Portable, tyres=velqo.Tyres.MfLite
    )
    copy = pickle.loads(pickle.dumps(mf))
    assert copy.tyres == velqo.Tyres.MfLite and copy.maths == velqo.Maths.Portable
    a, b = velqo.VehicleState(), velqo.VehicleState()
    a.vel_body = b.vel_body = velqo.Vec3(4.0, 0.0, 0.0)
    for _ in range(100):
        mf.step(a, velqo.DriveInput(0.3, 1.0), 0.01)
        copy.step(b, velqo.DriveInput(0.3, 1.0), 0.01)
    assert (a.vel_body.y, a.rates.z, a.yaw) == (b.vel_body.y, b.rates.z, b.yaw)
    standard = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, params)
    assert pickle.loads(pickle.dumps(standard)).tyres == velqo.Tyres.MfLite
