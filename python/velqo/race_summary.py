"""The race of a run on a track: each agent's laps, its place and the contacts, from the
recording (progress along the centre line) and the simulation's contact records."""

import dataclasses
import math

import _velqo
import numpy as np

_X, _Y = (_velqo.STATE_FIELDS.index(name) for name in ("pos.x", "pos.y"))
_MOST_ROWS = 4000  # recorded rows projected at most: progress between them stays short


@dataclasses.dataclass
class RaceSummary:
    laps: list  # whole laps of progress along the centre line from each agent's start
    progress: list  # [m] along the centre line from each agent's start
    places: list  # 1 for the agent furthest along, then the next; ties by index
    car_contacts: int  # times two agents came into contact
    wall_contacts: int  # times an agent came into contact with a wall or an obstacle

    def as_record(self):
        return dataclasses.asdict(self)


def race_summary(scenario, simulation, recording):
    """The RaceSummary of a run whose scenario has a track, or None."""
    track = scenario.track
    if track is None:
        return None
    states = np.asarray(recording["states"])
    rows = np.unique(np.linspace(0, len(states) - 1, min(len(states), _MOST_ROWS)).astype(int))
    s, _, _ = track.project(states[rows][:, :, _X], states[rows][:, :, _Y])
    step = np.diff(s, axis=0)
    # Across the finish line the arc length jumps by a lap: taken back out.
    step = np.where(step < -0.5 * track.length, step + track.length, step)
    step = np.where(step > 0.5 * track.length, step - track.length, step)
    progress = step.sum(axis=0)
    order = sorted(range(len(progress)), key=lambda i: (-progress[i], i))
    places = [0] * len(progress)
    for place, agent in enumerate(order, start=1):
        places[agent] = place
    car_contacts, wall_contacts = _contact_onsets(simulation.contacts())
    return RaceSummary(
        laps=[max(0, math.floor(p / track.length)) for p in progress.tolist()],
        progress=[float(p) for p in progress],
        places=places,
        car_contacts=car_contacts,
        wall_contacts=wall_contacts,
    )


def _contact_onsets(contacts):
    """How often pairs of agents, and agents and walls, came into contact: a pair's
    contact at a step after a step it was not in contact."""
    onsets = contact_onsets(contacts)
    cars = sum(1 for r in onsets if r.other >= 0)
    return cars, len(onsets) - cars


def contact_onsets(contacts):
    """The records of CONTACTS (Simulation.contacts()) that begin a contact: a pair's
    first record, and each after a step in which that pair was not in contact."""
    steps = {}
    for r in contacts:
        steps.setdefault((r.agent, r.other, r.wall, r.obstacle), set()).add(r.step)
    return [r for r in contacts if r.step - 1 not in steps[(r.agent, r.other, r.wall, r.obstacle)]]
