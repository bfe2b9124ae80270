// VehicleModel::at_kink: where the step the Jacobians differentiate is not
// differentiable, judged on the start of the step by the comparisons the
// step makes there (docs/derivatives.md).
#include <cmath>

#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

// A command exactly at one of its bounds: the step passes it unclamped, and
// the derivative of one side is 0.
bool command_at_bound(const VehicleParams& p, const DriveInput& u) {
  return std::fabs(u.steer_cmd) == p.steer_max || u.accel_cmd == p.accel_max ||
         u.accel_cmd == -p.decel_max;
}

// The speed limit met exactly, or a command of exactly 0 while it applies
// (the cut starts above 0). speed: forward for L1 and L2, both ways in R2;
// L0 reads its signed planar speed both ways.
bool speed_limit_met(const VehicleParams& p, double speed, double accel_cmd, bool both_ways) {
  if (speed == p.v_max || (both_ways && speed == -p.v_max)) return true;
  return accel_cmd == 0.0 && (speed >= p.v_max || (both_ways && speed <= -p.v_max));
}

}  // namespace

bool VehicleModel::at_kink(const VehicleState& s, const DriveInput& u) const {
  const VehicleParams& p = params();
  if (command_at_bound(p, u)) return true;
  const double vx = s.vel_body.x;
  switch (tier()) {
    case Tier::L0_Kinematic: {
      // The signed speed takes the sign bit of vel_body.x: it jumps at 0.
      const double speed = std::copysign(std::hypot(vx, s.vel_body.y), vx);
      return vx == 0.0 || speed_limit_met(p, speed, u.accel_cmd, true);
    }
    case Tier::L1_Bicycle:
    case Tier::L2_DoubleTrack: {
      if (speed_limit_met(p, vx, u.accel_cmd, revision() == Revision::kR2)) return true;
      // R1's speed floor jumps from -v_eps to +v_eps where vx changes sign,
      // which the stages of a step within the floor can cross.
      if (revision() == Revision::kR1 && std::fabs(vx) <= p.v_eps) return true;
      if (tier() == Tier::L1_Bicycle) return false;
      return s.soc == 0.0 || s.soc == 1.0 || std::fabs(s.steer) == p.steer_max;
    }
    case Tier::L3_Extended: return false;
  }
  return false;
}

}  // namespace velqo
