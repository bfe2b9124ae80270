"""The metrics a sweep's row reports of the chosen agent, and their units."""

METRICS = (
    "final_speed",
    "max_lateral_acceleration",
    "max_sideslip",
    "min_pack_voltage",
    "max_yaw_rate",
)
# Units of the metric columns, for plots and the manifest.
METRIC_UNITS = {
    "final_speed": "m/s",
    "max_lateral_acceleration": "m/s^2",
    "max_sideslip": "deg",
    "min_pack_voltage": "V",
    "max_yaw_rate": "rad/s",
}
