// FNV-1a folding of doubles, integers, texts and whole states.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/hash.hpp"

namespace velqo::sim {
namespace {

double with_bits(std::uint64_t bits) {
  double v = 0.0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TEST(TrajectoryHash, ReferenceTexts) {
  EXPECT_EQ(TrajectoryHash{}.value(), TrajectoryHash::kOffsetBasis);
  EXPECT_EQ(TrajectoryHash{}.hex(), "cbf29ce484222325");
  EXPECT_EQ(hash_text(""), "cbf29ce484222325");
  EXPECT_EQ(hash_text("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hash_text("abc"), "e71fa2190541574b");
  TrajectoryHash pointer_form;
  pointer_form.update("abc");
  EXPECT_EQ(pointer_form.hex(), "e71fa2190541574b");
  TrajectoryHash null_text;
  null_text.update(static_cast<const char*>(nullptr));
  EXPECT_EQ(null_text.hex(), "cbf29ce484222325");
}

TEST(TrajectoryHash, TextStopsAtTheFirstNul) {
  EXPECT_EQ(hash_text(std::string("abc\0def", 7)), "e71fa2190541574b");
  TrajectoryHash h;
  h.update(std::string("a\0b", 3));
  EXPECT_EQ(h.hex(), "af63dc4c8601ec8c");
}

TEST(TrajectoryHash, BothZerosFoldAsTheIntegerZero) {
  TrajectoryHash pos;
  pos.update(0.0);
  TrajectoryHash neg;
  neg.update(-0.0);
  TrajectoryHash integer;
  integer.update_u64(0);
  EXPECT_EQ(pos.hex(), "a8c7f832281a39c5");
  EXPECT_EQ(neg.hex(), "a8c7f832281a39c5");
  EXPECT_EQ(integer.hex(), "a8c7f832281a39c5");
}

TEST(TrajectoryHash, DoublesFoldTheirBitPatternLeastSignificantByteFirst) {
  TrajectoryHash as_double;
  as_double.update(1.5);
  TrajectoryHash as_bits;
  as_bits.update_u64(0x3ff8000000000000ULL);
  EXPECT_EQ(as_double.value(), as_bits.value());

  // update_u64 feeds the low byte first: a single 0x61 byte then seven zeros
  // continues from hash_text("a").
  TrajectoryHash low_first;
  low_first.update_u64(0x61);
  TrajectoryHash by_hand;
  by_hand.update("a");
  std::uint64_t expected = by_hand.value();
  for (int i = 0; i < 7; ++i) expected = expected * TrajectoryHash::kPrime;
  EXPECT_EQ(low_first.value(), expected);
}

TEST(TrajectoryHash, NaNPayloadsAreNotCanonicalised) {
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  const double payload = with_bits(0x7ff8000000000001ULL);
  const double negative = with_bits(0xfff8000000000000ULL);
  TrajectoryHash a;
  a.update(quiet);
  TrajectoryHash b;
  b.update(payload);
  TrajectoryHash c;
  c.update(negative);
  EXPECT_NE(a.value(), b.value());
  EXPECT_NE(a.value(), c.value());
}

TEST(TrajectoryHash, DefaultStateReference) {
  TrajectoryHash h;
  h.update(VehicleState{});
  EXPECT_EQ(h.hex(), "39001cd93b6ec804");
}

TEST(TrajectoryHash, StateFoldsEveryFieldInDeclarationOrder) {
  VehicleState s;
  s.pos = {1.0, 2.0, 3.0};
  s.yaw = 4.0;
  s.pitch = 5.0;
  s.roll = 6.0;
  s.vel_body = {7.0, 8.0, 9.0};
  s.rates = {10.0, 11.0, 12.0};
  s.omega_w = {13.0, 14.0, 15.0, 16.0};
  s.steer = 17.0;
  s.steer_rate = 18.0;
  s.soc = 19.0;
  s.pack_v = 20.0;
  s.Fz = {21.0, 22.0, 23.0, 24.0};
  s.alpha_lag = {25.0, 26.0, 27.0, 28.0};
  TrajectoryHash whole;
  whole.update(s);
  TrajectoryHash by_field;
  for (int i = 1; i <= 28; ++i) by_field.update(static_cast<double>(i));
  EXPECT_EQ(whole.hex(), by_field.hex());
}

// States of every kind of double: zeros of both signs, NaNs, subnormals,
// infinities, values with low zero bytes and arbitrary bit patterns.
std::vector<VehicleState> odd_states(std::size_t count, std::uint64_t draw) {
  const double specials[] = {
      0.0,    -0.0,    std::numeric_limits<double>::quiet_NaN(), with_bits(0xfff8000000000123ULL),
      5e-324, -1e-310, std::numeric_limits<double>::infinity(),  1.5,
      256.0,  -3.0e300};
  std::vector<VehicleState> states(count);
  for (VehicleState& state : states) {
    double values[kStateDoubleCount];
    for (std::size_t v = 0; v < kStateDoubleCount; ++v) {
      draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
      values[v] = (draw >> 60) < 10 ? specials[draw >> 60] : with_bits(draw);
    }
    std::memcpy(&state, values, sizeof values);
  }
  return states;
}

// States as a light tier leaves them: most fields zero in every state, the
// others round numbers whose low bytes are zero, so whole fields and low
// bytes are zero across many states at once; state `odd` breaks the pattern.
std::vector<VehicleState> sparse_states(std::size_t count, std::size_t odd) {
  std::vector<VehicleState> states(count);
  for (std::size_t i = 0; i < count; ++i) {
    states[i].pos.x = 0.25 * static_cast<double>(i);
    states[i].yaw = -0.5 * static_cast<double>(i % 7);
    states[i].vel_body.x = 4.0 + 0.125 * static_cast<double>(i % 5);
  }
  if (odd < count) states[odd].rates.z = 0.1;
  return states;
}

// The lanes fold each state as update(state) does, from each hash's own
// running value.
TEST(TrajectoryHash, LanesFoldEachStateAsUpdateDoes) {
  std::vector<VehicleState> states = odd_states(4, 12345);
  TrajectoryHash one_by_one[4];
  TrajectoryHash lanes[4];
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < 4; ++k) one_by_one[k].update(states[k]);
    TrajectoryHash::update_lanes<4>({&lanes[0], &lanes[1], &lanes[2], &lanes[3]},
                                    {&states[0], &states[1], &states[2], &states[3]});
    // A lane may start from any running value: rotate the states.
    VehicleState first = states[0];
    for (std::size_t k = 0; k + 1 < 4; ++k) states[k] = states[k + 1];
    states[3] = first;
  }
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(lanes[k].hex(), one_by_one[k].hex()) << k;
}

// Many states at once, whatever path the processor takes (the wide vectors
// from 24 states on where it has them, partly filled blocks included), fold
// each state as update(state) does.
TEST(TrajectoryHash, ManyFoldEachStateAsUpdateDoes) {
  for (const std::size_t count : {0, 1, 5, 23, 24, 31, 64, 65, 100, 150}) {
    for (const bool sparse : {false, true}) {
      std::vector<VehicleState> states =
          sparse ? sparse_states(count, 37) : odd_states(count, 777 + count);
      std::vector<TrajectoryHash> one_by_one(count);
      std::vector<TrajectoryHash> many(count);
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < count; ++i) one_by_one[i].update(states[i]);
        TrajectoryHash::update_many(many.data(), states.data(), count);
        // From running values that differ between the states.
        if (count > 1) std::swap(states.front(), states.back());
      }
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(many[i].hex(), one_by_one[i].hex())
            << "state " << i << " of " << count << (sparse ? ", sparse" : ", odd");
      }
    }
  }
}

TEST(TrajectoryHash, HexKeepsLeadingZeros) {
  // Look for fold results whose top one and two bytes are zero.
  for (const std::uint64_t limit : {std::uint64_t{1} << 60, std::uint64_t{1} << 48}) {
    bool found = false;
    for (std::uint64_t i = 0; i < 1000000 && !found; ++i) {
      TrajectoryHash h;
      h.update_u64(i);
      if (h.value() >= limit) continue;
      found = true;
      char expected[17];
      std::snprintf(expected, sizeof expected, "%016llx",
                    static_cast<unsigned long long>(h.value()));
      EXPECT_EQ(h.hex(), expected);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace velqo::sim
