"""The picture of a run: one panel per quantity, one colour per agent.

Needs matplotlib (the optional extra velqo[plot]); importing this module raises
ImportError without it. Draws on its own figure through the Agg canvas, so it
never touches pyplot's global state or a user's chosen backend.
"""

import _velqo
import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

_WHEELS = ("front left", "front right", "rear left", "rear right")
_WHEEL_STYLES = ("-", "--", ":", "-.")
_HEADING_MARKS = 12  # arrows along each path
# Agents drawn at most, the first ones: beyond a few dozen the lines are no
# longer told apart, and drawing grows with the number of lines (a fleet of
# thousands would take minutes). The title says how many were left out.
MOST_AGENTS_DRAWN = 20
_LABEL_WIDTH = 40  # characters of an agent's name in a legend


def animate(recording, path, *, names=None, fps=30.0, size=(800, 600)):
    """Writes the animation of a run's `recording` (every agent on open ground, its
    recent path behind it) to `path`, an .mp4 (an .gif beside it where no video encoder
    is installed, or a .gif asked for) and returns the path written. Needs
    velqo[render]."""
    from .render.run_animation import animate_run

    return animate_run(recording, path, names=names, fps=fps, size=size)


def plot_run(file, scenario, recording, contacts=()):
    """Draws the recording of SCENARIO into FILE (a PNG); returns FILE. Draws the
    first MOST_AGENTS_DRAWN agents, the track's walls when the scenario has a track,
    and a mark where each contact of CONTACTS (Simulation.contacts()) began; the
    title notes any agents left out."""
    drawn = scenario.agents[:MOST_AGENTS_DRAWN]
    colours = [f"C{index % 10}" for index in range(len(drawn))]
    l2 = [index for index, agent in enumerate(drawn) if agent.tier == "L2_DoubleTrack"]
    figure, grid, panels = _figure(scenario, len(drawn), bool(l2))
    if scenario.track is not None:
        for boundary in scenario.track.boundaries():
            closed = numpy.vstack([boundary, boundary[:1]])
            panels["path"].plot(closed[:, 0], closed[:, 1], color="0.55", linewidth=0.8)
    _draw_agents(panels, recording, drawn, colours)
    _mark_contacts(panels["path"], contacts)
    _label_panels(panels)
    if l2:
        _draw_l2(figure, grid, panels["speed"], recording, drawn, colours, l2)
    for axes in figure.axes:
        axes.grid(True, alpha=0.3)
        if axes is not panels["path"]:  # every time axis labelled: the panels are read one by one
            axes.set_xlabel("time [s]")
            axes.tick_params(labelbottom=True)
    panels["speed"].set_xlim(0.0, max(scenario.steps * scenario.dt, scenario.dt))

    FigureCanvasAgg(figure).print_png(str(file))
    return file


def _figure(scenario, drawn, with_l2):
    """(scenario, how many agents are drawn) => the titled figure, its grid and the
    panels every run has: path, speed, yaw_rate, lateral, steer."""
    agents = scenario.agents
    rows = 4 if with_l2 else 3
    figure = Figure(figsize=(13, 3.1 * rows + 0.8), layout="constrained")
    grid = figure.add_gridspec(rows, 2, width_ratios=(1.15, 1))
    path = figure.add_subplot(grid[0:2, 0])
    speed = figure.add_subplot(grid[0, 1])
    panels = {
        "path": path,
        "speed": speed,
        "yaw_rate": figure.add_subplot(grid[1, 1], sharex=speed),
        "lateral": figure.add_subplot(grid[2, 0], sharex=speed),
        "steer": figure.add_subplot(grid[2, 1], sharex=speed),
    }
    duration = scenario.steps * scenario.dt
    figure.suptitle(
        f"{scenario.name}: {len(agents)} agent{'s' if len(agents) != 1 else ''}, "
        f"{duration:g} s at dt = {scenario.dt:g} s, {scenario.document['integrator']}"
        + (
            f" (the first {drawn} drawn, {len(agents) - drawn} left out)"
            if drawn < len(agents)
            else ""
        ),
        fontsize=13,
    )
    return figure, grid, panels


def _draw_agents(panels, recording, drawn, colours):
    """(recording) => each drawn agent's line in every panel every run has."""
    time = recording["time"]
    states, inputs, diagnostics = recording["states"], recording["inputs"], recording["diagnostics"]
    state = _columns(_velqo.STATE_FIELDS)
    ay = _columns(_velqo.DIAGNOSTIC_FIELDS)["ay"]
    for index, agent in enumerate(drawn):
        colour, label = colours[index], f"{_shortened(agent.name)} ({agent.tier})"
        x, y = states[:, index, state["pos.x"]], states[:, index, state["pos.y"]]
        yaw = states[:, index, state["yaw"]]
        panels["path"].plot(x, y, color=colour, label=label)
        _heading_marks(panels["path"], x, y, yaw, colour)
        vx, vy = states[:, index, state["vel_body.x"]], states[:, index, state["vel_body.y"]]
        panels["speed"].plot(time, numpy.hypot(vx, vy), color=colour, label=label)
        rates = states[:, index, state["rates.z"]]
        panels["yaw_rate"].plot(time, rates, color=colour, label=label)
        panels["lateral"].plot(time, diagnostics[:, index, ay], color=colour, label=label)
        steer = panels["steer"]
        steer.plot(time, inputs[:, index, 0], color=colour, linestyle="--", linewidth=1.0)
        steer.plot(time, states[:, index, state["steer"]], color=colour, label=label)


def _mark_contacts(axes, contacts):
    """A cross where each contact began: black between cars, red against a wall."""
    from .race_summary import contact_onsets

    onsets = contact_onsets(contacts)
    for between_cars, colour, what in ((True, "black", "car"), (False, "red", "wall")):
        points = [(r.x, r.y) for r in onsets if (r.other >= 0) == between_cars]
        if points:
            x, y = numpy.array(points).T
            label = f"{what} contacts began ({len(points)})"
            axes.plot(x, y, "x", color=colour, markersize=7, mew=1.5, label=label, zorder=5)


def _label_panels(panels):
    path = panels["path"]
    path.set(title="path in the plane (arrows: heading)", xlabel="x [m]", ylabel="y [m]")
    path.set_aspect("equal", adjustable="datalim")
    path.legend(loc="best", fontsize="small")
    panels["speed"].set(title="speed", ylabel="speed [m/s]")
    panels["yaw_rate"].set(title="yaw rate", ylabel="yaw rate [rad/s]")
    panels["lateral"].set(title="lateral acceleration", ylabel="a_y [m/s^2]")
    steer = panels["steer"]
    steer.set(title="steer: command (dashed) and achieved (solid)", ylabel="road-wheel angle [rad]")
    steer.legend(
        handles=[
            Line2D([], [], color="0.3", linestyle="--", label="command"),
            Line2D([], [], color="0.3", label="achieved"),
        ],
        loc="best",
        fontsize="small",
    )


def _draw_l2(figure, grid, speed, recording, drawn, colours, l2):
    """(recording) => the panels of the L2 agents alone: wheel loads, pack current."""
    time, states, diagnostics = recording["time"], recording["states"], recording["diagnostics"]
    state = _columns(_velqo.STATE_FIELDS)
    pack_current = _columns(_velqo.DIAGNOSTIC_FIELDS)["pack_current"]
    loads = figure.add_subplot(grid[3, 0], sharex=speed)
    current = figure.add_subplot(grid[3, 1], sharex=speed)
    for index in l2:
        for wheel, style in enumerate(_WHEEL_STYLES):
            loads.plot(
                time,
                states[:, index, state[f"Fz[{wheel}]"]],
                color=colours[index],
                linestyle=style,
                linewidth=1.2,
            )
        current.plot(
            time,
            diagnostics[:, index, pack_current],
            color=colours[index],
            label=_shortened(drawn[index].name),
        )
    loads.set(title="wheel loads (L2 agents)", ylabel="F_z [N]")
    loads.legend(
        handles=[
            Line2D([], [], color="0.3", linestyle=style, label=wheel)
            for wheel, style in zip(_WHEELS, _WHEEL_STYLES)
        ],
        loc="best",
        fontsize="small",
        ncol=2,
    )
    current.set(title="pack current (L2 agents)", ylabel="current [A], + discharging")
    current.legend(loc="best", fontsize="small")


def _shortened(name):
    return name if len(name) <= _LABEL_WIDTH else name[: _LABEL_WIDTH - 3] + "..."


def _columns(names):
    return {name: index for index, name in enumerate(names)}


def _heading_marks(axes, x, y, yaw, colour):
    """Arrows along the path pointing where the car faces, sized to the path's extent."""
    if len(x) == 0:
        return
    picks = numpy.linspace(0, len(x) - 1, _HEADING_MARKS).astype(int)
    extent = max(numpy.ptp(x), numpy.ptp(y), 1e-3)
    length = 0.05 * extent
    axes.quiver(
        x[picks],
        y[picks],
        length * numpy.cos(yaw[picks]),
        length * numpy.sin(yaw[picks]),
        color=colour,
        angles="xy",
        scale_units="xy",
        scale=1.0,
        width=0.004,
    )
    axes.plot(x[0], y[0], marker="o", color=colour, markersize=5)
