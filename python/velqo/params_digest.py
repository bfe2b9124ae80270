"""The parameter digest of a VehicleParams, as a run manifest records it."""

import _velqo


def params_digest(params):
    """16 hexadecimal digits that change whenever a field of PARAMS changes (-0.0
    digests like 0.0): the `params_digest` a run manifest records for an agent
    with these parameters. Raises ValueError for a set VehicleParams.validate()
    rejects, as the simulation does.
    """
    # The digest is computed by the simulation layer; one cheapest-tier agent is
    # enough to make it report one.
    simulation = _velqo.Simulation()
    spec = _velqo.AgentSpec()
    spec.tier = _velqo.Tier.L0_Kinematic
    spec.params = params
    simulation.add_agent(spec)
    return simulation.manifest().agents[0].params_digest
