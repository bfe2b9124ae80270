// The conformance run of every tier under both integrators in both maths
// modes and both revisions, and the two maths fingerprints, as the
// cross-platform check reads them: one line each,
// "hash <maths> <tier> <integrator> <hash>" (R1),
// "hash-r2 <maths> <tier> <integrator> <hash>" and
// "fingerprint <maths> <fingerprint>".
#include <iostream>

#include "velqo/sim/manoeuvres.hpp"
#include "velqo/sim/maths_fingerprint.hpp"

int main() {
  using velqo::Integrator;
  using velqo::Maths;
  using velqo::Revision;
  using velqo::Tier;
  for (const Maths maths : {Maths::kPortable, Maths::kCLibrary}) {
    for (const Revision revision : {Revision::kR1, Revision::kR2}) {
      for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
        for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
          velqo::sim::ConformanceSpec spec = velqo::sim::conformance_spec(revision);
          spec.tier = tier;
          spec.integrator = integrator;
          spec.maths = maths;
          velqo::sim::Simulation run = velqo::sim::make_conformance_run(spec);
          run.run_for(spec.duration);
          std::cout << (revision == Revision::kR1 ? "hash " : "hash-r2 ") << to_string(maths) << ' '
                    << to_string(tier) << ' ' << to_string(integrator) << ' '
                    << run.trajectory_hash() << '\n';
        }
      }
    }
    std::cout << "fingerprint " << to_string(maths) << ' ' << velqo::sim::maths_fingerprint(maths)
              << '\n';
  }
  return 0;
}
