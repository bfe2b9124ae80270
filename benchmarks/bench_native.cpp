// Native timings of the costs that bound every run: one model step, one
// lockstep advance of N agents, the conformance scenario end to end, and the
// throughput of many cars at once. Measurement only, nothing here changes a
// result.
//
// Names: step/<tier>/<integrator>/<maths>/{diag,no_diag}
//        many/{L1_Bicycle,L2_DoubleTrack}/rk4/portable/{rows,rows_two_lanes,step_loop}/cars:<n>
//        advance/<tier>/<integrator>/agents:<n>/stride:<k>
//        conformance/<tier>/<integrator>
//        throughput/{step_many,simulation,simulation_lean}/<tier>/rk4/<maths>/cars:<n>/threads:<t>
//        maths/<function>/{portable,c_library}
//        hash/update_many/cars:<n>
//        follow/cars:<n>
// The counter per_step (per_agent_step for advance and throughput) is the time
// of one model step of one agent, so rows of different sizes compare
// directly; agent_steps_per_s is its inverse; per_call is the time of one
// maths call over an array of typical arguments.
// For many/, per_agent_step is the time of one step of one car when N cars
// are stepped together by one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/portable_maths.hpp"

#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/manoeuvres.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/track_following.hpp"
#include "velqo/state.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"
// The core's block stepping of many cars, before it has a public entry point.
#include "l1_bicycle_rows.hpp"
#include "l2_double_track_rows.hpp"
#include "l2_wheel_lanes.hpp"

namespace {

using velqo::DriveInput;
using velqo::Integrator;
using velqo::Maths;
using velqo::StepDiagnostics;
using velqo::Tier;
using velqo::VehicleModel;
using velqo::VehicleParams;
using velqo::VehicleState;

constexpr Tier kTiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack};
constexpr Integrator kIntegrators[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};
constexpr Maths kMathsModes[] = {Maths::kCLibrary, Maths::kPortable};

constexpr double kPi = 3.141592653589793;
constexpr double kDt = 0.001;  // [s] the default simulation rate, 1 kHz
// A steady, non-trivial command: steered, driven, inside every limit, so no
// tier takes a saturation or at-rest branch.
constexpr DriveInput kCommand{0.1, 0.5};
// Steps a timed state runs before it is put back to the warm state: long
// enough to keep the state moving realistically, short enough that speed and
// charge never drift towards a limit however many iterations the timer wants.
constexpr int kWindow = 1000;

// Moving at 5 m/s, then 1 s under kCommand, so every tier's transient states
// (servo, slip lags, wheel speeds, loads) are populated.
VehicleState warm_state(const VehicleModel& model) {
  VehicleState s;
  s.vel_body.x = 5.0;
  for (int i = 0; i < 1000; ++i) model.step(s, kCommand, kDt, nullptr);
  return s;
}

void bm_step(benchmark::State& st, Tier tier, Integrator integrator, Maths maths,
             bool with_diagnostics) {
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::create(tier, VehicleParams{}, integrator, maths);
  const VehicleState warm = warm_state(*model);
  VehicleState s = warm;
  StepDiagnostics diagnostics;
  StepDiagnostics* out = with_diagnostics ? &diagnostics : nullptr;
  int in_window = 0;
  for (auto _ : st) {
    model->step(s, kCommand, kDt, out);
    // The written state (and record) must exist after every step.
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(diagnostics);
    benchmark::ClobberMemory();
    if (++in_window == kWindow) {
      s = warm;
      in_window = 0;
    }
  }
  st.counters["per_step"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Agents side by side, each under the native step-steer manoeuvre (the policy
// the conformance run uses), so no call leaves native code.
velqo::sim::Simulation make_fleet(Tier tier, Integrator integrator, std::size_t agents,
                                  std::uint64_t hash_stride, std::size_t threads = 1,
                                  Maths maths = Maths::kCLibrary, bool keep_diagnostics = true) {
  velqo::sim::SimulationConfig config;
  config.dt = kDt;
  config.integrator = integrator;
  config.maths = maths;
  config.master_seed = 20260801;
  config.hash_stride = hash_stride;
  config.threads = threads;
  config.keep_diagnostics = keep_diagnostics;
  velqo::sim::Simulation sim(std::move(config));
  for (std::size_t i = 0; i < agents; ++i) {
    velqo::sim::AgentSpec spec;
    spec.name = "agent" + std::to_string(i);
    spec.tier = tier;
    spec.initial_state.vel_body.x = 5.0;
    spec.initial_state.pos.y = 2.0 * static_cast<double>(i);
    spec.policy = velqo::sim::step_steer();
    sim.add_agent(std::move(spec));
  }
  return sim;
}

void bm_advance(benchmark::State& st, Tier tier, Integrator integrator, std::size_t agents,
                std::uint64_t hash_stride) {
  velqo::sim::Simulation sim = make_fleet(tier, integrator, agents, hash_stride);
  // 5 s runs, as the conformance scenario; the reset is amortised over 5000
  // advances and keeps the cars in their run-up and steady turn.
  constexpr std::uint64_t kRunSteps = 5000;
  for (auto _ : st) {
    sim.advance();
    benchmark::ClobberMemory();
    if (sim.step_count() == kRunSteps) sim.reset();
  }
  std::string hash = sim.trajectory_hash();
  benchmark::DoNotOptimize(hash);
  st.counters["per_agent_step"] = benchmark::Counter(
      static_cast<double>(agents),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bm_conformance(benchmark::State& st, Tier tier, Integrator integrator) {
  velqo::sim::ConformanceSpec spec;
  spec.tier = tier;
  spec.integrator = integrator;
  std::uint64_t steps = 0;
  for (auto _ : st) {
    velqo::sim::Simulation sim = velqo::sim::make_conformance_run(spec);
    sim.run_for(spec.duration);
    std::string hash = sim.trajectory_hash();
    benchmark::DoNotOptimize(hash);
    steps = sim.step_count();
  }
  st.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// How N cars are stepped together: the block kernel the processor gets, the
// two-lane kernel every processor has, or a loop of the model's step.
enum class ManyWay { kRows, kRowsTwoLanes, kStepLoop };

// A tier's block kernel in portable maths over rows in place: the widest the
// processor gets, or the two-lane one every processor has.
using BlockKernel = std::function<void(VehicleState*, const DriveInput*, std::size_t)>;

BlockKernel block_kernel(Tier tier, const VehicleParams& params, ManyWay way) {
  const bool two_lanes = way == ManyWay::kRowsTwoLanes;
  if (tier == Tier::L1_Bicycle) {
    const auto step = two_lanes ? &velqo::internal::step_l1_portable_rows_two_lanes
                                : &velqo::internal::step_l1_portable_rows;
    return [params, step](VehicleState* states, const DriveInput* inputs, std::size_t n) {
      step(params, Integrator::kRK4, velqo::Revision::kR1, states, inputs, n, kDt, nullptr);
    };
  }
  const auto step = two_lanes ? &velqo::internal::step_l2_portable_rows_two_lanes
                              : &velqo::internal::step_l2_portable_rows;
  const velqo::internal::l2::Constants constants =
      velqo::internal::l2::constants<velqo::PortableMaths>(params, velqo::Revision::kR1,
                                                           velqo::internal::wheel_lane_kernels());
  return [params, step, constants](VehicleState* states, const DriveInput* inputs, std::size_t n) {
    step(params, constants, Integrator::kRK4, states, inputs, n, kDt, nullptr);
  };
}

// N cars, each with its own speed, heading and steady command (all inside the
// limits), after 1 s of warm-up, stepped together one of those ways. Car i runs command i mod 17;
// the warm-up runs one period of 1088 = 64 * 17 cars, which the rest repeat.
void bm_many(benchmark::State& st, Tier tier, std::size_t cars, ManyWay way) {
  const VehicleParams params;
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::create(tier, params, Integrator::kRK4, Maths::kPortable);
  const BlockKernel warm_up = block_kernel(tier, params, ManyWay::kRows);
  const BlockKernel rows = block_kernel(tier, params, way);
  constexpr std::size_t kPeriod = 17;
  const std::size_t warmed = std::min<std::size_t>(cars, 64 * kPeriod);
  std::vector<VehicleState> warm(cars);
  std::vector<DriveInput> inputs(cars);
  for (std::size_t i = 0; i < cars; ++i) {
    const double k = static_cast<double>(i % kPeriod);
    warm[i].vel_body.x = 2.0 + 0.5 * k;
    warm[i].yaw = 0.37 * k - 3.0;
    inputs[i] = {0.02 * k - 0.15, 0.1 * k - 0.6};
  }
  for (int i = 0; i < 1000; ++i) warm_up(warm.data(), inputs.data(), warmed);
  for (std::size_t i = warmed; i < cars; ++i) warm[i] = warm[i % warmed];
  std::vector<VehicleState> states = warm;
  int in_window = 0;
  for (auto _ : st) {
    if (way == ManyWay::kStepLoop) {
      for (std::size_t i = 0; i < cars; ++i) model->step(states[i], inputs[i], kDt, nullptr);
    } else {
      rows(states.data(), inputs.data(), cars);
    }
    benchmark::ClobberMemory();
    if (++in_window == kWindow) {
      states = warm;
      in_window = 0;
    }
  }
  benchmark::DoNotOptimize(states.data());
  st.counters["per_agent_step"] =
      benchmark::Counter(static_cast<double>(cars), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Typical arguments of the maths routines in a step: angles, slip ratios,
// velocity components. A fixed linear congruential sequence, the same on
// every platform; kMathsArguments calls per iteration.
constexpr std::size_t kMathsArguments = 1024;

std::vector<double> maths_arguments(double lo, double hi, std::uint64_t seed) {
  std::vector<double> values(kMathsArguments);
  std::uint64_t state = seed;
  for (double& v : values) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double unit = static_cast<double>(state >> 11) * 0x1p-53;  // [0, 1)
    v = lo + (hi - lo) * unit;
  }
  return values;
}

template <typename F>
void bm_maths_unary(benchmark::State& st, F f, double lo, double hi) {
  const std::vector<double> x = maths_arguments(lo, hi, 1);
  std::vector<double> out(kMathsArguments);
  for (auto _ : st) {
    for (std::size_t i = 0; i < kMathsArguments; ++i) out[i] = f(x[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.counters["per_call"] = benchmark::Counter(
      static_cast<double>(kMathsArguments),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename F>
void bm_maths_binary(benchmark::State& st, F f, double lo1, double hi1, double lo2, double hi2) {
  const std::vector<double> a = maths_arguments(lo1, hi1, 1);
  const std::vector<double> b = maths_arguments(lo2, hi2, 2);
  std::vector<double> out(kMathsArguments);
  for (auto _ : st) {
    for (std::size_t i = 0; i < kMathsArguments; ++i) out[i] = f(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.counters["per_call"] = benchmark::Counter(
      static_cast<double>(kMathsArguments),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One maths benchmark pair: the portable routine beside the C library's.
template <typename Portable, typename CLibrary, typename Run>
void register_maths_pair(const char* function, Portable portable, CLibrary c_library, Run run) {
  const std::string base = std::string("maths/") + function;
  benchmark::RegisterBenchmark((base + "/portable").c_str(), [=](benchmark::State& st) {
    run(st, portable);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((base + "/c_library").c_str(), [=](benchmark::State& st) {
    run(st, c_library);
  })->Unit(benchmark::kMicrosecond);
}

void register_maths() {
  auto unary = [](double lo, double hi) {
    return [=](benchmark::State& st, auto f) { bm_maths_unary(st, f, lo, hi); };
  };
  auto binary = [](double lo1, double hi1, double lo2, double hi2) {
    return [=](benchmark::State& st, auto f) { bm_maths_binary(st, f, lo1, hi1, lo2, hi2); };
  };
  namespace vp = velqo::portable;
  register_maths_pair(
      "sin", [](double x) { return vp::sin(x); }, [](double x) { return std::sin(x); },
      unary(-kPi, kPi));
  register_maths_pair(
      "cos", [](double x) { return vp::cos(x); }, [](double x) { return std::cos(x); },
      unary(-kPi, kPi));
  // sin + cos of one angle; the C library's pair is two calls.
  register_maths_pair(
      "sincos",
      [](double x) {
        double s;
        double c;
        vp::sincos(x, &s, &c);
        return s + c;
      },
      [](double x) { return std::sin(x) + std::cos(x); }, unary(-kPi, kPi));
  register_maths_pair(
      "tan", [](double x) { return vp::tan(x); }, [](double x) { return std::tan(x); },
      unary(-1.5, 1.5));
  register_maths_pair(
      "atan", [](double x) { return vp::atan(x); }, [](double x) { return std::atan(x); },
      unary(-5.0, 5.0));
  // Slip and heading angles: lateral over longitudinal velocity, any quadrant.
  register_maths_pair(
      "atan2", [](double y, double x) { return vp::atan2(y, x); },
      [](double y, double x) { return std::atan2(y, x); }, binary(-3.0, 3.0, -2.0, 10.0));
  register_maths_pair(
      "hypot", [](double x, double y) { return vp::hypot(x, y); },
      [](double x, double y) { return std::hypot(x, y); }, binary(-10.0, 10.0, -3.0, 3.0));
  register_maths_pair(
      "exp", [](double x) { return vp::exp(x); }, [](double x) { return std::exp(x); },
      unary(-5.0, 5.0));
  register_maths_pair(
      "expm1", [](double x) { return vp::expm1(x); }, [](double x) { return std::expm1(x); },
      unary(-1.0, 1.0));
  register_maths_pair(
      "log", [](double x) { return vp::log(x); }, [](double x) { return std::log(x); },
      unary(0.01, 100.0));
  register_maths_pair(
      "pow", [](double x, double y) { return vp::pow(x, y); },
      [](double x, double y) { return std::pow(x, y); }, binary(0.1, 10.0, 0.5, 3.0));
  register_maths_pair(
      "tanh", [](double x) { return vp::tanh(x); }, [](double x) { return std::tanh(x); },
      unary(-3.0, 3.0));
}

void throughput_counters(benchmark::State& st, std::size_t cars) {
  const auto n = static_cast<double>(cars);
  st.counters["agent_steps_per_s"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["per_agent_step"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// cars copies of the warm state, each a little faster than the one before, so
// that rows do not all take one path by chance; all under kCommand.
void bm_step_many(benchmark::State& st, Tier tier, Maths maths, std::size_t cars,
                  std::size_t threads) {
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::create(tier, VehicleParams{}, Integrator::kRK4, maths);
  std::vector<VehicleState> warm(cars, warm_state(*model));
  for (std::size_t i = 0; i < cars; ++i) {
    warm[i].vel_body.x *= 1.0 + 1e-3 * static_cast<double>(i % 100);
  }
  std::vector<VehicleState> states = warm;
  const std::vector<DriveInput> inputs(cars, kCommand);
  velqo::sim::WorkerPool pool(threads);
  int in_window = 0;
  for (auto _ : st) {
    velqo::sim::step_many(*model, states.data(), inputs.data(), cars, kDt, nullptr, &pool);
    benchmark::ClobberMemory();
    if (++in_window == kWindow) {
      states = warm;
      in_window = 0;
    }
  }
  throughput_counters(st, cars);
}

// As bm_advance: every agent under the native step-steer manoeuvre, hashed
// every step, with diagnostics kept (simulation) or not (simulation_lean).
void bm_simulation(benchmark::State& st, Tier tier, Maths maths, std::size_t cars,
                   std::size_t threads, bool keep_diagnostics) {
  velqo::sim::Simulation sim =
      make_fleet(tier, Integrator::kRK4, cars, 1, threads, maths, keep_diagnostics);
  constexpr std::uint64_t kRunSteps = 5000;
  for (auto _ : st) {
    sim.advance();
    benchmark::ClobberMemory();
    if (sim.step_count() == kRunSteps) sim.reset();
  }
  std::string hash = sim.trajectory_hash();
  benchmark::DoNotOptimize(hash);
  throughput_counters(st, cars);
}

// The trajectory hash's fold of N warm L1 states (the fields L1 leaves at zero
// among them), as Simulation folds them every step.
void bm_hash_many(benchmark::State& st, std::size_t cars) {
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4, Maths::kPortable);
  std::vector<VehicleState> states(cars, warm_state(*model));
  for (std::size_t i = 0; i < cars; ++i) states[i].pos.y = 2.0 * static_cast<double>(i);
  std::vector<velqo::sim::TrajectoryHash> hashes(cars);
  for (auto _ : st) {
    velqo::sim::TrajectoryHash::update_many(hashes.data(), states.data(), cars);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(hashes.data());
  st.counters["per_state"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(cars),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A circle as long as the shipped oval (34.8 m), in samples 5 cm apart, 2 m wide.
constexpr double kCircleRadius = 34.84 / (2.0 * kPi);  // [m]
velqo::sim::TrackTable circle_track() {
  constexpr int kSamples = 697;
  velqo::sim::TrackTable t;
  for (int k = 0; k < kSamples; ++k) {
    const double a = 2.0 * kPi * k / kSamples;
    t.x.push_back(kCircleRadius * std::cos(a));
    t.y.push_back(kCircleRadius * std::sin(a));
    t.heading.push_back(a + 0.5 * kPi);
    t.curvature.push_back(1.0 / kCircleRadius);
    t.width.push_back(2.0);
  }
  t.derive_segments();
  return t;
}

// One action's track bookkeeping of the learning environments for N cars
// spread around a circle, a little off the centre line, some laps into their
// runs (yaw beyond one turn), as follow() does it after each batch step.
void bm_follow(benchmark::State& st, std::size_t cars) {
  const velqo::sim::TrackTable track = circle_track();
  velqo::sim::FollowRules rules;
  rules.window = 2;
  rules.lookahead = {0.5, 1.0, 2.0, 4.0};
  rules.obs_low = {-40, -40, -20, -0.4, -2, -kPi, -1, -1, -1, -1};
  rules.obs_high = {40, 40, 20, 0.4, 2, kPi, 1, 1, 1, 1};
  rules.max_episode_steps = 1 << 30;
  const std::size_t columns = velqo::sim::observation_size(rules);
  std::vector<double> states(cars * velqo::kStateFieldCount, 0.0);
  std::vector<std::int64_t> segment(cars), steps(cars, 0);
  std::vector<double> arc_length(cars), progress(cars, 0.0), observations(cars * columns),
      rewards(cars);
  const std::unique_ptr<bool[]> terminated(new bool[cars]()), truncated(new bool[cars]());
  for (std::size_t i = 0; i < cars; ++i) {
    const double fraction = std::fmod(0.6180339887498949 * static_cast<double>(i), 1.0);
    const double angle = 2.0 * kPi * fraction;
    const double offset = 0.3 * std::sin(static_cast<double>(i));  // [m]
    double* row = states.data() + i * velqo::kStateFieldCount;
    row[velqo::state_column::kPosX] = (kCircleRadius + offset) * std::cos(angle);
    row[velqo::state_column::kPosY] = (kCircleRadius + offset) * std::sin(angle);
    row[velqo::state_column::kYaw] = angle + 0.5 * kPi + 2.0 * kPi * static_cast<double>(i % 3);
    row[velqo::state_column::kVelBodyX] = 3.0;
    segment[i] = static_cast<std::int64_t>(fraction * static_cast<double>(track.x.size()));
    arc_length[i] = track.s_start[static_cast<std::size_t>(segment[i])];
  }
  const velqo::sim::FollowRows rows{segment.data(),   arc_length.data(),   progress.data(),
                                    steps.data(),     observations.data(), rewards.data(),
                                    terminated.get(), truncated.get()};
  for (auto _ : st) {
    velqo::sim::follow(track, rules, states.data(), cars, rows);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(observations.data());
  st.counters["per_car"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(cars),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Besides the median: the fastest repetition, the figure least disturbed by
// other work on a shared machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string label(Tier tier, Integrator integrator) {
  return std::string(velqo::to_string(tier)) + "/" + velqo::to_string(integrator);
}

void register_all() {
  for (std::size_t cars : {std::size_t{64}, std::size_t{4096}}) {
    benchmark::RegisterBenchmark(("follow/cars:" + std::to_string(cars)).c_str(),
                                 [=](benchmark::State& st) { bm_follow(st, cars); })
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", fastest);
  }
  for (Tier tier : kTiers) {
    for (Integrator integrator : kIntegrators) {
      for (Maths maths : kMathsModes) {
        const std::string base = label(tier, integrator) + "/" + velqo::to_string(maths);
        for (bool diag : {false, true}) {
          benchmark::RegisterBenchmark(
              ("step/" + base + (diag ? "/diag" : "/no_diag")).c_str(),
              [=](benchmark::State& st) { bm_step(st, tier, integrator, maths, diag); })
              ->Unit(benchmark::kNanosecond)
              ->ComputeStatistics("min", fastest);
        }
      }
    }
  }
  for (Tier tier : kTiers) {
    for (Integrator integrator : kIntegrators) {
      const std::string base = label(tier, integrator);
      for (std::size_t agents : {std::size_t{1}, std::size_t{16}, std::size_t{256}}) {
        for (std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{100}}) {
          const std::string name = "advance/" + base + "/agents:" + std::to_string(agents) +
                                   "/stride:" + std::to_string(stride);
          benchmark::RegisterBenchmark(
              name.c_str(),
              [=](benchmark::State& st) { bm_advance(st, tier, integrator, agents, stride); })
              ->Unit(benchmark::kMicrosecond)
              ->ComputeStatistics("min", fastest);
        }
      }
    }
  }
  for (const char* family : {"step_many", "simulation", "simulation_lean"}) {
    for (Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
      for (Maths maths : kMathsModes) {
        for (std::size_t cars : {1, 64, 4096, 65536}) {
          for (std::size_t threads : {1, 2}) {
            const std::string name = std::string("throughput/") + family + "/" +
                                     label(tier, Integrator::kRK4) + "/" + velqo::to_string(maths) +
                                     "/cars:" + std::to_string(cars) +
                                     "/threads:" + std::to_string(threads);
            const bool batch = std::string(family) == "step_many";
            const bool keep_diagnostics = std::string(family) == "simulation";
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State& st) {
                                           if (batch) {
                                             bm_step_many(st, tier, maths, cars, threads);
                                           } else {
                                             bm_simulation(st, tier, maths, cars, threads,
                                                           keep_diagnostics);
                                           }
                                         })
                // Wall time: the workers' time is not the calling thread's.
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
          }
        }
      }
    }
  }
  const std::pair<ManyWay, const char*> ways[] = {{ManyWay::kRows, "rows"},
                                                  {ManyWay::kRowsTwoLanes, "rows_two_lanes"},
                                                  {ManyWay::kStepLoop, "step_loop"}};
  for (Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const auto& entry : ways) {
      const ManyWay way = entry.first;
      for (std::size_t cars : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
        const std::string name = "many/" + label(tier, Integrator::kRK4) + "/portable/" +
                                 entry.second + "/cars:" + std::to_string(cars);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& st) { bm_many(st, tier, cars, way); })
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", fastest);
      }
    }
  }
  for (std::size_t cars : {std::size_t{64}, std::size_t{4096}}) {
    benchmark::RegisterBenchmark(("hash/update_many/cars:" + std::to_string(cars)).c_str(),
                                 [=](benchmark::State& st) { bm_hash_many(st, cars); })
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", fastest);
  }
  for (Tier tier : kTiers) {
    for (Integrator integrator : kIntegrators) {
      benchmark::RegisterBenchmark(
          ("conformance/" + label(tier, integrator)).c_str(),
          [=](benchmark::State& st) { bm_conformance(st, tier, integrator); })
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", fastest);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  register_maths();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
