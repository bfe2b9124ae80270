#include "velqo/initial_state.hpp"

#include "velqo/conventions.hpp"
#include "velqo/load_transfer.hpp"
#include "velqo/state_fields.hpp"

namespace velqo {

VehicleState initial_state(const VehicleModel& model, double x, double y, double yaw,
                           double speed) {
  const VehicleParams& p = model.params();
  VehicleState s;
  s.pos = Vec3{x, y, 0.0};
  s.yaw = yaw;
  s.vel_body = Vec3{speed, 0.0, 0.0};
  // L2's write-back, omega = ((1 + kappa) vx) / r, with no slip (kappa 0).
  const double omega = speed / p.wheel_radius;
  for (double& w : s.omega_w) w = omega;
  s.soc = 1.0;
  // The open-circuit voltage at soc 1, which L2 writes while no current flows.
  s.pack_v = p.pack_v_full;
  // The same expressions as L2's loads with zero acceleration, bit for bit.
  s.Fz = static_loads(p).fz;
  return s;
}

void write_initial_rows(const VehicleModel& model, StartColumn x, StartColumn y, StartColumn yaw,
                        StartColumn speed, std::size_t count, double* rows) {
  for (std::size_t i = 0; i < count; ++i) {
    const VehicleState s =
        initial_state(model, x.values[i * x.stride], y.values[i * y.stride],
                      yaw.values[i * yaw.stride], speed.values[i * speed.stride]);
    write_state_row(s, rows + i * kStateFieldCount);
  }
}

}  // namespace velqo
