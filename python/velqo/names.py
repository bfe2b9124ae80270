"""Enumerations given by value or by name: `velqo.Tier.L1_Bicycle` or "L1_Bicycle".

Every call of the Python API that takes a tier or a model revision takes either,
through these helpers, so that a script may write the names it reads from a file.
"""

import difflib

import _velqo


def tier_of(tier, allowed=None, name="tier"):
    """TIER as a velqo.Tier, from a Tier or its name; ValueError naming the argument
    for anything else, or for a tier outside ALLOWED (Tiers) when given."""
    return _member(_velqo.Tier, tier, allowed, name)


def revision_of(revision, name="revision"):
    """REVISION as a velqo.Revision, from a Revision or its name ("R1", "R2")."""
    return _member(_velqo.Revision, revision, None, name)


def nearest(name, known):
    """The text ' (did you mean X?)' for the known name nearest NAME, or ''."""
    close = difflib.get_close_matches(str(name), list(known), n=1, cutoff=0.6)
    return f" (did you mean '{close[0]}'?)" if close else ""


def _member(kind, value, allowed, name):
    members = kind.__members__
    choices = list(members) if allowed is None else [m.name for m in allowed]
    if isinstance(value, kind):
        member = value
    elif isinstance(value, str) and value in members:
        member = members[value]
    else:
        raise ValueError(
            f"{name} must be one of {', '.join(choices)}, got {value!r}{nearest(value, choices)}"
        )
    if member.name not in choices:
        raise ValueError(f"{name} must be one of {', '.join(choices)}, got {member.name}")
    return member
