// N agents advanced by one fixed step at a time, in lockstep: every policy is
// asked first, and only then does any model move, so every policy sees the
// world as it was at the start of the step. Runs can be reset, inputs logged
// and replayed without the policies, and trajectories compared by hash.
// One caller at a time, no locks. With SimulationConfig::threads other than 1
// the model steps of each step are spread over worker threads, started once
// at the first step with enough agents to share; policies are still asked on
// the caller's thread in index order, hashes, the input log and recording
// rows are updated in index order, and every result is bit-identical for
// every thread count. A step allocates nothing except when the input log or a
// recording grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/sim/contact.hpp"
#include "velqo/sim/contact_geometry.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/manifest.hpp"
#include "velqo/sim/range_finder.hpp"
#include "velqo/sim/recording.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/sim/step_size_guard.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

namespace internal {
class ContactStage;
struct AgentBody {
  double half_length = 0.0, half_width = 0.0;  // [m]
  double mass = 0.0;                           // [kg]
  double inertia = 0.0;                        // [kg m^2] yaw
};
}  // namespace internal

struct SimulationConfig {
  double dt = 0.001;                         // [s] fixed step, 1 kHz
  Integrator integrator = Integrator::kRK4;  // every agent's model uses it
  Maths maths = Maths::kCLibrary;            // every agent's model and stream use it
  Revision revision = Revision::kR1;         // the formulas every agent's model steps with
  std::uint64_t master_seed = 0;             // agent stream seeds derive from it
  std::uint64_t hash_stride = 1;             // fold states every this many steps
  std::string schema_version;                // carried into the manifest only
  // Threads that step the models, the caller's included; 0 means one per
  // available core. Changes the speed only, never a result, so the manifest
  // does not record it.
  std::size_t threads = 1;
  // Fill every agent's diagnostics record on every step. Off, a step skips
  // the evaluation that fills them (states and hashes are the same bits
  // either way) and diagnostics(i) throws instead of returning a stale
  // record; a recording still gets the diagnostics of every step it records.
  // Changes no result a manifest records, so the manifest does not record it.
  bool keep_diagnostics = true;
  // What happens where bodies touch (velqo/sim/contact.hpp). Off, the step has
  // no contact stage and every hash, digest and manifest is as it always was.
  Contact contact = Contact::kOff;
  double restitution = 0.2;       // [-] in [0, 1], for Contact::kBounce
  double contact_friction = 0.5;  // [-] >= 0, between bodies and against walls
  // Whether dt is checked against each agent's frozen-state stability limit
  // (velqo/sim/step_size_guard.hpp) at the first step and every
  // kStepCheckInterval steps. Reads states only: changes no result, so the
  // manifest does not record it.
  StepCheck step_check = StepCheck::kWarn;
};

// The most threads a simulation accepts.
inline constexpr std::size_t kMaxSimulationThreads = 1024;

// Decides one agent's input from (start-of-step state, time [s], the agent's
// own stream). Must be a pure function of those three for a run to reset and
// replay reproducibly. May be empty: the agent then gets zero inputs.
using Policy = std::function<DriveInput(const VehicleState&, double, Rng&)>;

// Asked between two whole steps of a long loop (run, run_for, replay), about
// every kInterruptCheckAgentSteps agent-steps. It may throw to stop the loop:
// the steps done stay done, and the simulation can continue from there. A
// caller such as a language binding uses it to honour an interrupt request.
using InterruptCheck = std::function<void()>;
// Told of each agent whose step is above its limit, once per agent, under
// StepCheck::kWarn, before the step is taken; it may throw to stop there.
using StepSizeReport = std::function<void(const StepSizeFinding&)>;
inline constexpr std::uint64_t kInterruptCheckAgentSteps = 1024;

struct AgentSpec {
  std::string name = "car";
  Tier tier = Tier::L1_Bicycle;
  VehicleParams params;
  VehicleState initial_state;  // state at step 0 and after every reset
  Policy policy;
  // The body contact sees: a rectangle centred on the reference point. Not a
  // car parameter: no parameter digest covers it.
  double body_length = 0.45;  // [m] finite, > 0 (the default 1/10-scale car)
  double body_width = 0.22;   // [m] finite, > 0
};

// Failures are thrown before anything changes, with messages that begin
// "velqo_sim: ": std::invalid_argument for a bad configuration, duration or
// input log, std::out_of_range for a bad agent index, and std::logic_error
// for a call from inside one of this simulation's own policies that would
// change it (add_agent, set_policy, advance, run, run_for, reset, replay,
// record, stop_recording), for add_agent while recording and for
// diagnostics(i) when the configuration does not keep them.
//
// Agent records never move once added, so references from state(),
// diagnostics(), model() and rng() stay valid for the simulation's lifetime,
// across add_agent and across a move of the Simulation itself.
class Simulation {
 public:
  explicit Simulation(SimulationConfig config);
  Simulation(Simulation&&) noexcept;
  Simulation& operator=(Simulation&&) noexcept;
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  // Builds the agent's model through the factory (its exception propagates,
  // nothing added) and returns the new index. The newcomer starts from its
  // initial state at the current clock, with a fresh hash.
  std::size_t add_agent(AgentSpec spec);

  void advance();
  void run(std::uint64_t steps);
  // Rounds duration / dt to whole steps, halves away from zero: a partial step
  // would be a second step size. Refuses a negative, NaN or out-of-range count.
  void run_for(double duration);
  // Back to the initial states, clock, hashes and random streams; keeps the
  // agents, their models, the logging flag and the recording interval, and
  // empties the input log and the recording.
  void reset();
  // Resets, then re-runs the recorded inputs (step-major) without the
  // policies. The simulation's own input_log() may be passed.
  void replay(const std::vector<DriveInput>& log);

  // Driving from outside. The inputs of the agents without a policy, used by
  // every advance() until set again (zero at first and after reset()); inputs
  // holds one record per agent, in agent order, and the records of agents with
  // a policy are ignored. Throws std::invalid_argument for another count, or
  // for a value of an agent without a policy that is not finite, changing nothing.
  void set_inputs(const DriveInput* inputs, std::size_t count);
  // Replaces the states of the given agents before the next step (per-agent
  // resets). While input logging is on each replacement is logged with the
  // step it comes before (state_log), and replay() applies it there again.
  // Throws std::out_of_range for an agent index out of range, before anything
  // changes.
  void set_states(const std::size_t* agents, const VehicleState* states, std::size_t count);
  struct StateOverride {
    std::uint64_t step;  // applied before this step (0 = the first)
    std::size_t agent;
    VehicleState state;
  };
  const std::vector<StateOverride>& state_log() const { return state_log_; }
  // As replay(log), applying each override before the step it names (one
  // for the step after the last, after it). Throws std::invalid_argument,
  // before anything changes, for a log not in step order or naming a step
  // past the input log's end, std::out_of_range for an agent out of range.
  void replay(const std::vector<DriveInput>& log, const std::vector<StateOverride>& overrides);
  std::size_t agent_count() const { return agents_.size(); }
  std::uint64_t step_count() const { return steps_; }
  double dt() const { return config_.dt; }
  // [s] steps * dt, never an accumulated sum.
  double time() const { return static_cast<double>(steps_) * config_.dt; }

  VehicleState& state(std::size_t index);
  const VehicleState& state(std::size_t index) const;
  // The record of the agent's last step (all zero before the first); throws
  // std::logic_error when SimulationConfig::keep_diagnostics is off.
  const StepDiagnostics& diagnostics(std::size_t index) const;
  const VehicleModel& model(std::size_t index) const;
  Rng& rng(std::size_t index);
  // The agent's policy; empty when it has none.
  const Policy& policy(std::size_t index) const;
  // Replaces the agent's policy from the next step on. Refused from inside a
  // policy like add_agent; a reset does not bring the old one back.
  void set_policy(std::size_t index, Policy policy);

  std::string agent_trajectory_hash(std::size_t index) const;
  // The agents' hash values folded in index order into a fresh hash.
  std::string trajectory_hash() const;

  RunManifest manifest() const;

  // Contact (SimulationConfig::contact). The walls bodies meet: replaces any
  // before (and any map); each segment's ends must be finite.
  void set_walls(std::vector<Segment> walls);
  // A map: its occupancy grid, in a frame turned by yaw [rad] about the
  // world point (pivot_x, pivot_y) [m], which scans walk cell by cell, and its
  // walls (the sides between occupied and free cells, in the world frame),
  // which bodies meet. Replaces any walls.
  void set_map(OccupancyGrid grid, double pivot_x, double pivot_y, double yaw,
               std::vector<Segment> walls);
  const std::vector<Segment>& walls() const;
  // A fixed box of infinite mass; returns its index. Refused while recording
  // or during a step, like add_agent.
  std::size_t add_obstacle(const Body& obstacle);
  const std::vector<Body>& obstacles() const;
  // Every contact found since the last reset, in the order found: step by
  // step, pairs of agents first (by index), then each agent's walls and
  // obstacles. Empty with Contact::kOff.
  const std::vector<ContactRecord>& contacts() const { return contacts_; }
  // Whether the agent touched anything at the end of the last step.
  bool collided(std::size_t index) const;

  // A range-finder scan of every agent from its current state, against the
  // walls, the obstacles and the other agents' bodies (velqo/sim/range_finder.hpp):
  // agent i's beams into ranges[i * lidar.beams, (i + 1) * lidar.beams), in
  // the configuration's maths mode. With lidar.noise_std > 0 each range gets
  // Gaussian noise from the agent's own stream, beam by beam, clipped to
  // [0, max_range]. Throws std::invalid_argument for a bad spec.
  void scan(const LidarSpec& lidar, double* ranges);

  // Empty (the default): findings are only kept in step_size_findings().
  void set_step_size_report(StepSizeReport report) { step_size_report_ = std::move(report); }
  // The agents found stepping above their limit, in the order found.
  const std::vector<StepSizeFinding>& step_size_findings() const { return step_size_findings_; }

  // Empty (the default) checks nothing.
  void set_interrupt_check(InterruptCheck check) { interrupt_check_ = std::move(check); }

  void set_input_logging(bool enabled) { logging_inputs_ = enabled; }
  bool input_logging() const { return logging_inputs_; }
  // Flat, step-major: entry (step * agent_count + agent).
  const std::vector<DriveInput>& input_log() const { return input_log_; }

  // Records from the next step on: after every step whose count is a multiple
  // of every (>= 1), each agent's state, the input it was given and its
  // diagnostics. Starts a new, empty recording. Without one, a step costs one
  // branch more than it would with no recording feature at all.
  void record(std::uint64_t every = 1);
  void stop_recording();
  // The recording in progress, or null.
  const Recording* recording() const { return recording_.get(); }
  // The rows recorded so far, moved out without a copy; recording goes on
  // from none. Throws std::logic_error when not recording or during a step.
  Recording::Rows take_recording();

 private:
  struct Agent {
    std::string name;
    std::unique_ptr<VehicleModel> model;
    VehicleState* state;  // in rows_
    VehicleState initial_state;
    StepDiagnostics* diagnostics;  // in rows_; all zero before the first step
    Policy policy;
    Rng rng;
    std::uint64_t seed;    // kept so reset can restart the stream
    TrajectoryHash* hash;  // in rows_
  };

  void check_index(std::size_t index) const;
  // Refuses a state log with an agent out of range, an entry for a step past
  // `steps` or one out of step order.
  void check_state_log(const std::vector<StateOverride>& overrides, std::size_t steps) const;
  void refuse_during_step(const char* message) const;
  // Starts the worker threads when the configuration asks for them and the
  // agents are enough to share; once per simulation.
  void start_workers();
  // Steps every agent under inputs[i], counts the step and folds the states
  // that are due into the agents' hashes.
  void step_models(const DriveInput* inputs);
  // What one step computes besides the states.
  struct StepOutputs {
    bool fold;         // fold the end states into the hashes
    bool diagnostics;  // fill the diagnostics records
  };
  // Steps agents [begin, end) under inputs[i], runs of agents whose models
  // compute alike in one batch call each, and fills what outputs asks for.
  // Touches those agents alone.
  void step_agent_range(std::size_t begin, std::size_t end, const DriveInput* inputs,
                        StepOutputs outputs);
  // Folds the states of agents [begin, end), all in one block of rows, into
  // their hashes.
  void fold_hashes(std::size_t begin, std::size_t end);
  // Appends a row to the recording when the step just taken is due; inputs
  // holds the step's input of every agent.
  void record_row(const DriveInput* inputs);
  // Sets memory aside for the rows the next `steps` steps record.
  void reserve_recording(std::uint64_t steps);
  // The contact stage after the models of a step, and the hashes it defers:
  // the end states (when due) and then the step's contacts fold into the
  // agents' hashes, each contact into both agents' it concerns.
  void contact_stage(bool fold_due);
  // Counts the agent-steps of one more whole step and calls the interrupt
  // check once enough have gone by since the last call.
  void after_loop_step(std::uint64_t& agent_steps_since_check);
  // The step-size guard before a step that is due for it, once every input
  // is decided: each agent at its state under the input it is about to step
  // with. Throws under StepCheck::kError (advance then puts back the random
  // streams the policies drew from).
  void check_step_size();

  // Agents stepped by one batch call at most, and the agents of a block of rows.
  static constexpr std::size_t kBatchRows = 64;
  // The states, diagnostics and hashes of kBatchRows agents side by side: a
  // run of agents whose models compute alike steps in place, in one batch
  // call, and folds its states into its hashes in one call.
  struct AgentRows {
    VehicleState states[kBatchRows];
    StepDiagnostics diagnostics[kBatchRows];
    TrajectoryHash hashes[kBatchRows];
  };

  SimulationConfig config_;
  // Held by pointer so that records stay put when the array grows.
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::unique_ptr<AgentRows>> rows_;  // agent i in rows_[i / kBatchRows]
  // Per agent, 1 when its model computes exactly as the previous agent's (same
  // tier, maths, integrator and parameters to the bit), so that the two can be
  // stepped in one batch call by either model. Side by side, for the search of
  // runs in every step.
  std::vector<unsigned char> steps_like_previous_;
  std::vector<DriveInput> pending_inputs_;  // inputs of the step in progress
  std::vector<DriveInput> input_log_;
  std::vector<DriveInput> external_inputs_;  // for agents without a policy
  std::vector<StateOverride> state_log_;
  std::uint64_t steps_ = 0;
  bool logging_inputs_ = false;
  bool stepping_ = false;  // a policy of this simulation is running
  InterruptCheck interrupt_check_;
  StepSizeGuard step_guard_;
  StepSizeReport step_size_report_;
  std::vector<StepSizeFinding> step_size_findings_;
  std::vector<Rng> streams_before_check_;  // of every agent, at a checking step
  std::unique_ptr<Recording> recording_;   // null when not recording
  std::unique_ptr<WorkerPool> pool_;       // null while the caller steps alone
  // Null with Contact::kOff.
  std::unique_ptr<internal::ContactStage> contact_;
  std::vector<internal::AgentBody> bodies_;  // per agent
  std::vector<VehicleState*> contact_states_;
  std::vector<ContactRecord> contacts_;
  std::vector<unsigned char> collided_;           // per agent, of the last step
  std::unique_ptr<OccupancyGrid> map_;            // null without a map
  double map_pivot_x_ = 0.0, map_pivot_y_ = 0.0;  // [m]
  std::vector<Box> scan_boxes_;                   // the bodies of the last scan
  double map_cos_ = 1.0, map_sin_ = 0.0;          // of the map's yaw
};

// The index of the agent whose policy Simulation::advance is asking on this
// thread, or kNoAgent outside a policy call. How a policy that is shared by
// several agents learns which one it drives.
inline constexpr std::size_t kNoAgent = static_cast<std::size_t>(-1);
std::size_t deciding_agent();

}  // namespace velqo::sim
