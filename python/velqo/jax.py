"""velqo's step and rollouts as JAX functions: usable under `jax.jit`, `jax.vmap`, reverse
mode (`jax.grad`, `jax.vjp`) and forward mode (`jax.jvp`, `jax.jacfwd`). Needs the extra
velqo[jax] and JAX's 64-bit floats (`jax.config.update("jax_enable_x64", True)`).

The values come from the native `VehicleModel.rollout`, bit for bit; derivatives from its
exact Jacobians: reverse mode by the native adjoint `VehicleModel.rollout_vjp`, forward mode by
`VehicleModel.rollout_jvp`, each one call over every car (under `jax.vmap` the batch joins the
cars of the one call). The derivatives are those of the model's state columns
(`VehicleModel.state_columns`): the other columns of a result after its first row carry none.
Second derivatives are not available yet.
"""

import math
import operator
from collections.abc import Callable
from typing import Any

try:
    import jax
    import jax.numpy as jnp
    from jax.extend.core import Primitive
    from jax.interpreters import ad, batching, mlir
except ImportError:
    raise ImportError(
        "velqo.jax needs JAX: install the extra with pip install 'velqo[jax]'"
    ) from None
import _velqo
import numpy as np

__all__ = ["rollout", "step"]

STATE_WIDTH = len(_velqo.STATE_FIELDS)
INPUT_WIDTH = len(_velqo.INPUT_FIELDS)

# The native calls answer a batch of any leading shape as one batch of cars: under vmap every
# argument is broadcast to the batch, which then joins the cars.
_VMAP_METHOD = "broadcast_all"


def rollout(
    model: _velqo.VehicleModel,
    states0: Any,
    inputs: Any,
    dt: float,
    *,
    substeps: int = 1,
    threads: int = 1,
) -> jax.Array:
    """Roll cars out: states0 of shape (..., 28) (columns as `velqo.STATE_FIELDS`) under
    inputs of shape (..., T, 2) [steer_cmd, accel_cmd] give states of shape (..., T + 1, 28),
    row 0 the initial state, as `VehicleModel.rollout` on the cars of the leading shape.

    float64 only: any other dtype, or JAX's 64-bit floats off, is refused with ValueError.
    dt [s], substeps and threads are plain Python numbers (not traced), checked as the native
    call checks them."""
    states0 = _checked_float64("rollout", "states0", states0)
    inputs = _checked_float64("rollout", "inputs", inputs)
    if states0.ndim < 1 or states0.shape[-1] != STATE_WIDTH:
        raise ValueError(
            f"velqo.jax.rollout(): states0 must have shape (..., {STATE_WIDTH}), "
            f"not {states0.shape}"
        )
    if (
        inputs.ndim < 2
        or inputs.shape[-1] != INPUT_WIDTH
        or inputs.shape[:-2] != states0.shape[:-1]
    ):
        raise ValueError(
            f"velqo.jax.rollout(): inputs must have shape {states0.shape[:-1]} + (T, "
            f"{INPUT_WIDTH}), the leading shape of states0 first, not {inputs.shape}"
        )
    return _native_rollout(model, dt, substeps, threads).function(states0, inputs)


def step(
    model: _velqo.VehicleModel,
    states: Any,
    inputs: Any,
    dt: float,
    *,
    substeps: int = 1,
    threads: int = 1,
) -> jax.Array:
    """One step: states of shape (..., 28) under inputs of shape (..., 2) give the next states
    (..., 28), as `VehicleModel.step_many`; a rollout of one step, with its derivatives."""
    inputs = _checked_float64("step", "inputs", inputs)
    return rollout(model, states, inputs[..., None, :], dt, substeps=substeps, threads=threads)[
        ..., 1, :
    ]


def _checked_float64(function: str, name: str, value: Any) -> jax.Array:
    if jax.dtypes.canonicalize_dtype(jnp.float64) != jnp.float64:
        raise ValueError(
            f"velqo.jax.{function}(): velqo computes in float64, which JAX keeps only with its "
            "64-bit floats on: call jax.config.update('jax_enable_x64', True) first (or set "
            "JAX_ENABLE_X64=1)"
        )
    array = value if isinstance(value, jax.Array) else jnp.asarray(value)
    if array.dtype != jnp.float64:
        raise ValueError(
            f"velqo.jax.{function}(): {name} must be float64, not {array.dtype}; convert it "
            "with .astype(jax.numpy.float64) (a float32 array has lost what the derivatives "
            "resolve)"
        )
    return array


class _NativeRollout:
    """The native rollout calls for one model and step, as JAX callbacks over any leading
    batch shape, and the rollout as a JAX function of (states0, inputs) with its forward
    derivative, whose transpose is the native adjoint."""

    def __init__(self, model: _velqo.VehicleModel, dt: float, substeps: int, threads: int):
        self.model = model
        self.dt = dt
        self.options = {"substeps": substeps, "threads": threads}

        @jax.custom_jvp
        def roll(states0: jax.Array, inputs: jax.Array) -> jax.Array:
            return self.states(states0, inputs)

        @roll.defjvp
        def roll_jvp(
            primals: tuple[jax.Array, jax.Array], tangents: tuple[jax.Array, jax.Array]
        ) -> tuple[jax.Array, jax.Array]:
            return roll(*primals), _tangent_p.bind(*primals, *tangents, native=self)

        self.function = roll

    def states(self, states0: jax.Array, inputs: jax.Array) -> jax.Array:
        return self._call(self.trajectory, states0, inputs)

    def tangents(self, *arrays: jax.Array) -> jax.Array:
        return self._call(self.trajectory_tangents, *arrays)

    def cotangents(self, states0: jax.Array, inputs: jax.Array, cotangent: jax.Array) -> Any:
        return _first_order_only(self._cotangents)(states0, inputs, cotangent)

    def _cotangents(self, states0: jax.Array, inputs: jax.Array, cotangent: jax.Array) -> Any:
        shapes = (
            jax.ShapeDtypeStruct(states0.shape, jnp.float64),
            jax.ShapeDtypeStruct(inputs.shape, jnp.float64),
        )
        return jax.pure_callback(
            self.initial_and_input_cotangents,
            shapes,
            states0,
            inputs,
            cotangent,
            vmap_method=_VMAP_METHOD,
        )

    def _call(self, callback: Callable[..., np.ndarray], *arrays: jax.Array) -> jax.Array:
        inputs = arrays[1]
        shape = inputs.shape[:-2] + (inputs.shape[-2] + 1, STATE_WIDTH)
        return jax.pure_callback(
            callback, jax.ShapeDtypeStruct(shape, jnp.float64), *arrays, vmap_method=_VMAP_METHOD
        )

    # The callbacks: numpy arrays in, every leading axis flattened into the cars of one call.
    def trajectory(self, states0: Any, inputs: Any) -> np.ndarray:
        batch, s, u = _as_cars(states0, inputs)
        return self.model.rollout(s, u, self.dt, **self.options).reshape(_trajectory(batch, u))

    def trajectory_tangents(
        self, states0: Any, inputs: Any, d_states0: Any, d_inputs: Any
    ) -> np.ndarray:
        batch, s, u = _as_cars(states0, inputs)
        _, ds, du = _as_cars(d_states0, d_inputs)
        tangents = self.model.rollout_jvp(s, u, self.dt, ds, du, **self.options)
        return tangents.reshape(_trajectory(batch, u))

    def initial_and_input_cotangents(
        self, states0: Any, inputs: Any, cotangent: Any
    ) -> tuple[np.ndarray, np.ndarray]:
        batch, s, u = _as_cars(states0, inputs)
        c = np.asarray(cotangent, np.float64).reshape(s.shape[0], u.shape[1] + 1, STATE_WIDTH)
        initial, steps = self.model.rollout_vjp(s, u, self.dt, c, **self.options)
        return initial.reshape(batch + (STATE_WIDTH,)), steps.reshape(batch + u.shape[1:])


def _no_second_derivatives(*_: Any, **__: Any) -> Any:
    raise NotImplementedError(
        "velqo.jax: second derivatives of a rollout are not available yet (first order only: "
        "jax.grad, jax.vjp, jax.jvp, jax.jacfwd, jax.jacrev)"
    )


def _first_order_only(function: Callable[..., Any]) -> Callable[..., Any]:
    """function, whose forward derivative raises _no_second_derivatives' error."""
    refusing = jax.custom_jvp(function)
    refusing.defjvp(_no_second_derivatives)
    return refusing


# The rollouts made for recent (model, dt, substeps, threads), so that a repeated call reuses
# its callbacks rather than compiling new ones. Each holds its model, whose id therefore
# names no other model meanwhile.
_RECENT_ROLLOUTS: dict[tuple[int, float, int, int], _NativeRollout] = {}
_MOST_RECENT_ROLLOUTS = 32


def _native_rollout(model: Any, dt: Any, substeps: Any, threads: Any) -> _NativeRollout:
    if not isinstance(model, _velqo.VehicleModel):
        raise ValueError(
            f"velqo.jax: model must be a velqo.VehicleModel, not {type(model).__name__}"
        )
    if isinstance(dt, jax.core.Tracer):
        raise ValueError(
            "velqo.jax: dt must be a plain number, not a traced value: close over it or mark "
            "it static (jax.jit(..., static_argnames='dt'))"
        )
    # The native checks of dt, substeps and threads, on no cars, before anything is traced.
    model.rollout(
        np.zeros((0, STATE_WIDTH)),
        np.zeros((0, 0, INPUT_WIDTH)),
        dt,
        substeps=substeps,
        threads=threads,
    )
    key = (id(model), float(dt), operator.index(substeps), operator.index(threads))
    native = _RECENT_ROLLOUTS.pop(key, None) or _NativeRollout(model, *key[1:])
    _RECENT_ROLLOUTS[key] = native
    while len(_RECENT_ROLLOUTS) > _MOST_RECENT_ROLLOUTS:
        del _RECENT_ROLLOUTS[next(iter(_RECENT_ROLLOUTS))]
    return native


def _as_cars(states0: Any, inputs: Any) -> tuple[tuple[int, ...], np.ndarray, np.ndarray]:
    """The leading shape, and the arrays as (cars, 28) and (cars, T, 2)."""
    s = np.asarray(states0, dtype=np.float64)
    u = np.asarray(inputs, dtype=np.float64)
    batch = s.shape[:-1]
    cars = math.prod(batch)
    return batch, s.reshape(cars, STATE_WIDTH), u.reshape(cars, u.shape[-2], INPUT_WIDTH)


def _trajectory(batch: tuple[int, ...], cars_inputs: np.ndarray) -> tuple[int, ...]:
    return batch + (cars_inputs.shape[1] + 1, STATE_WIDTH)


# The forward derivative of a rollout as a primitive of its own, linear in its last two
# operands (the tangents of states0 and inputs): its transpose, which reverse mode calls, is
# the native adjoint, and a batch of any leading shape is one native call.
_tangent_p = Primitive("velqo_rollout_tangent")


def _tangent_shape(
    states0: Any, inputs: Any, d_states0: Any, d_inputs: Any, *, native: _NativeRollout
) -> Any:
    shape = inputs.shape[:-2] + (inputs.shape[-2] + 1, STATE_WIDTH)
    return jax.core.ShapedArray(shape, jnp.float64)


def _tangent_now(*arrays: Any, native: _NativeRollout) -> jax.Array:
    return jnp.asarray(native.trajectory_tangents(*(np.asarray(a) for a in arrays)))


def _tangent_lowered(*arrays: jax.Array, native: _NativeRollout) -> jax.Array:
    return native.tangents(*arrays)


def _tangent_batched(
    arrays: tuple[jax.Array, ...], axes: tuple[Any, ...], *, native: _NativeRollout
) -> tuple[jax.Array, int]:
    """Every operand with the batch as its first axis, a new one where it had none: the
    primitive takes any leading shape."""
    size = next(a.shape[d] for a, d in zip(arrays, axes) if d is not batching.not_mapped)
    leading = [
        jnp.broadcast_to(a, (size, *a.shape)) if d is batching.not_mapped else jnp.moveaxis(a, d, 0)
        for a, d in zip(arrays, axes)
    ]
    return _tangent_p.bind(*leading, native=native), 0


def _tangent_transposed(
    cotangent: Any,
    states0: Any,
    inputs: Any,
    d_states0: Any,
    d_inputs: Any,
    *,
    native: _NativeRollout,
) -> tuple[Any, ...]:
    if ad.is_undefined_primal(states0) or ad.is_undefined_primal(inputs):
        _no_second_derivatives()
    cotangent = ad.instantiate_zeros(cotangent)
    initial, steps = native.cotangents(states0, inputs, cotangent)
    return (
        None,
        None,
        initial if ad.is_undefined_primal(d_states0) else None,
        steps if ad.is_undefined_primal(d_inputs) else None,
    )


_tangent_p.def_abstract_eval(_tangent_shape)
_tangent_p.def_impl(_tangent_now)
mlir.register_lowering(_tangent_p, mlir.lower_fun(_tangent_lowered, multiple_results=False))
batching.primitive_batchers[_tangent_p] = _tangent_batched
ad.primitive_transposes[_tangent_p] = _tangent_transposed
ad.primitive_jvps[_tangent_p] = _no_second_derivatives
