"""Whether the model can reproduce the logs: the residuals of each channel against
the noise the log itself shows, and whether they are white.

A model that fits leaves residuals as large as the sensor noise and with no
pattern in time. Residuals well above the noise, or correlated from one sample
to the next, mean the model (or its fixed parameters, or the logs' timing) is
wrong there, and the fitted values and their intervals are not to be trusted.
"""

import math
import warnings
from dataclasses import dataclass

import numpy as np

from .logs import CHANNEL_UNITS

# Residuals above this multiple of the log's noise: the model misses something.
NOISE_RATIO_LIMIT = 1.5
# The autocorrelation of residuals over WHITENESS_LAGS samples, at most, of a fit
# whose model holds: a segment's fitted start leaves a short transient in every
# residual, so even a true model shows some (the example logs: within 0.04).
AUTOCORRELATION_LIMIT = 0.3
WHITENESS_LAGS = 5  # [samples] the lags of the whiteness check: 1 to this


class ModelMismatchWarning(UserWarning):
    """The model does not reproduce the logs within their noise: the fitted values
    and their intervals hold for the model, not for the car."""


@dataclass(frozen=True)
class ChannelVerdict:
    channel: str
    rms: float  # [the channel's unit] of the residuals
    noise: float  # [the channel's unit] the log's own noise, from second differences
    autocorrelation: tuple  # of the residuals at lags 1..WHITENESS_LAGS samples
    frequencies: np.ndarray  # [Hz] of the residual spectrum
    spectrum: np.ndarray  # mean power of the residuals per frequency [unit^2 s]

    @property
    def noise_ratio(self):
        return self.rms / self.noise if self.noise > 0.0 else math.inf

    @property
    def white(self):
        return max(abs(a) for a in self.autocorrelation) <= AUTOCORRELATION_LIMIT

    @property
    def fits(self):
        return self.noise_ratio <= NOISE_RATIO_LIMIT and self.white

    def describe(self):
        unit = CHANNEL_UNITS[self.channel]
        text = (
            f"residual RMS {self.rms:.3g} {unit} is {self.noise_ratio:.2f}x the log's noise "
            f"{self.noise:.3g} {unit}, autocorrelation at 1 sample {self.autocorrelation[0]:+.2f}"
        )
        return text


def channel_verdicts(batches, raw, noise):
    """A ChannelVerdict per channel of BATCHES: RAW per batch (C, S, n) the residuals
    in the channel's unit, NOISE channel -> the log's noise."""
    verdicts = {}
    for channel in dict.fromkeys(c for b in batches for c in b.channels):
        pieces = []  # (dt, (S, k) residuals compared, each segment a row)
        for batch, values in zip(batches, raw):
            if channel not in batch.channels:
                continue
            c = batch.channels.index(channel)
            for s in range(batch.segment_count):
                compared = values[c, s][batch.valid[c, s]]
                if compared.size > WHITENESS_LAGS:
                    pieces.append((batch.dt, compared))
        if not pieces:
            continue
        rms = math.sqrt(
            math.fsum(math.fsum((p * p).tolist()) for _, p in pieces)
            / sum(p.size for _, p in pieces)
        )
        frequencies, spectrum = _spectrum(pieces)
        verdicts[channel] = ChannelVerdict(
            channel, rms, noise[channel], _autocorrelation(pieces), frequencies, spectrum
        )
    return verdicts


def warn_mismatch(verdicts, stacklevel=3):
    """ModelMismatchWarning for each channel whose residuals are above the noise or
    not white."""
    for verdict in verdicts.values():
        if verdict.fits:
            continue
        why = []
        if verdict.noise_ratio > NOISE_RATIO_LIMIT:
            why.append(f"more than {NOISE_RATIO_LIMIT:g}x the noise")
        if not verdict.white:
            why.append("not white (correlated from sample to sample)")
        warnings.warn(
            ModelMismatchWarning(
                f"the model does not fit channel {verdict.channel}: its residuals are "
                f"{' and '.join(why)} ({verdict.describe()}); the model, a fixed parameter "
                "or the logs' timing is wrong there, so the fitted values and intervals "
                "hold for the model, not for the car"
            ),
            stacklevel=stacklevel,
        )


def _autocorrelation(pieces):
    """The residuals' autocorrelation at lags 1..WHITENESS_LAGS within segments,
    each segment about its own mean."""
    products = [[] for _ in range(WHITENESS_LAGS + 1)]
    for _, values in pieces:
        centred = values - values.mean()
        for lag in range(WHITENESS_LAGS + 1):
            head = centred[: centred.size - lag]
            products[lag].append(math.fsum((head * centred[lag:]).tolist()))
    power = math.fsum(products[0])
    if power == 0.0:
        return (0.0,) * WHITENESS_LAGS
    return tuple(math.fsum(products[lag]) / power for lag in range(1, WHITENESS_LAGS + 1))


def _spectrum(pieces):
    """The mean periodogram of the longest segments of one sample interval."""
    dt, longest = max(((dt, p.size) for dt, p in pieces), key=lambda item: item[1])
    rows = np.stack([p for d, p in pieces if d == dt and p.size == longest])
    rows = rows - rows.mean(axis=1, keepdims=True)
    power = np.abs(np.fft.rfft(rows, axis=1)) ** 2 * (dt / longest)
    return np.fft.rfftfreq(longest, dt), power.mean(axis=0)
