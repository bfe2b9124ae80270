"""velqo.casadi: the symbolic step against step_many and linearize_many, its second
derivatives against differences of the Jacobians, the continuous-time dynamics against
derivative, generated C, the refusals, and the lateral shift solved by IPOPT with the exact
Hessian."""

import subprocess

import numpy as np
import pytest
import velqo

casadi = pytest.importorskip("casadi")
import velqo.casadi as vcasadi  # noqa: E402

L0, L1, L2 = velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack
CARS = 64
NAMES = list(velqo.STATE_FIELDS)
# What each tier's functions take beside x and u, and give beside x_next: what the step reads
# that is no state column.
HELD = {L1: [], L2: [NAMES.index(f"omega_w[{i}]") for i in range(4)]}


def make(
    tier=L1,
    revision=velqo.Revision.R2,
    integrator=velqo.Integrator.RK4,
    tyres=None,
    differential=None,
):
    params = velqo.VehicleParams()
    if differential is not None:
        params.differential = differential
    return velqo.VehicleModel.create(tier, params, integrator, revision=revision, tyres=tyres)


def smooth_states(model, cars=CARS, seed=0):
    """Cars moving forwards above the low-speed band, sliding and turning, their batteries
    part charged, with commands inside their bounds (no kink of the step, such as the charge
    held at full, within reach of a difference)."""
    rng = np.random.default_rng(seed)
    states = model.initial_states(
        rng.uniform(-2, 2, cars),
        rng.uniform(-2, 2, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.5, 6.0, cars),
    )
    states[:, NAMES.index("vel_body.y")] = rng.uniform(-0.2, 0.2, cars)
    states[:, NAMES.index("rates.z")] = rng.uniform(-1.0, 1.0, cars)
    states[:, NAMES.index("soc")] = 0.8
    inputs = np.stack([rng.uniform(-0.1, 0.1, cars), rng.uniform(-3, 3, cars)], axis=1)
    return states, inputs


def arguments(model, states, inputs):
    """The functions' inputs for these rows: x, u and what the tier holds."""
    held = HELD[model.tier]
    return [states[:, list(model.state_columns)], inputs] + ([states[:, held]] if held else [])


def evaluate(function, *rows):
    """function over every car at once: rows in, a list of rows out."""
    out = function.map(rows[0].shape[0])(*(r.T for r in rows))
    return [np.array(o).T for o in (out if isinstance(out, (list, tuple)) else [out])]


VARIANTS = [
    pytest.param(L1, velqo.Revision.R1, velqo.Integrator.RK4, {}, 1, id="L1-R1"),
    pytest.param(L1, velqo.Revision.R2, velqo.Integrator.RK4, {}, 3, id="L1-R2-substeps"),
    pytest.param(
        L1,
        velqo.Revision.R2,
        velqo.Integrator.RK4,
        {"tyres": velqo.Tyres.MfLite},
        1,
        id="L1-R2-MfLite",
    ),
    pytest.param(
        L1, velqo.Revision.R2, velqo.Integrator.SemiImplicitEuler, {}, 2, id="L1-R2-Euler"
    ),
    pytest.param(L2, velqo.Revision.R1, velqo.Integrator.RK4, {}, 1, id="L2-R1-open"),
    pytest.param(
        L2,
        velqo.Revision.R2,
        velqo.Integrator.RK4,
        {"differential": velqo.Differential.Lsd},
        3,
        id="L2-R2-lsd-substeps",
    ),
    pytest.param(
        L2,
        velqo.Revision.R2,
        velqo.Integrator.SemiImplicitEuler,
        {"differential": velqo.Differential.Spool},
        2,
        id="L2-R2-spool-Euler",
    ),
]
VARIANT_NAMES = ("tier", "revision", "integrator", "options", "substeps")


@pytest.mark.parametrize(VARIANT_NAMES, VARIANTS)
def test_step_function_is_step_many_in_the_c_library_mode(
    tier, revision, integrator, options, substeps
):
    model = make(tier, revision, integrator, **options)
    states, inputs = smooth_states(model)
    # Commands beyond their bounds, reverse and standstill too: the clamps and the low-speed
    # band are in the graph as in the step.
    inputs[:8] *= 20.0
    states[8:16, NAMES.index("vel_body.x")] = np.linspace(-1.0, 0.4, 8)
    # Headings that cross pi within the step: the step wraps them.
    states[16:20, NAMES.index("yaw")] = np.pi - 0.01
    states[16:20, NAMES.index("rates.z")] = 1.0
    stepped = states.copy()
    model.step_many(stepped, inputs, 0.05, substeps=substeps)
    function = vcasadi.step_function(model, 0.05, substeps=substeps)
    written = [list(model.state_columns)] + ([HELD[tier]] if HELD[tier] else [])
    for out, columns in zip(evaluate(function, *arguments(model, states, inputs)), written):
        np.testing.assert_array_equal(out.view(np.int64), stepped[:, columns].view(np.int64))


def test_an_unwrapped_yaw_stays_continuous():
    model = make()
    states, inputs = smooth_states(model, cars=4)
    states[:, NAMES.index("yaw")] = np.pi - 0.01
    states[:, NAMES.index("rates.z")] = 1.0
    columns = list(model.state_columns)
    stepped = states.copy()
    model.step_many(stepped, inputs, 0.05, substeps=2)
    (unwrapped,) = evaluate(
        vcasadi.step_function(model, 0.05, substeps=2, wrap_yaw=False),
        *arguments(model, states, inputs),
    )
    assert (unwrapped[:, 5] > np.pi).all()
    np.testing.assert_allclose(unwrapped[:, 5] - 2 * np.pi, stepped[:, columns[5]], atol=1e-12)
    np.testing.assert_allclose(unwrapped[:, :5], stepped[:, columns[:5]], rtol=0, atol=1e-12)


def symbolic_arguments(model):
    n = len(model.state_columns)
    held = HELD[model.tier]
    return [casadi.SX.sym("x", n), casadi.SX.sym("u", 2)] + (
        [casadi.SX.sym("held", len(held))] if held else []
    )


def jacobians_of(function, model):
    """(x, u, ...) => (d out / d x, d out / d u) of the function's first output."""
    symbols = symbolic_arguments(model)
    out = function(*symbols)
    out = out[0] if isinstance(out, (list, tuple)) else out
    return casadi.Function(
        "J", symbols, [casadi.jacobian(out, symbols[0]), casadi.jacobian(out, symbols[1])]
    )


def assert_jacobians(jacobians, model, states, inputs, a, b):
    rows = arguments(model, states, inputs)
    for car in range(states.shape[0]):
        a_sym, b_sym = jacobians(*(r[car] for r in rows))
        np.testing.assert_allclose(np.array(a_sym), a[car], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(np.array(b_sym), b[car], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(VARIANT_NAMES, VARIANTS)
def test_jacobians_are_linearize_many(tier, revision, integrator, options, substeps):
    model = make(tier, revision, integrator, **options)
    states, inputs = smooth_states(model)
    jacobians = jacobians_of(vcasadi.step_function(model, 0.05, substeps=substeps), model)
    a, b = model.linearize_many(states, inputs, 0.05, substeps=substeps)
    assert_jacobians(jacobians, model, states, inputs, a, b)


@pytest.mark.parametrize(
    ("tier", "options"),
    [(L1, {}), (L1, {"tyres": velqo.Tyres.MfLite}), (L2, {})],
    ids=["L1", "L1-MfLite", "L2"],
)
def test_second_derivatives_are_differences_of_the_jacobians(tier, options):
    model = make(tier, **options)
    states, inputs = smooth_states(model, cars=4)
    columns = list(model.state_columns)
    n = len(columns)
    symbols = symbolic_arguments(model)
    out = vcasadi.step_function(model, 0.05, substeps=2)(*symbols)
    x_next = out[0] if isinstance(out, (list, tuple)) else out
    z = casadi.vertcat(symbols[0], symbols[1])
    hessians = casadi.Function(
        "H", symbols, [casadi.hessian(x_next[row], z)[0] for row in range(n)]
    )
    rows = arguments(model, states, inputs)
    h = 1e-6
    for car in range(4):
        symbolic = np.array([np.array(m) for m in hessians(*(r[car] for r in rows))])
        for k in range(n + 2):
            plus, minus = states[car : car + 1].copy(), states[car : car + 1].copy()
            u_plus, u_minus = inputs[car : car + 1].copy(), inputs[car : car + 1].copy()
            if k < n:
                plus[0, columns[k]] += h
                minus[0, columns[k]] -= h
            else:
                u_plus[0, k - n] += h
                u_minus[0, k - n] -= h
            a_p, b_p = model.linearize_many(plus, u_plus, 0.05, substeps=2)
            a_m, b_m = model.linearize_many(minus, u_minus, 0.05, substeps=2)
            difference = (np.hstack([a_p[0], b_p[0]]) - np.hstack([a_m[0], b_m[0]])) / (2 * h)
            scale = 1.0 + np.abs(symbolic[:, :, k]).max()
            np.testing.assert_allclose(symbolic[:, :, k], difference, rtol=0, atol=1e-5 * scale)


@pytest.mark.parametrize(
    ("tier", "revision"),
    [
        (L1, velqo.Revision.R1),
        (L1, velqo.Revision.R2),
        (L2, velqo.Revision.R1),
        (L2, velqo.Revision.R2),
    ],
)
def test_dynamics_function_is_derivative_and_linearize_continuous(tier, revision):
    model = make(tier, revision)
    states, inputs = smooth_states(model)
    function = vcasadi.dynamics_function(model)
    (rates,) = evaluate(function, *arguments(model, states, inputs))
    np.testing.assert_array_equal(
        rates.view(np.int64), model.derivative(states, inputs).view(np.int64)
    )
    a, b = model.linearize_continuous(states, inputs)
    assert_jacobians(jacobians_of(function, model), model, states, inputs, a, b)


def test_generated_c_computes_the_step(tmp_path):
    model = make()
    function = vcasadi.step_function(model, 0.05, substeps=2)
    generator = casadi.CodeGenerator("velqo_step.c")
    generator.add(function)
    generator.generate(f"{tmp_path}/")
    source = tmp_path / "velqo_step.c"
    library = tmp_path / "velqo_step.so"
    subprocess.run(
        [
            "cc",
            "-shared",
            "-fPIC",
            "-O1",
            "-ffp-contract=off",
            str(source),
            "-o",
            str(library),
            "-lm",
        ],
        check=True,
    )
    generated = casadi.external("F", str(library))
    states, inputs = smooth_states(model, cars=8)
    columns = list(model.state_columns)
    (compiled,) = evaluate(generated, states[:, columns], inputs)
    (interpreted,) = evaluate(function, states[:, columns], inputs)
    np.testing.assert_array_equal(compiled.view(np.int64), interpreted.view(np.int64))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: vcasadi.step_function(make(L0), 0.05), "L0_Kinematic has no symbolic form"),
        (lambda: vcasadi.dynamics_function(make(L0)), "L0_Kinematic has no symbolic form"),
        (lambda: vcasadi.step_function(make(), 0.0), "dt must be finite and positive"),
        (lambda: vcasadi.step_function(make(), float("nan")), "dt must be finite and positive"),
        (lambda: vcasadi.step_function(make(), 0.05, substeps=0), "substeps must be at least 1"),
        (lambda: vcasadi.step_function(make(), 0.05, substeps=1.5), "substeps must be an int"),
    ],
)
def test_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# The lateral shift: 20 steps of 50 ms (10 substeps each: the tyres' time constant is some
# 10 ms), from 3 m/s straight ahead to 0.5 m to the left, straight again at the end, with the
# least steering and change of speed. MF-lite tyres of peak friction 0.33, which this shift
# needs all of: the optimum takes the front tyre past its peak in one step.
SHIFT_STEPS, SHIFT_DT, SHIFT_SUBSTEPS, SHIFT_SPEED, SHIFT_Y = 20, 0.05, 10, 3.0, 0.5
SHIFT_MU = 0.33


def shift_model():
    params = velqo.VehicleParams()
    for name in ("tyre_front", "tyre_rear"):
        tyre = getattr(params, name)
        tyre.mu_y0 = SHIFT_MU
        setattr(params, name, tyre)
    return velqo.VehicleModel.create(
        L1, params, revision=velqo.Revision.R2, tyres=velqo.Tyres.MfLite
    )


def solve_shift(model):
    step = vcasadi.step_function(model, SHIFT_DT, substeps=SHIFT_SUBSTEPS)
    states = casadi.MX.sym("X", 6, SHIFT_STEPS + 1)
    inputs = casadi.MX.sym("U", 2, SHIFT_STEPS)
    start = np.array([SHIFT_SPEED, 0.0, 0.0, 0.0, 0.0, 0.0])
    # Multiple shooting: every step's end is a variable, tied to the step by a constraint. MX
    # keeps each step one call of F (and of its derivatives): set up in a tenth of a second,
    # where SX would expand the 20 graphs and their Hessian (some 2 s).
    constraints = [states[:, 0] - start]
    for k in range(SHIFT_STEPS):
        constraints.append(states[:, k + 1] - step(states[:, k], inputs[:, k]))
    end = states[:, SHIFT_STEPS]
    constraints.append(casadi.vertcat(end[1], end[2], end[4] - SHIFT_Y, end[5]))
    cost = (
        casadi.sumsqr(inputs[0, :])
        + 0.01 * casadi.sumsqr(inputs[1, :])
        + casadi.sumsqr(end[0] - SHIFT_SPEED)
    )
    nlp = {
        "x": casadi.vertcat(casadi.vec(states), casadi.vec(inputs)),
        "f": cost,
        "g": casadi.vertcat(*constraints),
    }
    options = {
        "print_time": False,
        "ipopt.print_level": 0,
        "ipopt.sb": "yes",
        "ipopt.hessian_approximation": "exact",
        "ipopt.max_iter": 60,
    }
    solver = casadi.nlpsol("shift", "ipopt", nlp, options)
    low, high = model.input_bounds()
    n_states = 6 * (SHIFT_STEPS + 1)
    result = solver(
        x0=np.concatenate([np.tile(start, SHIFT_STEPS + 1), np.zeros(2 * SHIFT_STEPS)]),
        lbx=np.concatenate([np.full(n_states, -np.inf), np.tile(low, SHIFT_STEPS)]),
        ubx=np.concatenate([np.full(n_states, np.inf), np.tile(high, SHIFT_STEPS)]),
        lbg=0.0,
        ubg=0.0,
    )
    solution = np.array(result["x"]).ravel()
    return (
        solver.stats(),
        solution[:n_states].reshape(SHIFT_STEPS + 1, 6),
        solution[n_states:].reshape(SHIFT_STEPS, 2),
    )


def test_the_shift_converges_with_the_exact_hessian():
    model = shift_model()
    stats, planned, commands = solve_shift(model)
    assert stats["return_status"] == "Solve_Succeeded"
    assert stats["iter_count"] <= 60
    # The plan is what step_many drives, and it reaches the shift.
    states = model.initial_states(0.0, 0.0, 0.0, np.array([SHIFT_SPEED]))
    diagnostics = np.zeros((1, len(velqo.DIAGNOSTIC_FIELDS)))
    # L1 reports the front axle in wheels 0 and 1, the rear in 2 and 3.
    saturated = [velqo.DIAGNOSTIC_FIELDS.index(f"tyre_saturated[{w}]") for w in range(4)]
    steps_past_the_peak = 0
    for k in range(SHIFT_STEPS):
        model.step_many(
            states,
            commands[k : k + 1],
            SHIFT_DT,
            diagnostics=diagnostics,
            substeps=SHIFT_SUBSTEPS,
        )
        steps_past_the_peak += int(diagnostics[0, saturated].max() > 0.0)
    columns = list(model.state_columns)
    np.testing.assert_allclose(states[0, columns], planned[-1], rtol=0, atol=1e-9)
    assert abs(planned[-1, 4] - SHIFT_Y) < 1e-9
    assert steps_past_the_peak == 1
