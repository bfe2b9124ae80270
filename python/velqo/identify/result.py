"""The result of a fit: the fitted car, how well the logs determine it, and how
well it reproduces them; its table, its car file and its picture."""

import math
import pathlib
from dataclasses import dataclass, field

import _velqo
import numpy as np

from ..car_files import save_car as _save_car
from .logs import CHANNEL_UNITS

Z_95 = 1.959963984540054  # the two-sided 95 % quantile of the normal distribution
# A standard error above this fraction of the value: the logs hardly determine it,
# and the interval, drawn from a straight-line view of the model, may miss the truth.
POOR_RELATIVE_ERROR = 0.25


@dataclass(frozen=True)
class ParameterEstimate:
    name: str  # as it was named free
    key: str  # its car file key
    unit: str
    start: float  # the starting car's value
    value: float  # the fitted value
    standard_error: float  # [unit]; inf when the logs do not determine it
    at_bound: bool = False  # the fit ended at a bound of the car schema
    # The 95 % profile-likelihood interval (low, high) [unit], for a parameter the fit
    # was asked to profile (identify's `profile`); None otherwise.
    profile_interval: "tuple[float, float] | None" = None

    @property
    def interval(self):
        """The 95 % confidence interval (low, high) [unit]."""
        half = Z_95 * self.standard_error
        return (self.value - half, self.value + half)

    @property
    def poorly_determined(self):
        """The logs hardly determine this value: do not trust it or its interval."""
        return self.at_bound or not self.standard_error < POOR_RELATIVE_ERROR * abs(self.value)

    @property
    def change(self):
        """The fitted value relative to the start, minus 1 (0.1 is 10 % more)."""
        if self.start == 0.0:
            return math.nan
        return self.value / self.start - 1.0


@dataclass(frozen=True)
class Trace:
    """One log's measured channels and the fit's simulated segments of it."""

    name: str
    index: int  # position among the fitted logs, then the held-out ones
    time: np.ndarray  # [s]
    measured: dict  # channel -> values
    simulated: dict  # channel -> list of (time, values), one per segment


@dataclass
class Identification:
    """A car fitted to logs. `params` is the fitted VehicleParams (provenance
    Identified); `estimates` gives each free parameter with its standard error;
    `correlation` their correlation matrix, in the order of `estimates`;
    `rms` and `held_out_rms` the residual RMS per channel [the channel's unit]
    on the fitted logs and on the held-out ones."""

    params: _velqo.VehicleParams
    start: _velqo.VehicleParams
    tier: _velqo.Tier
    estimates: list
    correlation: np.ndarray
    sensor_offsets: dict  # channel -> (offset, standard error) [the channel's unit]
    rms: dict
    held_out_rms: dict
    logs: list  # (name, digest) of the fitted logs
    held_out_logs: list
    segment_count: int
    evaluations: int  # residual evaluations the optimiser asked for
    seconds: float  # how long the fit took [s]
    traces: list = field(default_factory=list, repr=False)
    # The free parameters' covariance [their units], in the order of `estimates`.
    covariance: "np.ndarray | None" = field(default=None, repr=False)
    uncertainty: str = "sandwich"  # how the standard errors were found
    jacobian: str = "differences"  # how the parameters' columns were found: or "exact"
    verdict: dict = field(default_factory=dict, repr=False)  # channel -> ChannelVerdict

    @property
    def standard_errors(self):
        """Free parameter name -> standard error [its unit]."""
        return {e.name: e.standard_error for e in self.estimates}

    @property
    def values(self):
        """Free parameter name -> fitted value [its unit]."""
        return {e.name: e.value for e in self.estimates}

    def __repr__(self):
        fitted = ", ".join(f"{e.name}={e.value:.6g}±{e.standard_error:.2g}" for e in self.estimates)
        return f"Identification({self.tier.name}: {fitted})"

    def source(self):
        """The car file's source text: the logs with their digests, and the fit."""
        logs = ", ".join(
            f"{pathlib.Path(name).name} (sha256 {digest})" for name, digest in self.logs
        )
        free = ", ".join(e.name for e in self.estimates)
        rms = ", ".join(f"{c} {v:.4g} {CHANNEL_UNITS[c]}" for c, v in self.rms.items())
        return (
            f"Identified by velqo {_velqo.__version__} from the logs {logs}: {free} fitted "
            f"with the {self.tier.name} model and portable maths over {self.segment_count} "
            f"segments, the other values from the starting car; residual RMS {rms}."
        )

    def save_car(self, path):
        """Writes the fitted car (provenance identified, source naming the logs
        and the fit) to PATH, a car directory or a .toml file; returns the file."""
        return _save_car(self.params, path, source=self.source())

    def table(self):
        """The fit as text: each free parameter's value, standard error, 95 %
        interval and change from the start; the sensor offsets; the residual RMS."""
        lines = [
            f"{'parameter':<18}{'start':>12}{'value':>12}{'std error':>12}"
            f"{'95 % interval':>28}{'change':>10}"
        ]
        for e in self.estimates:
            low, high = e.interval
            flag = "  (at its bound)" if e.at_bound else ""
            flag = flag or ("  (poorly determined)" if e.poorly_determined else "")
            # A change from a start of 0 is not a ratio: shown as "-".
            change = f"{e.change * 100.0:>+9.1f}%" if math.isfinite(e.change) else f"{'-':>10}"
            lines.append(
                f"{e.name:<18}{e.start:>12.5g}{e.value:>12.5g}{e.standard_error:>12.3g}"
                f"{f'[{low:.5g}, {high:.5g}]':>28}{change}{flag}"
            )
        profiled = [e for e in self.estimates if e.profile_interval is not None]
        if profiled:
            lines.append("")
            lines.append(f"{'parameter':<18}{'95 % profile interval':>28}")
            for e in profiled:
                low, high = e.profile_interval
                lines.append(f"{e.name:<18}{f'[{low:.5g}, {high:.5g}]':>28}")
        if self.sensor_offsets:
            lines.append("")
            lines.append(f"{'sensor offset':<18}{'value':>12}{'std error':>12}")
            for channel, (value, error) in self.sensor_offsets.items():
                unit = CHANNEL_UNITS[channel]
                lines.append(f"{channel + ' [' + unit + ']':<18}{value:>12.4g}{error:>12.3g}")
        lines.append("")
        lines.append(f"{'residual RMS':<18}{'fitted':>12}{'held out':>12}")
        for channel, value in self.rms.items():
            held = self.held_out_rms.get(channel)
            held_text = f"{held:>12.4g}" if held is not None else f"{'-':>12}"
            unit = CHANNEL_UNITS[channel]
            lines.append(f"{channel + ' [' + unit + ']':<18}{value:>12.4g}{held_text}")
        return "\n".join(lines)

    def save_uncertainty(self, directory):
        """Writes the free parameters' covariance and correlation into DIRECTORY
        (covariance.csv, correlation.csv, uncertainty.json); returns the files."""
        from .exports import save_uncertainty

        return save_uncertainty(self, directory)

    def report(self, picture=None):
        """The fit as one Markdown page: the table, the model-fit verdict and, when
        PICTURE (a file name beside the page) is given, the picture."""
        from .exports import report

        return report(self, picture)

    def plot(self, path=None):
        """The picture of the fit (measured and simulated yaw rate, lateral speed
        and speed with their residuals; the parameters' 95 % intervals; the
        residual spectra), written to PATH if given.
        Returns the matplotlib Figure. Needs matplotlib."""
        from .plot import plot_identification

        return plot_identification(self, path)
