"""The picture of a fit: measured against simulated yaw rate, lateral speed and
speed of one log, their residuals beside them, every free parameter's 95 %
interval beside its start, and the residuals' spectrum per channel.

Needs matplotlib; draws on its own figure through the Agg canvas, so it never
touches pyplot's global state or a user's chosen backend.
"""

import math
import pathlib

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .logs import CHANNEL_UNITS

_PANELS = (("yaw_rate", "yaw rate"), ("vy", "lateral speed"), ("vx", "speed"))
_SHOWN_SECONDS = 20.0  # of the log drawn, so that the segments can be told apart


def plot_identification(identification, path=None):
    trace = _trace_shown(identification)
    figure = Figure(figsize=(18, 9), layout="constrained")
    grid = figure.add_gridspec(3, 3, width_ratios=(1.7, 1.2, 1))
    held = trace.index >= len(identification.logs)
    figure.suptitle(
        f"Fit of {len(identification.estimates)} parameters ({identification.tier.name}) "
        f"to {len(identification.logs)} log(s); shown: {pathlib.Path(trace.name).name}"
        f"{' (held out)' if held else ''}",
        fontsize=13,
    )
    first = None
    for row, (channel, title) in enumerate(_PANELS):
        axes = figure.add_subplot(grid[row, 0], sharex=first)
        first = first or axes
        _channel_panel(axes, trace, channel, title)
        _residual_panel(figure.add_subplot(grid[row, 1], sharex=first), trace, channel, title)
    _interval_panel(figure.add_subplot(grid[:2, 2]), identification)
    _spectrum_panel(figure.add_subplot(grid[2, 2]), identification)
    if path is not None:
        FigureCanvasAgg(figure).print_png(str(path))
    return figure


def _trace_shown(identification):
    """The first held-out log if there is one, otherwise the first fitted log."""
    held = [t for t in identification.traces if t.index >= len(identification.logs)]
    return (held or identification.traces)[0]


def _channel_panel(axes, trace, channel, title):
    unit = CHANNEL_UNITS[channel]
    axes.set(title=title, ylabel=f"{channel} [{unit}]")
    end = trace.time[0] + _SHOWN_SECONDS
    shown = trace.time <= end
    if channel in trace.measured:
        axes.plot(
            trace.time[shown],
            trace.measured[channel][shown],
            color="0.6",
            linewidth=0.8,
            label="measured",
        )
    else:
        axes.text(0.5, 0.5, "not in this log", transform=axes.transAxes, ha="center")
    for k, (time, values) in enumerate(trace.simulated.get(channel, [])):
        if time[0] > end:
            break
        axes.plot(
            time, values, color="C0", linewidth=1.3, label="simulated segments" if k == 0 else None
        )
    if axes.get_legend_handles_labels()[0]:
        axes.legend(loc="upper right", fontsize="small")
    axes.set_xlabel("time [s]")


def _residual_panel(axes, trace, channel, title):
    """Measured minus simulated along each segment shown: a model that fits leaves
    noise about zero, one that does not leaves a pattern."""
    unit = CHANNEL_UNITS[channel]
    axes.set(title=f"{title}: residual", ylabel=f"[{unit}]", xlabel="time [s]")
    end = trace.time[0] + _SHOWN_SECONDS
    if channel not in trace.measured:
        axes.text(0.5, 0.5, "not in this log", transform=axes.transAxes, ha="center")
        return
    for time, values in trace.simulated.get(channel, []):
        if time[0] > end:
            break
        rows = np.searchsorted(trace.time, time)
        axes.plot(time, trace.measured[channel][rows] - values, color="C1", linewidth=0.8)
    axes.axhline(0.0, color="0.4", linewidth=0.8)


def _spectrum_panel(axes, identification):
    """Each channel's residual spectrum relative to its mean: flat for white residuals."""
    axes.set(
        title="residual spectrum (fitted logs)",
        xlabel="frequency [Hz]",
        ylabel="power / mean power",
    )
    for channel, verdict in identification.verdict.items():
        mean = float(np.mean(verdict.spectrum[1:])) if verdict.spectrum.size > 1 else 0.0
        if mean > 0.0:
            axes.semilogy(
                verdict.frequencies[1:],
                verdict.spectrum[1:] / mean,
                linewidth=0.9,
                label=f"{channel}{'' if verdict.fits else ' (does not fit)'}",
            )
    axes.axhline(1.0, color="0.4", linewidth=0.8, linestyle="--")
    if axes.get_legend_handles_labels()[0]:
        axes.legend(loc="upper right", fontsize="x-small", ncols=2)


def _interval_panel(axes, identification):
    estimates = identification.estimates
    rows = range(len(estimates))
    for row, e in zip(rows, estimates):
        low, high = e.interval
        scale = e.start if e.start != 0.0 else 1.0
        axes.errorbar(
            e.value / scale,
            row,
            xerr=[[(e.value - low) / abs(scale)], [(high - e.value) / abs(scale)]],
            fmt="o",
            color="C3" if e.poorly_determined else "C0",
            capsize=4,
        )
        if e.profile_interval is not None:
            ends = [v / scale for v in e.profile_interval if math.isfinite(v)]
            axes.plot(ends, [row + 0.15] * len(ends), "|", color="C2", markersize=9)
        axes.annotate(
            f"{e.value:.4g} ± {high - e.value:.2g} {'' if e.unit == '-' else e.unit}",
            (e.value / scale, row),
            textcoords="offset points",
            xytext=(0, 9),
            ha="center",
            fontsize="small",
        )
    if any(e.profile_interval is not None for e in estimates):
        axes.plot([], [], "|", color="C2", markersize=9, label="profile interval's ends")
    axes.axvline(1.0, color="0.5", linestyle="--", linewidth=1.0, label="starting car")
    axes.margins(x=0.25)  # room for the labels beside the outermost points
    axes.set_yticks(list(rows), [e.name for e in estimates])
    axes.invert_yaxis()
    axes.set(
        title="fitted value and 95 % interval",
        xlabel="relative to the starting car",
    )
    axes.legend(loc="best", fontsize="small")
