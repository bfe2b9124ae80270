// How the threaded batch calls scale with threads, beside how far the machine
// itself scales: step_many and linearize_many of L1 and L2 (RK4, portable maths:
// the block kernels in vector lanes) at 4,096 and 65,536 cars on 1, 2, 4, 8 and every available
// thread, each as the speed-up over one thread and as the share of the reference loop's speed-up on
// as many threads, measured in the same run. The reference loop is arithmetic on registers only,
// one plain thread per share, so it shows what the cores give when nothing is shared; a batch call
// scales at best as well. Measurement only, nothing here changes a result.
//
//   velqo_bench_scaling            the full table, about a minute
//   velqo_bench_scaling --smoke    every figure once, minimal time; timings mean nothing
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/state.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace {

using velqo::DriveInput;
using velqo::Integrator;
using velqo::Maths;
using velqo::Tier;
using velqo::VehicleModel;
using velqo::VehicleParams;
using velqo::VehicleState;
using Clock = std::chrono::steady_clock;

constexpr double kDt = 0.001;                      // [s] the default simulation rate
constexpr DriveInput kCommand{0.1, 0.5};           // steered and driven, inside every limit
constexpr std::size_t kMostCallsPerFigure = 2000;  // keeps the states far from any limit

struct Timing {
  double min_seconds;  // least wall time a figure is timed for
  int rounds;          // sweeps over every thread count; a figure is their median
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls call() until min_seconds have passed (at least twice, after one
// untimed call); the wall time of one call.
double seconds_per_call(const std::function<void()>& call, double min_seconds) {
  call();
  std::size_t calls = 0;
  const Clock::time_point start = Clock::now();
  do {
    call();
    ++calls;
  } while ((calls < 2 || seconds_since(start) < min_seconds) && calls < kMostCallsPerFigure);
  return seconds_since(start) / static_cast<double>(calls);
}

// Four independent chains of multiply and add on registers: no memory, no
// sharing, so threads of it scale as far as the cores do.
double reference_chains(std::size_t iterations) {
  double a = 1.0, b = 2.0, c = 3.0, d = 4.0;
  for (std::size_t i = 0; i < iterations; ++i) {
    a = a * 0.999999 + 1e-6;
    b = b * 0.999999 + 1e-6;
    c = c * 0.999999 + 1e-6;
    d = d * 0.999999 + 1e-6;
  }
  return a + b + c + d;
}

// The same total work split over threads plain threads: its wall time.
double reference_seconds(std::size_t threads, std::size_t total_iterations) {
  std::vector<double> sums(threads);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> crew;
  for (std::size_t t = 1; t < threads; ++t) {
    crew.emplace_back([&sums, t, threads, total_iterations] {
      sums[t] = reference_chains(total_iterations / threads);
    });
  }
  sums[0] = reference_chains(total_iterations / threads);
  for (std::thread& worker : crew) worker.join();
  const double seconds = seconds_since(start);
  volatile double sink = sums[0];
  (void)sink;
  return seconds;
}

VehicleState warm_state(const VehicleModel& model) {
  VehicleState s;
  s.vel_body.x = 5.0;
  for (int i = 0; i < 1000; ++i) model.step(s, kCommand, kDt, nullptr);
  return s;
}

// cars warm states as rows, each car a little faster than the one before.
std::vector<double> warm_rows(const VehicleModel& model, std::size_t cars) {
  const VehicleState warm = warm_state(model);
  std::vector<double> rows(cars * velqo::kStateFieldCount);
  VehicleState* states = velqo::states_in_rows(rows.data());
  for (std::size_t i = 0; i < cars; ++i) {
    states[i] = warm;
    states[i].vel_body.x *= 1.0 + 1e-3 * static_cast<double>(i % 100);
  }
  return rows;
}

// One batch call of a case on a pool, and what puts its cars back to where
// they started (untimed, before each figure).
struct Case {
  std::string name;
  std::function<void(velqo::sim::WorkerPool*)> call;
  std::function<void()> reset;
};

// step_many as the Python binding calls it: one substep, no diagnostics.
Case step_case(const VehicleModel& model, std::size_t cars, const std::string& name) {
  auto warm = std::make_shared<const std::vector<double>>(warm_rows(model, cars));
  auto rows = std::make_shared<std::vector<double>>(*warm);
  auto inputs = std::make_shared<const std::vector<DriveInput>>(cars, kCommand);
  return {name,
          [&model, cars, rows, inputs](velqo::sim::WorkerPool* pool) {
            velqo::sim::step_many_rows(model, rows->data(),
                                       reinterpret_cast<const double*>(inputs->data()), cars, kDt,
                                       1, nullptr, pool, {});
          },
          [rows, warm] { *rows = *warm; }};
}

// linearize_many as the Python binding runs it: rounds of about
// kRoundCarSteps model steps per thread, each round sliced over the pool.
Case linearize_case(const VehicleModel& model, std::size_t cars, const std::string& name) {
  constexpr std::size_t kStepsPerLinearizedRow = 8;
  const std::size_t n = model.state_dimension();
  auto rows = std::make_shared<const std::vector<double>>(warm_rows(model, cars));
  auto inputs = std::make_shared<const std::vector<DriveInput>>(cars, kCommand);
  auto a = std::make_shared<std::vector<double>>(cars * n * n);
  auto b = std::make_shared<std::vector<double>>(cars * n * 2);
  const auto call = [&model, cars, n, rows, inputs, a, b](velqo::sim::WorkerPool* pool) {
    const VehicleState* states = velqo::states_in_rows(rows->data());
    const std::size_t per_round = std::max<std::size_t>(
        velqo::sim::kRoundCarSteps * pool->thread_count() / kStepsPerLinearizedRow, 1);
    velqo::sim::for_each_round(cars, per_round, {}, [&](std::size_t first, std::size_t end) {
      pool->for_each_slice(
          end - first, velqo::sim::kBatchRowsPerChunk, [&](std::size_t begin, std::size_t stop) {
            const std::size_t row = first + begin;
            model.linearize_many(states + row, inputs->data() + row, stop - begin, kDt,
                                 a->data() + row * n * n, b->data() + row * n * 2);
          });
    });
  };
  return {name, call, [] {}};
}

std::string processor_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown processor", family;
  while (std::getline(cpuinfo, line)) {
    const auto value = [&] { return line.substr(line.find(':') + 2); };
    if (line.rfind("model name", 0) == 0 && model == "unknown processor") model = value();
    if (line.rfind("cpu family", 0) == 0 && family.empty()) family = value();
  }
  return family.empty() ? model : model + " (family " + family + ")";
}

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

std::vector<std::size_t> thread_counts() {
  const std::size_t all = velqo::sim::available_cores();
  std::vector<std::size_t> counts;
  for (std::size_t t : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (t < all) counts.push_back(t);
  }
  counts.push_back(all);
  return counts;
}

// seconds[c][t]: the median wall time of figure c (the reference first) on
// thread_counts()[t], from rounds interleaved so that a slow spell of the
// machine falls on every figure alike.
std::vector<std::vector<double>> measure(const std::vector<Case>& cases, const Timing& timing,
                                         std::size_t reference_iterations) {
  const std::vector<std::size_t> counts = thread_counts();
  std::vector<std::vector<std::vector<double>>> samples(
      cases.size() + 1, std::vector<std::vector<double>>(counts.size()));
  std::vector<std::unique_ptr<velqo::sim::WorkerPool>> pools;
  for (std::size_t t : counts) pools.push_back(std::make_unique<velqo::sim::WorkerPool>(t));
  for (int round = 0; round < timing.rounds; ++round) {
    for (std::size_t t = 0; t < counts.size(); ++t) {
      samples[0][t].push_back(reference_seconds(counts[t], reference_iterations));
      for (std::size_t c = 0; c < cases.size(); ++c) {
        velqo::sim::WorkerPool* pool = pools[t].get();
        cases[c].reset();
        samples[c + 1][t].push_back(
            seconds_per_call([&] { cases[c].call(pool); }, timing.min_seconds));
      }
    }
  }
  std::vector<std::vector<double>> seconds(samples.size());
  for (std::size_t c = 0; c < samples.size(); ++c) {
    for (const std::vector<double>& s : samples[c]) seconds[c].push_back(median(s));
  }
  return seconds;
}

void print_table(const std::vector<Case>& cases, const std::vector<std::vector<double>>& seconds) {
  const std::vector<std::size_t> counts = thread_counts();
  std::printf("%-28s %12s", "figure", "1 thread");
  for (std::size_t t = 1; t < counts.size(); ++t)
    std::printf(" %14s", ("x on " + std::to_string(counts[t])).c_str());
  std::printf("\n");
  for (std::size_t c = 0; c < seconds.size(); ++c) {
    const std::string name = c == 0 ? "reference loop" : cases[c - 1].name;
    std::printf("%-28s %9.1f us", name.c_str(), seconds[c][0] * 1e6);
    for (std::size_t t = 1; t < counts.size(); ++t) {
      const double speedup = seconds[c][0] / seconds[c][t];
      const double reference = seconds[0][0] / seconds[0][t];
      if (c == 0) {
        std::printf(" %13.2fx", speedup);
      } else {
        std::printf(" %6.2fx (%.2f)", speedup, speedup / reference);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  if (argc > 2 || (argc == 2 && !smoke)) {
    std::fprintf(stderr, "usage: velqo_bench_scaling [--smoke]\n");
    return 2;
  }
  const Timing timing = smoke ? Timing{0.0, 1} : Timing{0.1, 5};
  const std::size_t reference_iterations = smoke ? 100000 : 200000000;
  std::printf("processor: %s, %zu cores available; load average before: %s\n",
              processor_name().c_str(), velqo::sim::available_cores(), load_average().c_str());
  const std::unique_ptr<VehicleModel> l1 =
      VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4, Maths::kPortable);
  const std::unique_ptr<VehicleModel> l2 = VehicleModel::create(
      Tier::L2_DoubleTrack, VehicleParams{}, Integrator::kRK4, Maths::kPortable);
  std::vector<Case> cases;
  for (std::size_t cars : {std::size_t{4096}, std::size_t{65536}}) {
    for (const auto& [label, model] :
         {std::pair<const char*, const VehicleModel*>{"L1", l1.get()}, {"L2", l2.get()}}) {
      const std::string suffix = std::string(label) + " cars:" + std::to_string(cars);
      cases.push_back(step_case(*model, cars, "step_many " + suffix));
      cases.push_back(linearize_case(*model, cars, "linearize_many " + suffix));
    }
  }
  const std::vector<std::vector<double>> seconds = measure(cases, timing, reference_iterations);
  std::printf(
      "per figure: the wall time of one call on 1 thread, then the speed-up on t threads\n"
      "and (in brackets) that speed-up over the reference loop's on t threads\n");
  print_table(cases, seconds);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
