// The model revision: which set of a tier's formulas a model steps with,
// chosen once when it is created, beside the maths mode. A revision never
// changes once published: its results and reference hashes stay as they are,
// and new physics comes as a new revision.
#pragma once

#include <cstdint>

namespace velqo {

enum class Revision : std::int32_t {
  // The published formulas: the default, whose hashes users compare.
  kR1 = 1,
  // R1 made sound where learning and control start:
  // at rest a car with zero command stays at rest, below a speed band the
  // single-track and double-track tiers blend into the kinematic model, slip
  // angles are measured from the direction of travel (reverse turns the right
  // way), the double-track tyre lags decay at rest, and the single-track
  // drive force respects the friction circle. L0 is kinematic already: both
  // revisions step it alike.
  kR2 = 2,
};

// "R1", "R2", or "unknown" for any other value.
inline const char* to_string(Revision revision) {
  switch (revision) {
    case Revision::kR1: return "R1";
    case Revision::kR2: return "R2";
  }
  return "unknown";
}

}  // namespace velqo
