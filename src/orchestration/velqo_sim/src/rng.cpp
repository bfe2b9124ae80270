/*
 * Picks at run time which maths implementation computes a stream's logarithm.
 */
#include "velqo/sim/rng.hpp"
#include "velqo/maths.hpp"

namespace velqo::sim::detail {

double stream_log(Maths maths, double s) {
  return maths == Maths::kPortable ? PortableMaths::log(s) : CLibraryMaths::log(s);
}

}  // namespace velqo::sim::detail
