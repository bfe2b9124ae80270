"""The tyre model as Python sees it."""

import math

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
