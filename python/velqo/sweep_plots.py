"""The picture of a sweep: a metric against a swept key, or its spread over the runs.

Needs matplotlib (velqo[plot]). Draws through the Agg canvas on its own figure,
never touching pyplot's global state.
"""

import math
import numbers

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .sweeps import METRIC_UNITS


def plot_sweep(result, file, metric, parameter=None):
    """Draws METRIC of RESULT into FILE (a PNG); returns FILE. Against PARAMETER, or
    the first numeric swept key other than master_seed; a histogram when none is."""
    if metric not in METRIC_UNITS:
        raise ValueError(f"no metric {metric!r}; metrics: {', '.join(METRIC_UNITS)}")
    if parameter is None:
        parameter = next((key for key in result.parameters if key != "master_seed"
                          and all(isinstance(row.get(key), numbers.Real) for row in result.rows)),
                         None)
    values = numpy.array([row[metric] for row in result.rows], dtype=float)
    label = f"{metric.replace('_', ' ')} [{METRIC_UNITS[metric]}]"
    figure = Figure(figsize=(7, 4.5), layout="constrained")
    axes = figure.add_subplot()
    if parameter is not None:
        x = numpy.array([row[parameter] for row in result.rows], dtype=float)
        axes.plot(x, values, "o", alpha=0.5, label="runs")
        levels = sorted(set(x.tolist()))
        means = [numpy.nanmean(values[x == level]) if not numpy.all(numpy.isnan(
            values[x == level])) else math.nan for level in levels]
        axes.plot(levels, means, "-", color="C1", label="mean")
        axes.set_xlabel(parameter)
        axes.set_ylabel(label)
        axes.legend()
    else:
        axes.hist(values[~numpy.isnan(values)], bins=min(30, max(5, len(values) // 4)))
        axes.set_xlabel(label)
        axes.set_ylabel("runs")
    axes.grid(alpha=0.3)
    axes.set_title(f"{len(result.rows)} runs, sweep hash {result.sweep_hash}")
    FigureCanvasAgg(figure).print_png(str(file))
    return file
