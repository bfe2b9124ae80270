"""How the logged commands drive the model between two samples, and the command
faults a fit may take as unknowns: a steer trim and an input delay.

    "hold"    a command holds from its sample to the next, as a controller that
              runs at the log's rate sets it (the default)
    "linear"  a command runs straight to the next sample's, as one that runs much
              faster than the log and changes smoothly does

`steer_offset` [rad] is added to every steer command: a servo's trim. The
model steps on the command logged `input_delay` [s] earlier: the time from the
logged command to its effect, by the logger's clock. With either free, each model
step takes the mean of the (held or linear) command over the step, delayed, so
that the residuals change smoothly with the delay and the forward differences
see it.
"""

from dataclasses import dataclass

import numpy as np

MODES = ("hold", "linear")
# [s] the input delay a fit may find, either way, and the log rows kept around a
# segment for it.
DELAY_BOUND = 0.1


@dataclass(frozen=True)
class CommandParameter:
    """A free unknown of the commands rather than of the car."""

    name: str
    unit: str
    lower: float
    upper: float

    @property
    def key(self):
        return f"commands.{self.name}"


COMMAND_PARAMETERS = {
    "steer_offset": CommandParameter("steer_offset", "rad", -0.1, 0.1),
    "input_delay": CommandParameter("input_delay", "s", -DELAY_BOUND, DELAY_BOUND),
}


def pad_rows(dt):
    """Rows of commands kept before and after a segment for a delay of DELAY_BOUND."""
    return int(np.ceil(DELAY_BOUND / dt)) + 1


def substep_inputs(batch, mode, steer_offset=0.0, delay=0.0):
    """(n, substeps, S, 2): the command of each model step of each segment of BATCH,
    from its window of logged commands (S, pad + n + 1 + pad, 2)."""
    q = batch.substeps
    shift = delay / batch.dt  # [samples]
    i = np.arange(batch.steps)[:, None]
    j = np.arange(q)[None, :]
    low = (i + j / q - shift) + batch.pad  # (n, q) [rows of the window]
    high = low + 1.0 / q
    window = batch.commands  # (S, rows, 2)
    last = window.shape[1] - 1
    if mode == "linear":
        middle = (low + high) * 0.5
        k = np.clip(np.floor(middle).astype(int), 0, last - 1)
        fraction = np.clip(middle - k, 0.0, 1.0)[..., None, None]
        a = window[:, k].transpose(1, 2, 0, 3)
        b = window[:, k + 1].transpose(1, 2, 0, 3)
        values = a + fraction * (b - a)
    else:
        k = np.clip(np.floor(low).astype(int), 0, last - 1)
        # The share of the step after the next sample, which has the next command.
        after = np.clip((high - (k + 1)) * q, 0.0, 1.0)[..., None, None]
        a = window[:, k].transpose(1, 2, 0, 3)
        b = window[:, k + 1].transpose(1, 2, 0, 3)
        values = a * (1.0 - after) + b * after
    values = values.copy()
    values[..., 0] = values[..., 0] + steer_offset
    return values
