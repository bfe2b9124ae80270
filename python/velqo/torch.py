"""velqo's step and rollouts as PyTorch functions: `torch.autograd.Function`s whose values are
the native `VehicleModel.rollout`, bit for bit, and whose backward pass is the native adjoint
`VehicleModel.rollout_vjp`, one call over every car. Needs the extra velqo[torch].

float64 tensors on the processor only: another dtype or a tensor on another device is refused
with ValueError saying what to do, never cast. The derivatives are those of the model's state
columns (`VehicleModel.state_columns`): the other columns of a result after its first row carry
none. First derivatives only.
"""

import math
import operator
from typing import Any

try:
    import torch
except ImportError:
    raise ImportError(
        "velqo.torch needs PyTorch: install the extra with pip install 'velqo[torch]'"
    ) from None
import _velqo
import numpy as np

__all__ = ["rollout", "step"]

STATE_WIDTH = len(_velqo.STATE_FIELDS)
INPUT_WIDTH = len(_velqo.INPUT_FIELDS)


def rollout(
    model: _velqo.VehicleModel,
    states0: torch.Tensor,
    inputs: torch.Tensor,
    dt: float,
    *,
    substeps: int = 1,
    threads: int = 1,
) -> torch.Tensor:
    """Roll cars out: states0 of shape (..., 28) (columns as `velqo.STATE_FIELDS`) under
    inputs of shape (..., T, 2) [steer_cmd, accel_cmd] give states of shape (..., T + 1, 28),
    row 0 the initial state, as `VehicleModel.rollout` on the cars of the leading shape.
    dt [s], substeps and threads are checked as the native call checks them."""
    _checked_tensor("rollout", "states0", states0)
    _checked_tensor("rollout", "inputs", inputs)
    if states0.dim() < 1 or states0.shape[-1] != STATE_WIDTH:
        raise ValueError(
            f"velqo.torch.rollout(): states0 must have shape (..., {STATE_WIDTH}), "
            f"not {tuple(states0.shape)}"
        )
    lead = tuple(states0.shape[:-1])
    if inputs.dim() < 2 or inputs.shape[-1] != INPUT_WIDTH or tuple(inputs.shape[:-2]) != lead:
        raise ValueError(
            f"velqo.torch.rollout(): inputs must have shape {lead} + (T, {INPUT_WIDTH}), the "
            f"leading shape of states0 first, not {tuple(inputs.shape)}"
        )
    native = _Native(model, dt, substeps, threads)
    result: torch.Tensor = _Rollout.apply(states0, inputs, native)
    return result


def step(
    model: _velqo.VehicleModel,
    states: torch.Tensor,
    inputs: torch.Tensor,
    dt: float,
    *,
    substeps: int = 1,
    threads: int = 1,
) -> torch.Tensor:
    """One step: states of shape (..., 28) under inputs of shape (..., 2) give the next states
    (..., 28), as `VehicleModel.step_many`; a rollout of one step, with its gradient."""
    _checked_tensor("step", "inputs", inputs)
    rolled = rollout(model, states, inputs.unsqueeze(-2), dt, substeps=substeps, threads=threads)
    return rolled[..., 1, :]


def _checked_tensor(function: str, name: str, value: Any) -> None:
    if not isinstance(value, torch.Tensor):
        raise ValueError(
            f"velqo.torch.{function}(): {name} must be a torch.Tensor, not {type(value).__name__}"
        )
    if value.dtype != torch.float64:
        raise ValueError(
            f"velqo.torch.{function}(): {name} must be float64, not {value.dtype}; convert it "
            "with .double() (a float32 tensor has lost what the derivatives resolve)"
        )
    if value.device.type != "cpu":
        raise ValueError(
            f"velqo.torch.{function}(): {name} is on {value.device}; velqo computes on the "
            "processor: pass it with .cpu() and move the result back"
        )


class _Native:
    """The native calls for one model and step, over any leading batch shape."""

    def __init__(self, model: Any, dt: Any, substeps: Any, threads: Any):
        if not isinstance(model, _velqo.VehicleModel):
            raise ValueError(
                f"velqo.torch: model must be a velqo.VehicleModel, not {type(model).__name__}"
            )
        self.model = model
        self.dt = float(dt)
        self.options = {"substeps": operator.index(substeps), "threads": operator.index(threads)}
        # The native checks of dt, substeps and threads, on no cars.
        model.rollout(np.zeros((0, STATE_WIDTH)), np.zeros((0, 0, INPUT_WIDTH)), dt, **self.options)

    def trajectory(self, states0: torch.Tensor, inputs: torch.Tensor) -> torch.Tensor:
        lead, s, u = _as_cars(states0, inputs)
        rolled = self.model.rollout(s, u, self.dt, **self.options)
        return torch.from_numpy(rolled).reshape(lead + rolled.shape[1:])

    def cotangents(
        self, states0: torch.Tensor, inputs: torch.Tensor, cotangent: torch.Tensor
    ) -> tuple[torch.Tensor, torch.Tensor]:
        _, s, u = _as_cars(states0, inputs)
        c = cotangent.detach().cpu().to(torch.float64).numpy()
        c = c.reshape(s.shape[0], u.shape[1] + 1, STATE_WIDTH)
        initial, steps = self.model.rollout_vjp(s, u, self.dt, c, **self.options)
        return (
            torch.from_numpy(initial).reshape(states0.shape),
            torch.from_numpy(steps).reshape(inputs.shape),
        )


def _as_cars(
    states0: torch.Tensor, inputs: torch.Tensor
) -> tuple[tuple[int, ...], np.ndarray, np.ndarray]:
    """The leading shape, and the tensors' values as (cars, 28) and (cars, T, 2) arrays."""
    lead = tuple(states0.shape[:-1])
    cars = math.prod(lead)
    s = states0.detach().numpy().reshape(cars, STATE_WIDTH)
    u = inputs.detach().numpy().reshape(cars, inputs.shape[-2], INPUT_WIDTH)
    return lead, s, u


class _Rollout(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, states0: torch.Tensor, inputs: torch.Tensor, native: _Native) -> Any:
        ctx.native = native
        ctx.save_for_backward(states0, inputs)
        return native.trajectory(states0, inputs)

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx: Any, cotangent: torch.Tensor) -> Any:
        states0, inputs = ctx.saved_tensors
        initial, steps = ctx.native.cotangents(states0, inputs, cotangent)
        return initial, steps, None
