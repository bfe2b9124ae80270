// What a maths mode's routines compute in this process, as 16 hex digits. Two
// processes whose fingerprints of a mode differ get different bits from some
// maths call a tier or a random stream makes in that mode; equal fingerprints
// mean they agreed on every probe. The C library's routines can differ by
// processor even within one binary (the GNU C library picks FMA variants at
// run time), so a run manifest records the fingerprint of its mode beside the
// C library's name and version.
#pragma once

#include <string>

#include "velqo/maths_mode.hpp"

namespace velqo::sim {

// FNV-1a (TrajectoryHash) over the bit patterns of the results of sin, cos,
// sincos, tan, atan, atan2, hypot, pow, tanh and log in the given mode, on a
// fixed set of a few thousand probe arguments per routine: the ranges the
// tiers use, the whole exponent range, arguments next to range-reduction
// boundaries and table breakpoints, and the special values. A NaN result
// counts as one value whatever its sign and payload, which are the
// processor's choice, not the routine's. Computed on the first call for each
// mode, once per process; thread-safe. Throws std::invalid_argument for a
// value outside Maths.
std::string maths_fingerprint(Maths maths);

}  // namespace velqo::sim
