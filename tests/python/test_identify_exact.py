"""velqo.identify(jacobian="exact"): the residuals' parameter columns from the
model's own parameter Jacobians, a command parameter's by differences beside them."""

import warnings

import pytest
import velqo
from test_identify import L1, _car, _logs

pytest.importorskip("scipy")


@pytest.fixture(scope="module")
def fits():
    logs = _logs(_car(380.0, 520.0, 0.058), L1, 10.0)
    out = {}
    for jacobian in ("differences", "exact"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
            out[jacobian] = velqo.identify(
                logs,
                velqo.VehicleParams(),
                free="c_alpha_f,c_alpha_r,izz,mu_clip,steer_offset",
                tier=L1,
                jacobian=jacobian,
            )
    return out


def test_exact_and_differences_find_the_same_optimum_and_errors(fits):
    # The standard errors are read from the Jacobian at the optimum: they agree
    # only where its columns do.
    for a, b in zip(fits["differences"].estimates, fits["exact"].estimates, strict=True):
        assert b.name == a.name
        assert b.value == pytest.approx(a.value, rel=1e-6, abs=1e-9)
        assert b.standard_error == pytest.approx(a.standard_error, rel=1e-3)


def test_the_fit_records_which_jacobian_it_used(fits):
    from velqo.identify.exports import report

    assert fits["exact"].jacobian == "exact"
    assert fits["differences"].jacobian == "differences"
    assert "parameter Jacobian: exact." in report(fits["exact"])
