"""
The two maths modes across a run
================================

The same run, the conformance step steer at L2, once with the C library's maths routines and once
with velqo's portable ones. Both are deterministic; the portable one gives the same bits on every
processor. The routines differ in the last bits of some results, so the two trajectories start
equal and part by amounts that stay far below anything a plot of the motion could show.
"""

import matplotlib.pyplot as plt
import numpy as np
import velqo

recordings = {}
for maths in (velqo.Maths.CLibrary, velqo.Maths.Portable):
    spec = velqo.ConformanceSpec()
    spec.tier = velqo.Tier.L2_DoubleTrack
    spec.maths = maths
    simulation = velqo.make_conformance_run(spec)
    simulation.record(every=1)
    simulation.run_for(spec.duration)
    recordings[maths.name] = simulation.recording()
    manifest = simulation.manifest()
    print(
        f"{maths.name:9} trajectory hash {simulation.trajectory_hash()}, "
        f"maths fingerprint {manifest.maths_fingerprint}"
    )

# %%
# The largest difference between the two runs, field by field, as the run goes on. Exact zeros
# (the start, and fields that agree to the bit) are left out of the logarithmic axis.

time = recordings["CLibrary"]["time"]
c_library = recordings["CLibrary"]["states"][:, 0, :]
portable = recordings["Portable"]["states"][:, 0, :]
difference = np.abs(c_library - portable)

figure, axis = plt.subplots(figsize=(7, 4.5), layout="constrained")
for field, unit in (("pos.x", "m"), ("pos.y", "m"), ("yaw", "rad"), ("vel_body.y", "m/s")):
    column = difference[:, velqo.STATE_FIELDS.index(field)]
    shown = np.where(column > 0.0, column, np.nan)
    axis.plot(time, shown, label=f"{field} [{unit}]")
axis.set(
    yscale="log",
    xlabel="time [s]",
    ylabel="|C library - portable|",
    title="L2 step steer: how far the two maths modes part",
)
axis.legend()
plt.show()

# %%
# The trajectories differ, so their hashes differ: a run's manifest records which maths mode it
# used and that mode's fingerprint, and ``verify`` holds a run only to the mode it was made in.

equal = int(np.count_nonzero(difference == 0.0))
print(f"{equal} of {difference.size} recorded values are the same bits in both modes")
