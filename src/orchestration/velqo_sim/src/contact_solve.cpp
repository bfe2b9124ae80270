// Sequential impulses. Each contact point gets an accumulated normal impulse
// (never pulling: kept >= 0) and a friction impulse (kept within friction
// times the normal one); each pass corrects the accumulated values towards the
// relative velocity the point should have: zero along the surface, and along
// the normal the approach speed turned around and scaled by the restitution.
// An impulse P at a point changes the two bodies by equal and opposite
// momenta, so their total linear momentum stays as it was (to rounding).
#include "velqo/sim/contact_solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velqo::sim {

namespace {

// Below this approach speed [m/s] a contact does not bounce: resting and
// sliding contacts stay at rest instead of jittering.
constexpr double kBounceThreshold = 0.05;

double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

double inverse(double value) { return std::isinf(value) ? 0.0 : 1.0 / value; }

using Constraint = detail::SolverConstraint;
using Point = detail::SolverPoint;

// Velocity of the second body's contact point relative to the first's [m/s].
void relative_velocity(const MovingBody& a, const MovingBody& b, const Point& p, double& vx,
                       double& vy) {
  vx = (b.vx - b.yaw_rate * p.rb_y) - (a.vx - a.yaw_rate * p.ra_y);
  vy = (b.vy + b.yaw_rate * p.rb_x) - (a.vy + a.yaw_rate * p.ra_x);
}

// The impulse (px, py) [N s] at the point: on b, and its opposite on a.
void apply(MovingBody& a, MovingBody& b, const Point& p, double px, double py) {
  const double inv_ma = inverse(a.mass), inv_mb = inverse(b.mass);
  const double inv_ia = inverse(a.inertia), inv_ib = inverse(b.inertia);
  a.vx -= inv_ma * px;
  a.vy -= inv_ma * py;
  a.yaw_rate -= inv_ia * cross(p.ra_x, p.ra_y, px, py);
  b.vx += inv_mb * px;
  b.vy += inv_mb * py;
  b.yaw_rate += inv_ib * cross(p.rb_x, p.rb_y, px, py);
}

// k = 1/m_a + 1/m_b + (r_a,i x d)(r_a,j x d) / I_a + (r_b,i x d)(r_b,j x d) / I_b:
// the change of point i's relative speed along d per unit impulse along d at j.
double coupling(const MovingBody& a, const MovingBody& b, const Point& i, const Point& j, double dx,
                double dy) {
  return inverse(a.mass) + inverse(b.mass) +
         inverse(a.inertia) * cross(i.ra_x, i.ra_y, dx, dy) * cross(j.ra_x, j.ra_y, dx, dy) +
         inverse(b.inertia) * cross(i.rb_x, i.rb_y, dx, dy) * cross(j.rb_x, j.rb_y, dx, dy);
}

// Above this condition number the two points are as one, and solved one by one.
constexpr double kMostBlockCondition = 1000.0;

// Each point's lever arms, effective masses and bounce target, and whether the
// pair's normal impulses are solved as a block.
void prepare(const MovingBody& a, const MovingBody& b, double restitution, Constraint& c) {
  const double nx = c.manifold.normal_x, ny = c.manifold.normal_y;
  for (int i = 0; i < c.manifold.point_count; ++i) {
    Point& p = c.points[i];
    const ContactPoint& at = c.manifold.points[i];
    p.ra_x = at.x - a.box.cx;
    p.ra_y = at.y - a.box.cy;
    p.rb_x = at.x - b.box.cx;
    p.rb_y = at.y - b.box.cy;
    const double kn = coupling(a, b, p, p, nx, ny), kt = coupling(a, b, p, p, -ny, nx);
    p.normal_mass = kn > 0.0 ? 1.0 / kn : 0.0;
    p.tangent_mass = kt > 0.0 ? 1.0 / kt : 0.0;
    double vx = 0.0, vy = 0.0;
    relative_velocity(a, b, p, vx, vy);
    const double approach = vx * nx + vy * ny;
    p.target_normal_speed = approach < -kBounceThreshold ? -restitution * approach : 0.0;
  }
  c.solve_as_block = false;
  if (c.manifold.point_count == 2) {
    c.k11 = coupling(a, b, c.points[0], c.points[0], nx, ny);
    c.k12 = coupling(a, b, c.points[0], c.points[1], nx, ny);
    c.k22 = coupling(a, b, c.points[1], c.points[1], nx, ny);
    const double determinant = c.k11 * c.k22 - c.k12 * c.k12;
    c.solve_as_block = c.k11 * c.k11 < kMostBlockCondition * determinant;
  }
}

// Friction at point i, within the friction cone of its normal impulse so far.
void solve_friction(MovingBody& a, MovingBody& b, double friction, Constraint& c, int i) {
  Point& p = c.points[i];
  const double tx = -c.manifold.normal_y, ty = c.manifold.normal_x;
  double vx = 0.0, vy = 0.0;
  relative_velocity(a, b, p, vx, vy);
  const double limit = friction * p.normal_impulse;
  const double tangent =
      std::clamp(p.tangent_impulse - (vx * tx + vy * ty) * p.tangent_mass, -limit, limit);
  const double change = tangent - p.tangent_impulse;
  p.tangent_impulse = tangent;
  apply(a, b, p, change * tx, change * ty);
}

// Point i's normal impulse on its own, which only ever pushes.
void solve_normal(MovingBody& a, MovingBody& b, Constraint& c, int i) {
  Point& p = c.points[i];
  const double nx = c.manifold.normal_x, ny = c.manifold.normal_y;
  double vx = 0.0, vy = 0.0;
  relative_velocity(a, b, p, vx, vy);
  const double speed_error = (vx * nx + vy * ny) - p.target_normal_speed;
  const double normal = std::max(p.normal_impulse - speed_error * p.normal_mass, 0.0);
  const double change = normal - p.normal_impulse;
  p.normal_impulse = normal;
  apply(a, b, p, change * nx, change * ny);
}

// Both normal impulses x >= 0 at once: the linear complementarity problem
//   w = K (x - x_old) + (v - v_target),  w >= 0,  x >= 0,  w_i x_i = 0,
// solved exactly by trying its four cases (both pushing, either one, none).
void solve_normal_block(MovingBody& a, MovingBody& b, Constraint& c) {
  Point& p1 = c.points[0];
  Point& p2 = c.points[1];
  const double nx = c.manifold.normal_x, ny = c.manifold.normal_y;
  double vx = 0.0, vy = 0.0;
  relative_velocity(a, b, p1, vx, vy);
  const double e1 = (vx * nx + vy * ny) - p1.target_normal_speed;
  relative_velocity(a, b, p2, vx, vy);
  const double e2 = (vx * nx + vy * ny) - p2.target_normal_speed;
  // w = K x + r with r = (v - v_target) - K x_old.
  const double r1 = e1 - (c.k11 * p1.normal_impulse + c.k12 * p2.normal_impulse);
  const double r2 = e2 - (c.k12 * p1.normal_impulse + c.k22 * p2.normal_impulse);
  const double determinant = c.k11 * c.k22 - c.k12 * c.k12;
  double x1 = 0.0, x2 = 0.0;
  const double both1 = (c.k12 * r2 - c.k22 * r1) / determinant;
  const double both2 = (c.k12 * r1 - c.k11 * r2) / determinant;
  if (both1 >= 0.0 && both2 >= 0.0) {
    x1 = both1;
    x2 = both2;
  } else if (-r1 / c.k11 >= 0.0 && c.k12 * (-r1 / c.k11) + r2 >= 0.0) {
    x1 = -r1 / c.k11;
  } else if (-r2 / c.k22 >= 0.0 && c.k12 * (-r2 / c.k22) + r1 >= 0.0) {
    x2 = -r2 / c.k22;
  } else if (!(r1 >= 0.0 && r2 >= 0.0)) {
    // No case holds only through rounding: each point on its own.
    solve_normal(a, b, c, 0);
    solve_normal(a, b, c, 1);
    return;
  }
  const double change1 = x1 - p1.normal_impulse, change2 = x2 - p2.normal_impulse;
  p1.normal_impulse = x1;
  p2.normal_impulse = x2;
  apply(a, b, p1, change1 * nx, change1 * ny);
  apply(a, b, p2, change2 * nx, change2 * ny);
}

}  // namespace

ContactSolver::ContactSolver(const std::vector<Segment>& walls, const ContactSettings& settings)
    : settings_(settings), walls_(walls, settings.wall_cell_size) {
  if (!(settings.restitution >= 0.0 && settings.restitution <= 1.0)) {
    throw std::invalid_argument("restitution must be in [0, 1]");
  }
  if (!(settings.friction >= 0.0) || !std::isfinite(settings.friction)) {
    throw std::invalid_argument("contact_friction must be a finite number >= 0");
  }
}

void ContactSolver::find_contacts(const std::vector<MovingBody>& bodies, bool again) {
  constraints_.clear();
  bounds_.resize(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) bounds_[i] = bounds_of(bodies[i].box);
  for (const IndexPair& pair : pairs_.find(bounds_)) {
    const Manifold m = collide_boxes(bodies[pair.first].box, bodies[pair.second].box);
    if (m.point_count > 0) {
      constraints_.push_back(Constraint{pair.first, pair.second, ContactEvent::kNoBody, m, {}});
    }
  }
  find_wall_contacts(bodies, again);
  constraints_.insert(constraints_.end(), wall_contacts_.begin(), wall_contacts_.end());
}

// Each body's contacts with the walls, in body order. Again within one solve,
// a body the push left where it was (its box the same bits) has the same
// contacts as before: they are copied rather than found afresh.
void ContactSolver::find_wall_contacts(const std::vector<MovingBody>& bodies, bool again) {
  const std::size_t n = bodies.size();
  again = again && wall_first_.size() == n + 1;
  std::swap(wall_contacts_, earlier_wall_contacts_);
  std::swap(wall_first_, earlier_wall_first_);
  wall_contacts_.clear();
  wall_first_.resize(n + 1);
  wall_found_at_.resize(2 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    wall_first_[i] = static_cast<std::uint32_t>(wall_contacts_.size());
    const Box& box = bodies[i].box;
    if (again && box.cx == wall_found_at_[2 * i] && box.cy == wall_found_at_[2 * i + 1]) {
      wall_contacts_.insert(wall_contacts_.end(),
                            earlier_wall_contacts_.begin() + earlier_wall_first_[i],
                            earlier_wall_contacts_.begin() + earlier_wall_first_[i + 1]);
      continue;
    }
    wall_found_at_[2 * i] = box.cx;
    wall_found_at_[2 * i + 1] = box.cy;
    walls_.near(bounds_[i], near_);
    for (const std::uint32_t w : near_) {
      const Manifold m = collide_box_segment(box, walls_.walls()[w]);
      if (m.point_count > 0) {
        wall_contacts_.push_back(Constraint{i, ContactEvent::kNoBody, w, m, {}});
      }
    }
  }
  wall_first_[n] = static_cast<std::uint32_t>(wall_contacts_.size());
}

const std::vector<ContactEvent>& ContactSolver::detect(const std::vector<MovingBody>& bodies) {
  find_contacts(bodies);
  events_.clear();
  for (const Constraint& c : constraints_) {
    const Manifold& m = c.manifold;
    const ContactPoint& deepest =
        (m.point_count == 2 && m.points[1].depth > m.points[0].depth) ? m.points[1] : m.points[0];
    events_.push_back(ContactEvent{c.first, c.second, c.wall, deepest.x, deepest.y, m.normal_x,
                                   m.normal_y, deepest.depth, 0.0});
  }
  return events_;
}

const std::vector<ContactEvent>& ContactSolver::solve(std::vector<MovingBody>& bodies) {
  detect(bodies);
  if (constraints_.empty()) return events_;
  solve_velocities(bodies);
  for (std::size_t k = 0; k < constraints_.size(); ++k) {
    const Constraint& c = constraints_[k];
    events_[k].impulse = c.points[0].normal_impulse + c.points[1].normal_impulse;
  }
  push_apart(bodies);
  return events_;
}

MovingBody& ContactSolver::other_body(const Constraint& c, std::vector<MovingBody>& bodies) {
  return c.second == ContactEvent::kNoBody ? fixed_ : bodies[c.second];
}

void ContactSolver::solve_velocities(std::vector<MovingBody>& bodies) {
  fixed_.mass = fixed_.inertia = std::numeric_limits<double>::infinity();
  fixed_.vx = fixed_.vy = fixed_.yaw_rate = 0.0;
  for (Constraint& c : constraints_) {
    prepare(bodies[c.first], other_body(c, bodies), settings_.restitution, c);
  }
  for (int pass = 0; pass < settings_.velocity_iterations; ++pass) {
    for (Constraint& c : constraints_) {
      MovingBody& a = bodies[c.first];
      MovingBody& b = other_body(c, bodies);
      for (int i = 0; i < c.manifold.point_count; ++i)
        solve_friction(a, b, settings_.friction, c, i);
      if (c.solve_as_block) {
        solve_normal_block(a, b, c);
      } else {
        for (int i = 0; i < c.manifold.point_count; ++i) solve_normal(a, b, c, i);
      }
    }
  }
}

void ContactSolver::push_apart(std::vector<MovingBody>& bodies) {
  // Each pass moves the centres of every pair still deeper than allowed apart
  // along its normal, in proportion to the inverse masses; a pass that moves
  // nothing ends the push, and each later pass finds the contacts afresh, so
  // that a body pushed into a third one is pushed out of it too.
  for (int pass = 0; pass < settings_.position_iterations; ++pass) {
    if (pass > 0) find_contacts(bodies, true);
    bool moved = false;
    for (const Constraint& c : constraints_) {
      MovingBody& a = bodies[c.first];
      const bool wall = c.second == ContactEvent::kNoBody;
      const Manifold m = wall ? collide_box_segment(a.box, walls_.walls()[c.wall])
                              : collide_boxes(a.box, bodies[c.second].box);
      const double excess = m.depth() - settings_.allowed_overlap;
      if (!(excess > 0.0)) continue;
      const double inv_a = inverse(a.mass);
      const double inv_b = wall ? 0.0 : inverse(bodies[c.second].mass);
      if (!(inv_a + inv_b > 0.0)) continue;
      // A little beyond the allowed overlap, so that rounding leaves it within.
      const double push = 1.001 * excess / (inv_a + inv_b);
      a.box.cx -= m.normal_x * push * inv_a;
      a.box.cy -= m.normal_y * push * inv_a;
      if (!wall) {
        MovingBody& b = bodies[c.second];
        b.box.cx += m.normal_x * push * inv_b;
        b.box.cy += m.normal_y * push * inv_b;
      }
      moved = true;
    }
    if (!moved) return;
  }
}

}  // namespace velqo::sim
