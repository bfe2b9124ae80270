// The contact stage's solve: impulses that stop bodies moving into each other
// and into walls, then a push that leaves no overlap deeper than a tolerance.
// Bodies are rigid in the plane (mass, yaw inertia, velocity of the centre, yaw
// rate); walls and obstacles have infinite mass. Contacts are visited in the
// fixed order of the broad phase (body pairs, then each body's walls), a fixed
// number of times, so the same bodies always get the same impulses.
// Only +, -, *, /, sqrt and comparisons: the same bits on every platform.
// Keeps its buffers between calls; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "velqo/sim/broad_phase.hpp"
#include "velqo/sim/contact_geometry.hpp"

namespace velqo::sim {

struct ContactSettings {
  double restitution = 0.2;       // [-] in [0, 1]: 0 stops the bodies together, 1 bounces fully
  double friction = 0.5;          // [-] Coulomb coefficient between the surfaces, >= 0
  int velocity_iterations = 8;    // passes over the contacts
  int position_iterations = 32;   // most passes of the push apart; it stops when nothing moves
  double allowed_overlap = 5e-4;  // [m] depth the push leaves, so resting contacts stay found
  // [m] of the wall grid: about a car's body, so that most cells a body meets
  // hold no wall (a query's cost; the walls found are the same at any size)
  double wall_cell_size = 0.25;
};

// A body as the solve sees it: its box, and its motion in the world frame.
struct MovingBody {
  Box box;
  double mass = 1.0;          // [kg] > 0; infinite for a fixed obstacle
  double inertia = 1.0;       // [kg m^2] about the vertical axis through the centre
  double vx = 0.0, vy = 0.0;  // [m/s] velocity of the centre, world frame
  double yaw_rate = 0.0;      // [rad/s] CCW positive
};

// A contact the stage found: between bodies first and second, or between body
// first and wall `wall` (second is kNoBody then).
struct ContactEvent {
  static constexpr std::uint32_t kNoBody = 0xFFFFFFFFu;
  std::uint32_t first = 0;
  std::uint32_t second = kNoBody;
  std::uint32_t wall = kNoBody;
  double x = 0.0, y = 0.0;                // [m] the deepest point, world frame
  double normal_x = 0.0, normal_y = 0.0;  // [-] unit, from first towards second (or the wall)
  double depth = 0.0;                     // [m] before the stage
  double impulse = 0.0;                   // [N s] normal impulse on second (on the wall), >= 0
};

namespace detail {

// One touching pair and what the solve accumulates for each of its points.
struct SolverPoint {
  double ra_x = 0.0, ra_y = 0.0, rb_x = 0.0, rb_y = 0.0;  // [m] from each centre
  double normal_mass = 0.0, tangent_mass = 0.0;           // [kg] effective, 1 / k
  double target_normal_speed = 0.0;                       // [m/s] after the bounce
  double normal_impulse = 0.0, tangent_impulse = 0.0;     // [N s] accumulated
};
struct SolverConstraint {
  std::uint32_t first = 0, second = ContactEvent::kNoBody, wall = ContactEvent::kNoBody;
  Manifold manifold;
  SolverPoint points[2];
  // The two points' normal impulses solved together (both points' relative
  // speeds at once), where their 2 x 2 system is well conditioned.
  bool solve_as_block = false;
  double k11 = 0.0, k12 = 0.0, k22 = 0.0;  // [1/kg] the normal system
};

}  // namespace detail

class ContactSolver {
 public:
  ContactSolver() = default;
  ContactSolver(const std::vector<Segment>& walls, const ContactSettings& settings);

  // Finds the contacts of `bodies` (and the walls), changes their velocities
  // and positions (box centres) so that they separate, and returns the
  // contacts in the fixed order, one event per touching pair.
  const std::vector<ContactEvent>& solve(std::vector<MovingBody>& bodies);

  // Only whether each body overlaps another body or a wall: the contacts as
  // events with no impulse, nothing moved.
  const std::vector<ContactEvent>& detect(const std::vector<MovingBody>& bodies);

  const ContactSettings& settings() const { return settings_; }
  const std::vector<Segment>& walls() const { return walls_.walls(); }
  const WallGrid& wall_grid() const { return walls_; }

 private:
  // again: a later pass of the same solve's push, the bodies moved only by it.
  void find_contacts(const std::vector<MovingBody>& bodies, bool again = false);
  void find_wall_contacts(const std::vector<MovingBody>& bodies, bool again);
  void solve_velocities(std::vector<MovingBody>& bodies);
  MovingBody& other_body(const detail::SolverConstraint& c, std::vector<MovingBody>& bodies);
  void push_apart(std::vector<MovingBody>& bodies);

  ContactSettings settings_;
  WallGrid walls_;
  BodyPairs pairs_;
  std::vector<Bounds> bounds_;
  std::vector<std::uint32_t> near_;
  std::vector<detail::SolverConstraint> constraints_;
  // The last find's wall contacts, body i's from wall_first_[i], and where
  // each body's box was then [m]; the ones before, to copy from.
  std::vector<detail::SolverConstraint> wall_contacts_, earlier_wall_contacts_;
  std::vector<std::uint32_t> wall_first_, earlier_wall_first_;
  std::vector<double> wall_found_at_;
  std::vector<ContactEvent> events_;
  MovingBody fixed_;  // the wall's side of a body-wall contact: it never moves
};

}  // namespace velqo::sim
