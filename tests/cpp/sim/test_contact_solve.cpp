// The contact solve against first principles: momentum kept, no energy gained,
// the bounce the restitution asks for, nothing driven through a wall or a
// parked car, and a pile-up left within the allowed overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/contact_solve.hpp"

namespace velqo::sim {
namespace {

// Puts cars of one size into small scenes, some with wall segments, and checks what ContactSolver
// does to their velocities and positions. The solver gets walls and settings when it is built;
// solve then works in place on a vector of bodies, so a test that needs the starting values takes
// them first. Single collisions are judged by totals before and after one call. Longer runs
// alternate drift, which moves the bodies into contact, with solve, which has to stop them and
// push them back out.
constexpr double kMass = 1.8;      // [kg] the default car
constexpr double kInertia = 0.03;  // [kg m^2]

MovingBody car(double x, double y, double yaw, double vx, double vy, double yaw_rate = 0.0) {
  return MovingBody{
      box_of<CLibraryMaths>(Body{x, y, yaw, 0.225, 0.11}), kMass, kInertia, vx, vy, yaw_rate};
}

struct Totals {
  double px = 0.0, py = 0.0, energy = 0.0;
};

// Sums linear momentum, and linear plus spin energy, over the bodies. Masses must be finite: an
// infinite mass at rest would give infinity times zero, a NaN that spoils the sums.
Totals totals(const std::vector<MovingBody>& bodies) {
  Totals t;
  for (const MovingBody& b : bodies) {
    t.px += b.mass * b.vx;
    t.py += b.mass * b.vy;
    t.energy +=
        0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy) + 0.5 * b.inertia * b.yaw_rate * b.yaw_rate;
  }
  return t;
}

// Moves every body on by its velocity for dt [s]: a stand-in for the step.
void drift(std::vector<MovingBody>& bodies, double dt) {
  // Only the centre moves; yaw_rate is not applied to the box, so this suits straight runs.
  for (MovingBody& b : bodies) {
    if (std::isinf(b.mass)) continue;
    b.box.cx += b.vx * dt;
    b.box.cy += b.vy * dt;
  }
}

// Gives 0 when nothing touches. Called after solve, it measures the overlap that solve has left
// behind.
double deepest(ContactSolver& solver, const std::vector<MovingBody>& bodies) {
  double depth = 0.0;
  for (const ContactEvent& e : solver.detect(bodies)) depth = std::max(depth, e.depth);
  return depth;
}

TEST(ContactSolve, CollisionsKeepMomentumAndGainNoEnergy) {
  const struct {
    const char* what;
    std::vector<MovingBody> bodies;
    double restitution;
  } cases[] = {
      {"head-on, elastic", {car(0, 0, 0, 2.0, 0), car(0.449, 0, 0, -1.0, 0)}, 1.0},
      {"head-on, half", {car(0, 0, 0, 2.0, 0), car(0.449, 0, 0, -1.0, 0)}, 0.5},
      {"oblique, spinning", {car(0, 0, 0.2, 3.0, 0.5, 1.0), car(0.40, 0.15, 1.1, -1.0, 0.2)}, 0.3},
      {"side swipe", {car(0, 0, 0, 4.0, 0), car(0.1, 0.215, 0.05, 1.0, -0.3)}, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<MovingBody> bodies = c.bodies;
    ContactSolver solver({}, ContactSettings{c.restitution, 0.5});
    const Totals before = totals(bodies);
    const std::vector<ContactEvent>& events = solver.solve(bodies);
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_GT(events[0].impulse, 0.0) << c.what;
    const Totals after = totals(bodies);
    // The tolerance scales with the whole momentum, not with one component, because a component
    // can be zero: head-on, py is 0 while the total is 1.8 * (2 - 1) = 1.8.
    const double momentum = std::hypot(before.px, before.py);
    EXPECT_NEAR(after.px, before.px, 1e-9 * momentum) << c.what;
    EXPECT_NEAR(after.py, before.py, 1e-9 * momentum) << c.what;
    EXPECT_LE(after.energy, before.energy * (1 + 1e-12))
        << c.what << " " << (after.energy - before.energy) / before.energy;
  }
}

// The cars close at 2 - (-1) = 3 m/s, so with restitution 0.5 they must part at 1.5 m/s. Their
// centres share one line, hence no spin.
TEST(ContactSolve, AHeadOnBounceReversesTheApproachScaledByTheRestitution) {
  for (const double e : {0.0, 0.5, 1.0}) {
    std::vector<MovingBody> bodies{car(0, 0, 0, 2.0, 0), car(0.449, 0, 0, -1.0, 0)};
    ContactSolver solver({}, ContactSettings{e, 0.5});
    solver.solve(bodies);
    EXPECT_NEAR(bodies[1].vx - bodies[0].vx, 3.0 * e, 1e-9) << e;
    EXPECT_NEAR(bodies[0].yaw_rate, 0.0, 1e-9);
  }
}

TEST(ContactSolve, NothingPassesThroughAWallOrAParkedCar) {
  const double infinite = std::numeric_limits<double>::infinity();
  MovingBody parked = car(2.0, 0.5, 0.0, 0.0, 0.0);
  // Infinite mass and inertia mean that no finite impulse can move or turn the parked car.
  parked.mass = parked.inertia = infinite;
  const std::vector<Segment> wall{{1.0, -1.0, 1.0, 0.3}};  // x = 1 m, below the parked car
  for (const double speed : {1.0, 5.0, 15.0}) {
    for (const double y : {-0.5, 0.5}) {  // into the wall, and into the parked car
      std::vector<MovingBody> bodies{car(0.0, y, 0.0, speed, 0.0), parked};
      ContactSolver solver(wall, ContactSettings{});
      // 2000 steps of 1 ms take even the 1 m/s car up to 2 m, enough to reach either obstacle. At
      // 15 m/s one drift covers 15 mm, more than the 5 mm allowed below, so stopping the car is
      // not enough: solve must also correct its position.
      for (int step = 0; step < 2000; ++step) {
        drift(bodies, 0.001);
        solver.solve(bodies);
        // The front stays short of the obstacle's face, but for the allowed overlap.
        const double face = y < 0 ? 1.0 : 2.0 - 0.225;
        ASSERT_LT(bodies[0].box.cx + 0.225, face + 0.005) << speed << " " << y << " " << step;
      }
      EXPECT_LE(bodies[0].vx, 1e-9);
    }
  }
}

TEST(ContactSolve, APileUpIntoAWallIsLeftWithinFiveMillimetres) {
  // 32 cars nose to tail, 2 mm into each other, driving at 3 m/s into a wall.
  std::vector<MovingBody> bodies;
  for (int i = 0; i < 32; ++i) bodies.push_back(car(-0.448 * i - 0.3, 0.0, 0.0, 3.0, 0.0));
  ContactSolver solver({{0.0, -2.0, 0.0, 2.0}}, ContactSettings{});
  double worst = 0.0;
  for (int step = 0; step < 1000; ++step) {
    drift(bodies, 0.001);
    // Added after drift and before solve, so the solver has to cancel the extra push before it can
    // move a car.
    for (MovingBody& b : bodies) b.vx += 5.0 * 0.001;  // still accelerating into the pile
    solver.solve(bodies);
    worst = std::max(worst, deepest(solver, bodies));
  }
  EXPECT_LE(worst, 0.005);
  // Checked apart from the depth, since a car that had gone right through the wall would no longer
  // overlap it.
  EXPECT_LT(bodies[0].box.cx + 0.225, 0.005);
}

TEST(ContactSolve, TheSameBodiesGetTheSameBits) {
  std::vector<MovingBody> first{car(0, 0, 0.2, 3.0, 0.5, 1.0), car(0.40, 0.15, 1.1, -1.0, 0.2),
                                car(0.3, -0.3, -0.4, 0.0, 1.0)};
  // Copied before the first solve, which changes its bodies in place. Two cars overlap and two
  // straddle the wall at x = 0.5, so the contacts depend on one another.
  std::vector<MovingBody> second = first;
  ContactSolver a({{0.5, -1.0, 0.5, 1.0}}, ContactSettings{}),
      b({{0.5, -1.0, 0.5, 1.0}}, ContactSettings{});
  a.solve(first);
  b.solve(second);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].vx, second[i].vx);
    EXPECT_EQ(first[i].yaw_rate, second[i].yaw_rate);
    EXPECT_EQ(first[i].box.cx, second[i].box.cx);
  }
}

TEST(ContactSolve, SettingsOutOfRangeAreRefused) {
  EXPECT_THROW(ContactSolver({}, ContactSettings{1.5, 0.5}), std::invalid_argument);
  EXPECT_THROW(ContactSolver({}, ContactSettings{-0.1, 0.5}), std::invalid_argument);
  EXPECT_THROW(ContactSolver({}, ContactSettings{0.5, -1.0}), std::invalid_argument);
  // NaN compares false with both ends of a range, so a plain "below or above" test would let it
  // through.
  EXPECT_THROW(ContactSolver({}, ContactSettings{std::nan(""), 0.5}), std::invalid_argument);
}

}  // namespace
}  // namespace velqo::sim
