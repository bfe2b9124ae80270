"""The picture of a sweep: a metric against a swept key, or its spread over the runs.

Needs matplotlib (velqo[plot]). Draws through the Agg canvas on its own figure,
never touching pyplot's global state.
"""

import math
import numbers

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .metrics import METRIC_UNITS


def plot_sweep(result, file, metric, parameter=None):
    """Draws METRIC of RESULT into FILE (a PNG); returns FILE. Against PARAMETER, or
    the first numeric swept key other than master_seed; a histogram when none is."""
    if metric not in METRIC_UNITS:
        raise ValueError(f"no metric {metric!r}; metrics: {', '.join(METRIC_UNITS)}")
    if parameter is None:
        parameter = next(
            (
                key
                for key in result.parameters
                if key != "master_seed"
                and all(isinstance(row.get(key), numbers.Real) for row in result.rows)
            ),
            None,
        )
    values = numpy.array([row[metric] for row in result.rows], dtype=float)
    label = f"{metric.replace('_', ' ')} [{METRIC_UNITS[metric]}]"
    figure = Figure(figsize=(7, 4.5), layout="constrained")
    axes = figure.add_subplot()
    if parameter is not None:
        x = numpy.array([row[parameter] for row in result.rows], dtype=float)
        series = _second_key(result, parameter)
        groups = sorted({row.get(series) for row in result.rows}, key=str) if series else [None]
        for index, group in enumerate(groups):
            chosen = numpy.array(
                [series is None or row.get(series) == group for row in result.rows]
            )
            label_text = "runs" if series is None else f"{series} = {group}"
            colour = f"C{index % 10}"
            axes.plot(x[chosen], values[chosen], "o", alpha=0.5, color=colour)
            levels = sorted(set(x[chosen].tolist()))
            means = [_mean(values[chosen & (x == level)]) for level in levels]
            axes.plot(levels, means, "-", color=colour, label=f"{label_text} (mean)")
        axes.set_xlabel(parameter)
        axes.set_ylabel(label)
        axes.legend(fontsize="small")
    else:
        axes.hist(values[~numpy.isnan(values)], bins=min(30, max(5, len(values) // 4)))
        axes.set_xlabel(label)
        axes.set_ylabel("runs")
    axes.grid(alpha=0.3)
    axes.set_title(f"{len(result.rows)} runs, sweep hash {result.sweep_hash}")
    FigureCanvasAgg(figure).print_png(str(file))
    return file


_MOST_SERIES = 6  # a second swept key with more values than this is not told apart


def _second_key(result, parameter):
    """A second swept key (not the seed) with few values, drawn as one series per value."""
    for key in result.parameters:
        if (
            key not in (parameter, "master_seed")
            and len({str(row.get(key)) for row in result.rows}) <= _MOST_SERIES
        ):
            return key
    return None


def _mean(values):
    finite = values[~numpy.isnan(values)]
    return float(finite.mean()) if finite.size else math.nan
