// A program outside the velqo tree: runs the conformance scenario and prints
// its trajectory hash, which must equal the published reference.
#include <iostream>

#include "velqo/sim/manoeuvres.hpp"

int main() {
  const velqo::sim::ConformanceSpec spec;
  velqo::sim::Simulation simulation = velqo::sim::make_conformance_run(spec);
  simulation.run_for(spec.duration);
  std::cout << simulation.trajectory_hash() << '\n';
  return 0;
}
