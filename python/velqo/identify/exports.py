"""What a fit writes beside its car file: the parameters' covariance and
correlation (CSV and JSON), and the report, one Markdown page with the table,
the model-fit verdict and the picture."""

import json
import math
import pathlib

from .logs import CHANNEL_UNITS
from .verdict import AUTOCORRELATION_LIMIT, NOISE_RATIO_LIMIT

COVARIANCE_CSV, CORRELATION_CSV, UNCERTAINTY_JSON = (
    "covariance.csv",
    "correlation.csv",
    "uncertainty.json",
)
REPORT_FILE = "identification.md"


def save_uncertainty(identification, directory):
    """Writes covariance.csv, correlation.csv (one row and column per free parameter,
    in its unit) and uncertainty.json into DIRECTORY; returns the files."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    names = [e.name for e in identification.estimates]
    files = []
    for file, matrix in (
        (COVARIANCE_CSV, identification.covariance),
        (CORRELATION_CSV, identification.correlation),
    ):
        lines = [",".join(["parameter", *names])]
        for name, row in zip(names, matrix):
            lines.append(",".join([name, *(_number(v) for v in row)]))
        (directory / file).write_text("\n".join(lines) + "\n", encoding="utf-8")
        files.append(directory / file)
    document = {
        "uncertainty": identification.uncertainty,
        "parameters": [
            {
                "name": e.name,
                "key": e.key,
                "unit": e.unit,
                "value": e.value,
                "standard_error": _json(e.standard_error),
                **(
                    {"profile_interval": [_json(v) for v in e.profile_interval]}
                    if e.profile_interval is not None
                    else {}
                ),
            }
            for e in identification.estimates
        ],
        "covariance": [[_json(v) for v in row] for row in identification.covariance],
        "correlation": [[_json(v) for v in row] for row in identification.correlation],
    }
    (directory / UNCERTAINTY_JSON).write_text(
        json.dumps(document, indent=2) + "\n", encoding="utf-8"
    )
    return [*files, directory / UNCERTAINTY_JSON]


def report(identification, picture=None):
    """The fit as one Markdown page: what was fitted, the table, the verdict per
    channel, the picture (PICTURE, a file name beside the page) if given."""
    lines = [
        f"# Identification: {len(identification.estimates)} parameters, {identification.tier.name}",
        "",
        identification.source(),
        "",
        f"Standard errors: {identification.uncertainty}; parameter Jacobian: "
        f"{identification.jacobian}.",
        "",
        "```",
        identification.table(),
        "```",
        "",
        *verdict_lines(identification),
    ]
    if picture is not None:
        lines += ["", f"![the fit: measured and simulated, residuals, intervals]({picture})"]
    return "\n".join(lines) + "\n"


def verdict_lines(identification):
    """The verdict as a Markdown table, with a line saying whether the model fits."""
    lines = [
        "## Does the model fit?",
        "",
        "| channel | residual RMS | log noise | ratio | autocorrelation (1 sample) | fits |",
        "|---|---|---|---|---|---|",
    ]
    for channel, v in identification.verdict.items():
        unit = CHANNEL_UNITS[channel]
        lines.append(
            f"| {channel} | {v.rms:.3g} {unit} | {v.noise:.3g} {unit} | {v.noise_ratio:.2f} "
            f"| {v.autocorrelation[0]:+.2f} | {'yes' if v.fits else '**no**'} |"
        )
    failing = [c for c, v in identification.verdict.items() if not v.fits]
    lines.append("")
    lines.append(
        f"A channel fits when its residuals are at most {NOISE_RATIO_LIMIT:g}x the noise the "
        f"log shows and their autocorrelation stays within {AUTOCORRELATION_LIMIT:g}. "
        + (
            f"Not fitted: {', '.join(failing)}; the values hold for the model, not the car."
            if failing
            else "Every channel fits."
        )
    )
    return lines


def _number(value):
    return repr(float(value)) if math.isfinite(value) else ("inf" if value > 0 else "nan")


def _json(value):
    """VALUE, or None where it is not finite: JSON has no infinity."""
    return float(value) if math.isfinite(value) else None
