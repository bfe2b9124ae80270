// Contact in a simulation: overlaps reported at the step the states show them
// and not before, nothing driven through a wall, a car running beside a wall
// never touching it, and the same bits for every thread count and on replay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

// These must equal the defaults in AgentSpec: car() leaves body_length and body_width alone, so a
// changed default would shift every gap worked out below.
constexpr double kBodyLength = 0.45;  // [m] the default body
constexpr double kBodyWidth = 0.22;   // [m]

// The policy keeps its own copy of input and ignores state, time and random numbers, so the car
// gets the same command at every call and runs differ only by what the simulation does.
AgentSpec car(const std::string& name, double x, double y, double yaw, double speed,
              DriveInput input = {}, Tier tier = Tier::L1_Bicycle) {
  AgentSpec spec;
  spec.name = name;
  spec.tier = tier;
  spec.initial_state.pos.x = x;
  spec.initial_state.pos.y = y;
  spec.initial_state.yaw = yaw;
  spec.initial_state.vel_body.x = speed;
  spec.policy = [input](const VehicleState&, double, Rng&) { return input; };
  return spec;
}

Simulation simulation(Contact contact, std::size_t threads = 1) {
  SimulationConfig config;
  config.contact = contact;
  config.threads = threads;
  config.revision = Revision::kR2;
  return Simulation(config);
}

TEST(SimulationContact, TwoCarsAreCollidedFromTheStepTheirBodiesOverlapAndNotBefore) {
  Simulation sim = simulation(Contact::kEnd);
  sim.add_agent(car("chaser", 0.0, 0.0, 0.0, 3.0));
  // Centres start 1.0 m apart and bodies meet below 0.45 m, so the chaser has 0.55 m to close:
  // roughly 0.18 s if it holds 3 m/s.
  sim.add_agent(car("parked", 1.0, 0.02, 0.0, 0.0));
  bool met = false;
  // Stopping at the first overlap keeps the checks after the loop about that very step; 400 only
  // bounds a run in which the cars never meet.
  for (int step = 0; step < 400 && !met; ++step) {
    sim.advance();
    // Both drive straight along x: their boxes overlap once the gap between
    // their centres is below one body length (their sides overlap in y).
    const double gap = sim.state(1).pos.x - sim.state(0).pos.x;
    // The gap test below is exact only for boxes aligned with x, so any turn has to stop the test.
    ASSERT_NEAR(sim.state(0).yaw, 0.0, 1e-12);
    met = gap < kBodyLength;
    // Comparing with met catches both errors: a flag raised while the gap is still open, and one
    // raised a step late.
    EXPECT_EQ(sim.collided(0), met) << "step " << sim.step_count() << " gap " << gap;
    EXPECT_EQ(sim.collided(1), met);
  }
  ASSERT_TRUE(met);
  // The pair gives one record, not one for each car: the lower index is the agent and the higher
  // the other.
  ASSERT_EQ(sim.contacts().size(), 1u);
  const ContactRecord& r = sim.contacts().back();
  EXPECT_EQ(r.step, sim.step_count());
  EXPECT_EQ(r.agent, 0u);
  EXPECT_EQ(r.other, 1);
  EXPECT_EQ(r.impulse, 0.0);  // End moves nothing
  // The normal points from agent to other, here towards +x; the 0.02 m sideways offset must not
  // tilt it.
  EXPECT_NEAR(r.normal_x, 1.0, 1e-12);
}

TEST(SimulationContact, ACarDrivenIntoAWallNeverPassesThroughIt) {
  for (const Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    Simulation sim = simulation(Contact::kBounce);
    sim.set_walls({{2.0, -1.0, 2.0, 1.0}});
    // Zero steer and a constant 3.0 of acceleration keep pressing the car on the wall after each
    // bounce, which tests resting contact as well as the first hit.
    sim.add_agent(car("into the wall", 0.0, 0.0, 0.0, 2.0, DriveInput{0.0, 3.0}, tier));
    double nearest = 0.0;
    for (int step = 0; step < 3000; ++step) {
      sim.advance();
      // The front is half a body length, 0.225 m, ahead of the centre, which holds while the car
      // stays square to the wall.
      nearest = std::max(nearest, sim.state(0).pos.x + 0.5 * kBodyLength);
      // The front may sink in by at most 5 mm, so the centre must stay below 2.005 - 0.225 = 1.78
      // m.
      ASSERT_LT(sim.state(0).pos.x + 0.5 * kBodyLength, 2.0 + 0.005) << "step " << step;
    }
    EXPECT_GT(nearest, 2.0 - 0.001);  // it did reach the wall
    EXPECT_FALSE(sim.contacts().empty());
    EXPECT_EQ(sim.contacts().front().other, ContactRecord::kWall);
  }
}

TEST(SimulationContact, ACarBesideAWallOneCentimetreClearIsNeverCollided) {
  Simulation sim = simulation(Contact::kEnd);
  sim.set_walls({{-1.0, 0.0, 40.0, 0.0}});
  // The centre is at y = 0.11 + 0.01 = 0.12 m, which leaves the near side 1 cm from the wall at y
  // = 0.
  sim.add_agent(car("beside", 0.0, 0.5 * kBodyWidth + 0.01, 0.0, 5.0));
  for (int step = 0; step < 5000; ++step) {
    sim.advance();
    ASSERT_FALSE(sim.collided(0)) << "step " << step << " y " << sim.state(0).pos.y;
  }
  // Without this, a car that hardly moved would pass too; it must cover over 20 m beside a wall
  // that ends at x = 40.
  EXPECT_GT(sim.state(0).pos.x, 20.0);
}

TEST(SimulationContact, OffLeavesWallsAndBodiesWithoutEffect) {
  Simulation plain = simulation(Contact::kOff);
  Simulation walled = simulation(Contact::kOff);
  walled.set_walls({{1.0, -1.0, 1.0, 1.0}});
  // The wall at x = 1 and the box at x = 3 both stand in the path, so ending beyond x = 4 means
  // the car went through both.
  walled.add_obstacle(Body{3.0, 0.0, 0.0, 0.5, 0.5});
  for (Simulation* sim : {&plain, &walled}) {
    sim->add_agent(car("through", 0.0, 0.0, 0.0, 4.0));
    // This car starts exactly on top of the first, so the empty contact list also covers car
    // against car.
    sim->add_agent(car("same place", 0.0, 0.0, 0.0, 4.0));
    sim->run(2000);
  }
  EXPECT_EQ(walled.trajectory_hash(), plain.trajectory_hash());
  EXPECT_TRUE(walled.contacts().empty());
  EXPECT_GT(walled.state(0).pos.x, 4.0);
}

// A crowd bumping about a ring of walls, with a few parked boxes.
Simulation crowd(std::size_t threads) {
  Simulation sim = simulation(Contact::kBounce, threads);
  std::vector<Segment> ring;
  for (int k = 0; k < 64; ++k) {
    // Each segment ends at the angle where the next begins, and k = 63 ends at 2 pi, back at the
    // start, so the ring closes to within rounding.
    const double a0 = 2 * M_PI * k / 64, a1 = 2 * M_PI * (k + 1) / 64;
    ring.push_back({4 * std::cos(a0), 4 * std::sin(a0), 4 * std::cos(a1), 4 * std::sin(a1)});
  }
  sim.set_walls(ring);
  sim.add_obstacle(Body{0.0, 0.0, 0.3, 0.4, 0.2});
  for (int i = 0; i < 48; ++i) {
    // Centres sit 2 pi * 2.5 / 48, about 0.33 m, apart, less than a body length, so the crowd is
    // tight from the start. Heading a + 2.0 points inwards of the tangent at a + pi / 2.
    const double a = 2 * M_PI * i / 48;
    sim.add_agent(car("car" + std::to_string(i), 2.5 * std::cos(a), 2.5 * std::sin(a), a + 2.0,
                      1.0 + 0.05 * i, DriveInput{0.2 * std::sin(i), 2.0},
                      i % 2 ? Tier::L1_Bicycle : Tier::L2_DoubleTrack));
  }
  // Logging has to be on before the first step, since the replay needs the inputs of the whole
  // run.
  sim.set_input_logging(true);
  return sim;
}

TEST(SimulationContact, TheSameBitsOnEveryThreadCountAndOnReplay) {
  Simulation one = crowd(1), two = crowd(2);
  one.run(1500);
  two.run(1500);
  // Equal hashes say little about contact if hardly anything touched, so a real number of bumps is
  // required first.
  ASSERT_GT(one.contacts().size(), 20u);
  EXPECT_EQ(one.trajectory_hash(), two.trajectory_hash());
  // This has to be fatal: the memcmp below reads as many records from two as one holds.
  ASSERT_EQ(one.contacts().size(), two.contacts().size());
  EXPECT_EQ(std::memcmp(one.contacts().data(), two.contacts().data(),
                        one.contacts().size() * sizeof(ContactRecord)),
            0);
  const std::string hash = one.trajectory_hash();
  // These are copies because replay runs on the same object, and its results must be compared with
  // those of the first run.
  const std::vector<ContactRecord> contacts = one.contacts();
  const std::vector<DriveInput> log = one.input_log();
  one.replay(log);
  EXPECT_EQ(one.trajectory_hash(), hash);
  ASSERT_EQ(one.contacts().size(), contacts.size());
  EXPECT_EQ(
      std::memcmp(one.contacts().data(), contacts.data(), contacts.size() * sizeof(ContactRecord)),
      0);
}

TEST(SimulationContact, ContactsFoldIntoTheHashWhenContactIsOn) {
  // A run without any contact hashes as with contact off; a bump changes it.
  Simulation off = simulation(Contact::kOff), end = simulation(Contact::kEnd);
  for (Simulation* sim : {&off, &end}) sim->add_agent(car("alone", 0.0, 0.0, 0.0, 2.0));
  off.run(500);
  end.run(500);
  EXPECT_EQ(off.trajectory_hash(), end.trajectory_hash());
  // The wall crosses the car's starting place, where its body spans x from -0.225 to 0.225, so
  // contact comes at once.
  end.set_walls({{0.0, -1.0, 0.0, 1.0}});
  // The agent outlives the reset and is not added again; the run then covers the same 500 steps as
  // off.
  end.reset();
  end.run(500);
  EXPECT_FALSE(end.contacts().empty());
  EXPECT_NE(off.trajectory_hash(), end.trajectory_hash());
}

TEST(SimulationContact, BadBodiesAndSettingsAreRefused) {
  const double nan = std::nan("");
  // NaN compares false with everything and infinity is greater than zero, so a plain sign check
  // would not stop both.
  for (const double bad : {0.0, -0.1, nan, std::numeric_limits<double>::infinity()}) {
    Simulation sim = simulation(Contact::kEnd);
    AgentSpec spec = car("bad", 0, 0, 0, 0);
    spec.body_length = bad;
    EXPECT_THROW(sim.add_agent(spec), std::invalid_argument) << bad;
    // A good length is put back so that only the width can cause the next refusal.
    spec.body_length = 0.45;
    spec.body_width = bad;
    EXPECT_THROW(sim.add_agent(spec), std::invalid_argument) << bad;
    EXPECT_EQ(sim.agent_count(), 0u);
    EXPECT_THROW(sim.add_obstacle(Body{0, 0, 0, bad, 0.1}), std::invalid_argument);
    // Zero and -0.1 are valid coordinates, so positions are tried only with the values that are
    // not finite.
    if (!std::isfinite(bad)) {
      EXPECT_THROW(sim.set_walls({{0, 0, bad, 1}}), std::invalid_argument);
      EXPECT_THROW(sim.add_obstacle(Body{bad, 0, 0, 0.2, 0.1}), std::invalid_argument);
    }
  }
  for (const double restitution : {-0.1, 1.1, nan}) {
    SimulationConfig config;
    config.restitution = restitution;
    EXPECT_THROW(Simulation{config}, std::invalid_argument) << restitution;
  }
  SimulationConfig config;
  config.contact_friction = -1.0;
  EXPECT_THROW(Simulation{config}, std::invalid_argument);
  // Back to defaults, or the negative friction would still throw and hide whether the contact mode
  // is checked.
  config = SimulationConfig{};
  config.contact = static_cast<Contact>(7);
  EXPECT_THROW(Simulation{config}, std::invalid_argument);
}

}  // namespace
}  // namespace velqo::sim
