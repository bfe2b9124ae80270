// The row layouts of state, input and diagnostics, and their column names.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

// A repeated name collapses in the set, which then holds fewer entries than the array. Comparing
// the set's size with the declared count therefore checks both uniqueness and number.
TEST(StateFields, NamesAreUniqueAndCountTheColumns) {
  const auto unique = [](const auto& names) {
    return std::set<std::string>(names.begin(), names.end()).size();
  };
  EXPECT_EQ(unique(kStateFieldNames), kStateFieldCount);
  EXPECT_EQ(unique(kInputFieldNames), kInputFieldCount);
  EXPECT_EQ(unique(kDiagnosticFieldNames), kDiagnosticFieldCount);
}

// A state whose every double differs, in declaration order, and the row of it.
TEST(StateFields, StateRowIsTheDeclarationOrderBitForBit) {
  double fields[kStateFieldCount];
  for (std::size_t i = 0; i < kStateFieldCount; ++i) fields[i] = 0.25 + static_cast<double>(i);
  // Negative zero equals 0.0 under ==, so only the memcmp below would notice a copy that lost the
  // sign bit.
  fields[5] = -0.0;
  VehicleState s;
  std::memcpy(&s, fields, sizeof s);  // 28 doubles without padding, as asserted
  double row[kStateFieldCount];
  write_state_row(s, row);
  EXPECT_EQ(std::memcmp(row, fields, sizeof row), 0);
  // With the fill above these columns hold 11.25, 16.25 and 27.25. A field moved within
  // VehicleState would put another value under its index.
  EXPECT_EQ(row[11], s.yaw_rate());
  EXPECT_EQ(row[16], s.steer);
  EXPECT_EQ(row[27], s.alpha_lag[3]);

  VehicleState back;
  read_state_row(row, back);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
}

TEST(StateFields, InputRowRoundTrips) {
  double row[kInputFieldCount];
  write_input_row(DriveInput{0.1, -2.5}, row);
  EXPECT_EQ(row[0], 0.1);
  EXPECT_EQ(row[1], -2.5);
  const DriveInput back = read_input_row(row);
  EXPECT_EQ(back.steer_cmd, 0.1);
  EXPECT_EQ(back.accel_cmd, -2.5);
}

TEST(StateFields, DiagnosticsRowHoldsEveryFieldFlagsAsNumbers) {
  // An unknown name records a failure and falls back to column 0, so the test runs on with an
  // index that is still inside the row.
  const auto column = [](const std::string& name) {
    for (std::size_t i = 0; i < kDiagnosticFieldCount; ++i) {
      if (name == kDiagnosticFieldNames[i]) return i;
    }
    ADD_FAILURE() << "no column " << name;
    return std::size_t{0};
  };
  auto model = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{});
  VehicleState s;
  s.vel_body.x = 3.0;
  StepDiagnostics d;
  model->step(s, DriveInput{1.0, 50.0}, 0.001, &d);  // both commands clipped
  // Set by hand after the step, so the expected 1.0 does not depend on whether that tyre happened
  // to saturate.
  d.tyre_saturated[2] = true;
  double row[kDiagnosticFieldCount];
  write_diagnostics_row(d, row);
  EXPECT_EQ(row[column("fz[2]")], d.fz[2]);
  EXPECT_EQ(row[column("alpha[1]")], d.alpha[1]);
  EXPECT_EQ(row[column("ay")], d.ay);
  EXPECT_EQ(row[column("pack_current")], d.pack_current);
  EXPECT_EQ(row[column("load_transfer_lat")], d.load_transfer_lat);
  EXPECT_EQ(row[column("tyre_saturated[2]")], 1.0);
  EXPECT_EQ(row[column("steer_saturated")], 1.0);
  EXPECT_EQ(row[column("accel_saturated")], 1.0);
  EXPECT_EQ(row[column("tier")], 2.0);
  // The tier must stay the last column, so a diagnostic field added after it fails here.
  EXPECT_EQ(column("tier"), kDiagnosticFieldCount - 1);
}

}  // namespace
}  // namespace velqo
