"""velqo's step and continuous-time dynamics as CasADi functions (extra velqo[casadi]).

`step_function(model, dt)` is x_next = F(x, u) and `dynamics_function(model)` is
x_dot = f(x, u), both `casadi.Function`s of SX graphs built by the model's own C++ formulas
on CasADi's symbolic scalar: no formula is written again. Their derivatives of every order are
CasADi's exact ones, so IPOPT runs with the exact Hessian, `Function.generate` writes C for
them, and they go wherever CasADi functions go (multiple shooting, collocation, `map`).

x is over the model's `state_columns` (L1: vel_body.x, vel_body.y, rates.z, pos.x, pos.y,
yaw), u is (steer_cmd, accel_cmd). L2 reads its wheel speeds, which are no state column: its
functions take them as a third input "omega_w" (the state's omega_w[0..3]) and its step gives
the next ones as a second output "omega_w_next", so that a chain of steps carries them. The
graphs evaluate with the C library's routines in the formulas' order: F gives `step_many`'s
values bit for bit for a model in the C library mode (in the portable mode, the C library's
routines in place of its own). L1 and L2 have a symbolic form; L0 not yet.
"""

try:
    import casadi
except ImportError:
    raise ImportError(
        "velqo.casadi needs CasADi: install the extra with pip install 'velqo[casadi]'"
    ) from None
import _velqo

try:
    import _velqo_casadi
except ImportError:
    raise ImportError(
        "velqo.casadi needs velqo built with CasADi's headers: with casadi installed, "
        "rebuild velqo without build isolation (pip install --no-build-isolation .)"
    ) from None

# The graphs pass as CasADi's serialised text, which only the same release reads for sure.
if _velqo_casadi.casadi_version != casadi.CasadiMeta.version():
    raise ImportError(
        f"velqo.casadi was built with CasADi {_velqo_casadi.casadi_version}, but CasADi "
        f"{casadi.CasadiMeta.version()} is installed: install "
        f"casadi=={_velqo_casadi.casadi_version} or rebuild velqo"
    )

__all__ = ["dynamics_function", "step_function"]


def step_function(
    model: _velqo.VehicleModel, dt: float, *, substeps: int = 1, wrap_yaw: bool = True
) -> casadi.Function:
    """x_next = F(x, u): `substeps` steps of dt / substeps [s] from x (the model's
    state_columns) under u = (steer_cmd, accel_cmd), in the model's integrator, revision and
    tyres, as `step_many(..., substeps=substeps)`. Inputs "x" and "u", output "x_next"; for
    L2 also the input "omega_w" and the output "omega_w_next".

    Each substep wraps the yaw into [-pi, pi] as the step does (its slope is 1, but it jumps by
    2 pi at +-pi); wrap_yaw=False leaves the yaw continuous, for a solver whose headings cross
    +-pi. A tier without a symbolic form, a dt that is not finite and positive, or substeps
    below 1 raise ValueError."""
    if isinstance(substeps, bool) or not isinstance(substeps, int):
        raise ValueError(f"velqo.casadi.step_function(): substeps must be an int, not {substeps!r}")
    if substeps < 1:
        raise ValueError(
            f"velqo.casadi.step_function(): substeps must be at least 1, not {substeps}"
        )
    text = _velqo_casadi.step_function(model, float(dt), substeps, bool(wrap_yaw))
    return casadi.Function.deserialize(text)


def dynamics_function(model: _velqo.VehicleModel) -> casadi.Function:
    """x_dot = f(x, u): the time derivative of the model's state_columns that every stage of
    its integrator evaluates, the commands limited from x's speed, for collocation and your own
    integrators. Inputs "x" and "u" (and for L2 "omega_w", held), output "x_dot"."""
    return casadi.Function.deserialize(_velqo_casadi.dynamics_function(model))
