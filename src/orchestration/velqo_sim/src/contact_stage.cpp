/*
 * Runs contact handling for one simulation step: agent states and fixed obstacles become one array
 * of rigid bodies, the solver works on that array, and its events become records. Agents hold
 * indices 0 to n-1 and obstacles follow from n, and run() tells the two apart by that split alone.
 * The array is refilled on each run, and states are written back only when contacts bounce.
 */
#include "contact_stage.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velqo::sim {

const char* to_string(Contact contact) {
  switch (contact) {
    case Contact::kOff: return "off";
    case Contact::kEnd: return "end";
    case Contact::kBounce: return "bounce";
  }
  return "unknown";
}

namespace internal {

ContactStage::ContactStage(Contact mode, const ContactSettings& settings, Maths maths)
    : mode_(mode), settings_(settings), maths_(maths), solver_({}, settings) {}

void ContactStage::set_walls(std::vector<Segment> walls) {
  // The solver takes its walls only at construction, so new walls mean a new solver built from the
  // kept settings. Obstacles live outside it and survive the change.
  solver_ = ContactSolver(walls, settings_);
}

void ContactStage::add_obstacle(const Body& body) { obstacles_.push_back(body); }

template <class M>
void ContactStage::load(VehicleState* const* states, const AgentBody* bodies, std::size_t n) {
  constexpr double kInfinite = std::numeric_limits<double>::infinity();
  bodies_.resize(n + obstacles_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const VehicleState& s = *states[i];
    const Box box =
        box_of<M>(Body{s.pos.x, s.pos.y, s.yaw, bodies[i].half_length, bodies[i].half_width});
    // The body-frame velocity turned into the world frame by the yaw.
    const double vx = s.vel_body.x * box.ux - s.vel_body.y * box.uy;
    // With a yaw of 90 degrees the axis (ux, uy) is (0, 1), so a body-frame velocity of (10, 0)
    // becomes (0, 10) here, and store() turns it back into (10, 0).
    const double vy = s.vel_body.x * box.uy + s.vel_body.y * box.ux;
    bodies_[i] = MovingBody{box, bodies[i].mass, bodies[i].inertia, vx, vy, s.rates.z};
  }
  for (std::size_t k = 0; k < obstacles_.size(); ++k) {
    // The solver turns infinite mass and inertia into inverses of zero, so neither impulses nor
    // the push apart move an obstacle.
    bodies_[n + k] = MovingBody{box_of<M>(obstacles_[k]), kInfinite, kInfinite, 0.0, 0.0, 0.0};
  }
}

template <class M>
void ContactStage::store(VehicleState* const* states, std::size_t n) const {
  // Stops at n because obstacles have no state. Yaw is not written, as the solver changes the yaw
  // rate but never the heading.
  for (std::size_t i = 0; i < n; ++i) {
    VehicleState& s = *states[i];
    const MovingBody& b = bodies_[i];
    s.pos.x = b.box.cx;
    s.pos.y = b.box.cy;
    // Back into the body frame, with the axes of the same yaw.
    s.vel_body.x = b.vx * b.box.ux + b.vy * b.box.uy;
    s.vel_body.y = -b.vx * b.box.uy + b.vy * b.box.ux;
    s.rates.z = b.yaw_rate;
  }
}

void ContactStage::boxes(VehicleState* const* states, const AgentBody* bodies, std::size_t n,
                         std::vector<Box>& out) const {
  out.resize(n + obstacles_.size());
  const auto fill = [&](auto maths) {
    using M = decltype(maths);
    for (std::size_t i = 0; i < n; ++i) {
      const VehicleState& s = *states[i];
      out[i] =
          box_of<M>(Body{s.pos.x, s.pos.y, s.yaw, bodies[i].half_length, bodies[i].half_width});
    }
    for (std::size_t k = 0; k < obstacles_.size(); ++k) out[n + k] = box_of<M>(obstacles_[k]);
  };
  if (maths_ == Maths::kPortable) {
    fill(PortableMaths{});
  } else {
    fill(CLibraryMaths{});
  }
}

void ContactStage::run(std::uint64_t step, VehicleState* const* states, const AgentBody* bodies,
                       std::size_t n, std::vector<ContactRecord>& records,
                       unsigned char* collided) {
  if (maths_ == Maths::kPortable) {
    load<PortableMaths>(states, bodies, n);
  } else {
    load<CLibraryMaths>(states, bodies, n);
  }
  const bool bounce = mode_ == Contact::kBounce;
  // Both calls find the contacts before anything moves, so position, normal and depth describe the
  // overlap before the push. The impulse stays 0 unless solving.
  const std::vector<ContactEvent>& events =
      bounce ? solver_.solve(bodies_) : solver_.detect(bodies_);
  if (bounce) {
    if (maths_ == Maths::kPortable) {
      store<PortableMaths>(states, n);
    } else {
      store<CLibraryMaths>(states, n);
    }
  }
  for (std::size_t i = 0; i < n; ++i) collided[i] = 0;
  for (const ContactEvent& e : events) {
    ContactRecord r;
    r.step = step;
    r.x = e.x;
    r.y = e.y;
    r.normal_x = e.normal_x;
    r.normal_y = e.normal_y;
    r.depth = e.depth;
    r.impulse = e.impulse;
    const bool first_is_agent = e.first < n;
    const bool second_is_agent = e.second != ContactEvent::kNoBody && e.second < n;
    if (!first_is_agent) continue;  // two obstacles: never reported
    r.agent = e.first;
    // Tested first because a wall event has kNoBody as its second index, which must not reach the
    // subtraction below.
    if (e.wall != ContactEvent::kNoBody) {
      r.other = ContactRecord::kWall;
      r.wall = e.wall;
    } else if (second_is_agent) {
      r.other = static_cast<std::int64_t>(e.second);
      collided[e.second] = 1;
    } else {
      r.other = ContactRecord::kObstacle;
      // With n = 3, body index 4 is obstacle 1.
      r.obstacle = static_cast<std::int64_t>(e.second - n);
    }
    collided[e.first] = 1;
    records.push_back(r);
  }
}

}  // namespace internal
}  // namespace velqo::sim
