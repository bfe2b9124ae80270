// The parameter set through which every physical parameter enters the core,
// and its physical sanity check. SI units, ISO 8855 signs. The defaults are a
// complete, valid, provisional 1/10-scale electric car; the conformance hashes
// depend on every default being exactly the double written here. Each field's
// name, unit, documentation, rules and plausible range are its row in
// velqo/params_table.hpp.
#pragma once

#include <cstdint>

#include "velqo/tyre_coefficients.hpp"

namespace velqo {

// How a parameter set was obtained.
enum class Provenance : std::int32_t {
  kProvisional = 0,  // literature or plausibility; not measured
  kIdentified = 1,   // fitted from vehicle data, with residuals
  kMeasured = 2,     // directly measured
};

// Which axles the motor drives; read by L2 and above. All-wheel drive is a
// locked 50/50 centre.
enum class DriveLayout : std::int32_t {
  kRearWheelDrive = 0,
  kFrontWheelDrive = 1,
  kAllWheelDrive = 2,
};

// How a driven axle splits torque between its wheels; read by L2 and above.
enum class Differential : std::int32_t {
  kOpen = 0,   // equal torque; the weaker wheel caps both
  kSpool = 1,  // locked axle, one shared wheel speed
  kLsd = 2,    // preloaded limited-slip, uses lsd_preload
};

// Fields a tier cannot represent have no effect on it; that is by design.
// T is the type of every number: double, or a dual number when the step is
// differentiated with respect to the parameters (velqo/param_numbers.hpp),
// or lanes of cars when each car of a block has its own. The defaults are in
// braces so that lanes can be declared at all: they fill only the first lane,
// and a set of lanes has each of its numbers gathered before it is read.
template <class T>
struct BasicVehicleParams {
  T mass{3.5};                          // [kg] total mass
  T izz{0.05};                          // [kg m^2] yaw inertia
  T ixx{0.02};                          // [kg m^2] roll inertia; unused by current tiers
  T iyy{0.06};                          // [kg m^2] pitch inertia; unused by current tiers
  T lf{0.16};                           // [m] CoG to front axle
  T lr{0.16};                           // [m] CoG to rear axle
  T track_front{0.24};                  // [m]
  T track_rear{0.24};                   // [m]
  T h_cog{0.06};                        // [m] CoG height; read by L2 and above
  T wheel_radius{0.05};                 // [m] rolling radius of every wheel
  T c_alpha_f{420.0};                   // [N/rad] front AXLE cornering stiffness
  T c_alpha_r{455.0};                   // [N/rad] rear AXLE cornering stiffness
  T mu_clip{1.1};                       // [-] peak friction clipping L1's linear tyres
  BasicTyreCoefficients<T> tyre_front;  // front MF-lite coefficients; read by L2 and above
  BasicTyreCoefficients<T> tyre_rear;   // rear MF-lite coefficients; read by L2 and above
  T c_kappa{120.0};   // [N per unit slip] one tyre's slip stiffness; read by L2 and above
  T accel_max{8.0};   // [m/s^2] upper bound of the acceleration command
  T decel_max{12.0};  // [m/s^2] magnitude of the lower bound
  T v_max{20.0};      // [m/s] speed limit: forwards, both ways in L0 and R2
  DriveLayout layout = DriveLayout::kRearWheelDrive;  // read by L2 and above
  Differential differential = Differential::kOpen;    // read by L2 and above
  T lsd_preload{0.0};  // [N m] locking preload across the axle; kLsd only
  // [N m] total wheel torque at zero speed, full throttle, at pack_nominal_v
  T torque_stall{2.0};
  // [rad/s] wheel speed where drive torque reaches zero, at pack_nominal_v
  T omega_free{480.0};
  T torque_per_amp{0.01};            // [N m/A] wheel torque per motor ampere
  T drive_efficiency{0.85};          // [-] wheel power over pack-terminal power, in (0, 1]
  T current_max{120.0};              // [A] ESC drive current limit
  T regen_current_max{40.0};         // [A] regen current limit; the only brake
  T pack_nominal_v{11.1};            // [V] voltage the torque curve is stated at
  T pack_v_full{12.6};               // [V] open-circuit voltage at soc 1
  T pack_v_empty{9.9};               // [V] open-circuit voltage at soc 0
  T pack_capacity_ah{5.2};           // [A h]
  T pack_internal_resistance{0.02};  // [ohm] voltage sag under load
  T steer_max{0.4};                  // [rad] symmetric road-wheel travel
  T steer_rate_max{10.0};            // [rad/s] servo slew limit; read by L2 and above
  T steer_bandwidth{45.0};           // [rad/s] servo natural frequency; read by L2 and above
  T steer_damping{0.7};              // [-] servo damping ratio; read by L2 and above
  T drag_coeff{0.015};               // [kg/m] 0.5 rho Cd A
  T roll_resist{0.015};              // [-] rolling-resistance coefficient
  Provenance provenance = Provenance::kProvisional;
  T v_eps{0.5};  // [m/s] slip-angle speed floor; numerical, not physical

  T wheelbase() const { return lf + lr; }  // [m]
};

using VehicleParams = BasicVehicleParams<double>;

// Null when the set could describe a real object in SI units, otherwise the
// reason of the first failing rule: a static text that lives for the whole
// run. Never throws, allocates nothing. NaN fails every rule that reads it.
const char* validate(const VehicleParams& params);

}  // namespace velqo
