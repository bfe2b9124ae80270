// The contact stage of a simulation's step: the agents' states as rigid
// bodies (the world-frame velocity of the reference point, the yaw rate), the
// solve, and the states written back. Runs on the caller's thread after every
// model has stepped, so its result does not depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/contact.hpp"
#include "velqo/sim/contact_solve.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state.hpp"

namespace velqo::sim::internal {

class ContactStage {
 public:
  ContactStage(Contact mode, const ContactSettings& settings, Maths maths);

  void set_walls(std::vector<Segment> walls);
  const std::vector<Segment>& walls() const { return solver_.walls(); }
  void add_obstacle(const Body& body);
  const std::vector<Body>& obstacles() const { return obstacles_; }
  const WallGrid& wall_grid() const { return solver_.wall_grid(); }
  // The boxes of n agents (as run() sees them) and then the obstacles'.
  void boxes(VehicleState* const* states, const AgentBody* bodies, std::size_t n,
             std::vector<Box>& out) const;

  // The stage for n agents at the end of step `step`: appends one record per
  // touching pair to records and sets collided[i] for every agent touching
  // anything; under Contact::kBounce also changes the states.
  void run(std::uint64_t step, VehicleState* const* states, const AgentBody* bodies, std::size_t n,
           std::vector<ContactRecord>& records, unsigned char* collided);

 private:
  template <class M>
  void load(VehicleState* const* states, const AgentBody* bodies, std::size_t n);
  template <class M>
  void store(VehicleState* const* states, std::size_t n) const;

  Contact mode_;
  ContactSettings settings_;
  Maths maths_;
  ContactSolver solver_;
  std::vector<Body> obstacles_;
  std::vector<MovingBody> bodies_;
};

}  // namespace velqo::sim::internal
