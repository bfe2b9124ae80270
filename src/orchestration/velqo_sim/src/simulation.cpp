/*
 * Moves a set of vehicle agents forward in fixed time steps and folds their states into one hash
 * per agent, so that two runs can be compared bit for bit. A step gathers the inputs of the
 * agents, may test the step size, moves the models, resolves contacts, folds hashes and records a
 * row; replay() feeds logged inputs straight to the model stage instead. States, diagnostics and
 * hashes lie in blocks of kBatchRows rows that agents point into, beside vectors indexed by agent.
 * While callbacks run, the stepping_ flag makes methods that would change the simulation under the
 * loop throw.
 */
#include "velqo/sim/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "contact_stage.hpp"
#include "deciding_agent.hpp"
#include "params_digest.hpp"

namespace velqo::sim {
namespace {

// Marks a step in progress for its lifetime, also when a policy throws.
class StepInProgress {
 public:
  // The destructor clears the flag instead of restoring its earlier value, so two guards on one
  // flag must not nest: the end of the inner one would lift the refusal while the outer one still
  // lives.
  explicit StepInProgress(bool& flag) : flag_(flag) { flag_ = true; }
  ~StepInProgress() { flag_ = false; }
  StepInProgress(const StepInProgress&) = delete;
  StepInProgress& operator=(const StepInProgress&) = delete;

 private:
  bool& flag_;
};

// Agents per chunk of a spread step at least: fewer are not worth waking a
// thread for.
constexpr std::size_t kAgentsPerChunk = 32;

// 2^64 as a double: the first step count an unsigned 64-bit counter cannot hold.
constexpr double kStepCountLimit = 18446744073709551616.0;

// A member of Revision, which every tier can step with.
bool is_revision(Revision revision) {
  // An enum variable can hold a value outside its named members, for instance after a cast from an
  // integer. A new revision has to be listed here too, or the constructor refuses it.
  switch (revision) {
    case Revision::kR1:
    case Revision::kR2: return true;
  }
  return false;
}

bool is_contact_mode(Contact contact) {
  switch (contact) {
    case Contact::kOff:
    case Contact::kEnd:
    case Contact::kBounce: return true;
  }
  return false;
}

// NaN fails the first comparison and infinity fails the second test.
bool positive_length(double metres) { return metres > 0.0 && std::isfinite(metres); }

// A member of Maths, which every model and stream can compute in.
bool is_maths_mode(Maths maths) {
  switch (maths) {
    case Maths::kCLibrary:
    case Maths::kPortable: return true;
  }
  return false;
}

}  // namespace

// step_guard_ reads config_ because the parameter has already been moved from. Members are
// initialised in declaration order, so config_ must stay declared before step_guard_.
Simulation::Simulation(SimulationConfig config)
    : config_(std::move(config)), step_guard_(config_.step_check, config_.dt) {
  // Written as a negation so that NaN is refused as well; dt <= 0.0 would be false for NaN and let
  // it through.
  if (!(config_.dt > 0.0)) throw std::invalid_argument("velqo_sim: dt must be positive [s]");
  // An infinite step makes the clock NaN from the first step on.
  if (!std::isfinite(config_.dt)) throw std::invalid_argument("velqo_sim: dt must be finite [s]");
  // The stride is the divisor of a remainder in step_models(), where zero would be undefined
  // behaviour.
  if (config_.hash_stride == 0) {
    throw std::invalid_argument("velqo_sim: hash_stride must be at least 1");
  }
  if (!is_maths_mode(config_.maths)) {
    throw std::invalid_argument("velqo_sim: unknown maths mode");
  }
  if (!is_revision(config_.revision)) throw std::invalid_argument("Unknown model revision.");
  if (config_.threads > kMaxSimulationThreads) {
    throw std::invalid_argument("velqo_sim: threads must be at most " +
                                std::to_string(kMaxSimulationThreads) +
                                " (0 means one per available core)");
  }
  if (!is_contact_mode(config_.contact)) {
    throw std::invalid_argument("velqo_sim: unknown contact mode");
  }
  // Both ends of the range are accepted, and the negated form turns NaN away.
  if (!(config_.restitution >= 0.0 && config_.restitution <= 1.0)) {
    throw std::invalid_argument("velqo_sim: restitution must be in [0, 1]");
  }
  if (!(config_.contact_friction >= 0.0) || !std::isfinite(config_.contact_friction)) {
    throw std::invalid_argument("velqo_sim: contact_friction must be a finite number >= 0");
  }
  if (!is_step_check(config_.step_check)) {
    throw std::invalid_argument("velqo_sim: unknown step_check mode");
  }
  // The stage is built even with contact off, because it also holds the walls and obstacles that
  // scan() reads.
  ContactSettings settings;
  settings.restitution = config_.restitution;
  settings.friction = config_.contact_friction;
  contact_ = std::make_unique<internal::ContactStage>(config_.contact, settings, config_.maths);
}

// The special members are defined here because destroying a unique_ptr needs the complete type,
// which contact_stage.hpp supplies. A move leaves the agents' pointers into their rows valid, as
// the blocks themselves stay where they are on the heap.
Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;
Simulation::~Simulation() = default;

// Reached with the flag set when a policy, the step-size report or the interrupt check calls back
// into the simulation.
void Simulation::refuse_during_step(const char* message) const {
  if (stepping_) throw std::logic_error(message);
}

void Simulation::check_index(std::size_t index) const {
  if (index >= agents_.size()) throw std::out_of_range("velqo_sim: agent index out of range");
}

// Returns the agent's position in the per-agent vectors. Work that can fail, such as building the
// model and growing the vectors, comes before the first push_back, so a throw leaves the agent
// count and those vectors' contents as they were.
std::size_t Simulation::add_agent(AgentSpec spec) {
  refuse_during_step("velqo_sim: add_agent is not allowed while a step is in progress");
  // A recording's rows have one column block per agent from its start on.
  if (recording_) {
    throw std::logic_error(
        "velqo_sim: add_agent is not allowed while recording; stop_recording() first");
  }
  if (!positive_length(spec.body_length) || !positive_length(spec.body_width)) {
    throw std::invalid_argument(
        "velqo_sim: body_length and body_width must be positive finite lengths [m]");
  }
  const std::size_t index = agents_.size();
  std::unique_ptr<VehicleModel> model = VehicleModel::create(
      spec.tier, spec.params, config_.integrator, config_.maths, config_.revision);
  // The seed depends on the master seed and the index, not on the name, so the order in which
  // agents are added decides which random stream each one gets.
  const std::uint64_t seed = derive_seed(config_.master_seed, index);
  // Half extents are stored: a 4.0 m long body becomes 2.0, and manifest() doubles it again. Mass
  // and inertia are read from the model, not from the spec, so contacts use the values the model
  // steps with.
  const internal::AgentBody body{0.5 * spec.body_length, 0.5 * spec.body_width,
                                 model->params().mass, model->params().izz};
  // Every model of a simulation has its integrator, maths and revision.
  const bool steps_like_previous =
      index > 0 && agents_.back()->model->tier() == model->tier() &&
      identical_params(agents_.back()->model->params(), model->params());
  // If a block had 8 rows, agent 16 would get row 0 and open a third block, and agent 17 would get
  // row 1 of it.
  const std::size_t row = index % kBatchRows;
  std::unique_ptr<AgentRows> new_rows;
  if (row == 0) new_rows = std::make_unique<AgentRows>();
  AgentRows& rows = new_rows ? *new_rows : *rows_.back();
  // In a block that already exists this writes a row no agent refers to yet. Should something
  // below throw, the next add_agent simply overwrites it.
  rows.states[row] = spec.initial_state;
  rows.hashes[row] = TrajectoryHash{};
  // The agent holds raw pointers into its block. Blocks are separate heap objects owned through
  // rows_, so when rows_ grows only the owning pointers move and these stay valid.
  std::unique_ptr<Agent> agent(new Agent{std::move(spec.name), std::move(model), &rows.states[row],
                                         spec.initial_state, &rows.diagnostics[row],
                                         std::move(spec.policy), Rng(seed, config_.maths), seed,
                                         &rows.hashes[row]});
  // Reserve first, so that nothing below can fail half-way. Capacity grows
  // geometrically: reserving exactly one more slot made adding n agents cost
  // O(n^2) copies.
  if (agents_.capacity() == index || pending_inputs_.capacity() == index ||
      steps_like_previous_.capacity() == index || bodies_.capacity() == index ||
      collided_.capacity() == index || contact_states_.capacity() == index) {
    // Gives room for 8 agents at index 0, then 16 at index 8 and 32 at index 16.
    const std::size_t grown = std::max<std::size_t>(8, 2 * index);
    agents_.reserve(grown);
    pending_inputs_.reserve(grown);
    steps_like_previous_.reserve(grown);
    bodies_.reserve(grown);
    collided_.reserve(grown);
    contact_states_.reserve(grown);
  }
  if (new_rows && rows_.size() == rows_.capacity()) {
    rows_.reserve(std::max<std::size_t>(4, 2 * rows_.size()));
  }
  if (new_rows) rows_.push_back(std::move(new_rows));
  agents_.push_back(std::move(agent));
  pending_inputs_.resize(agents_.size());
  steps_like_previous_.push_back(steps_like_previous ? 1 : 0);
  bodies_.push_back(body);
  collided_.push_back(0);
  // Stores the pointer, not a copy, so the contact stage and scan() work on the live state.
  contact_states_.push_back(agents_.back()->state);
  return index;
}

// One step: decide inputs, check the step size, log the inputs, move the models, record. A throw
// from a policy or from the check comes before the input log and the step count change.
void Simulation::advance() {
  refuse_during_step("velqo_sim: advance is not allowed while a step is in progress");
  // The pool is started here and not in the constructor, because whether it is worthwhile depends
  // on how many agents have been added by now.
  start_workers();
  const bool check_due = step_guard_.due(steps_);
  if (check_due) {
    // A refusal or a warning raised as an error leaves the streams as they were.
    streams_before_check_.clear();
    for (const auto& agent : agents_) streams_before_check_.push_back(agent->rng);
  }
  // Read once, so that the policies of one step are given the same time.
  const double t = time();
  {
    // This scope ends before check_step_size(), which raises the flag itself around its report.
    StepInProgress in_progress(stepping_);
    // Decide every input before any model moves: each policy sees the
    // start-of-step world.
    internal::DecidingAgent deciding;
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      Agent& a = *agents_[i];
      if (a.policy) {
        deciding.mark(i);
        // The policy gets its own agent's stream, so the number of draws it makes does not shift
        // the numbers another agent sees.
        pending_inputs_[i] = a.policy(*a.state, t, a.rng);
      } else {
        // The external inputs may be fewer than the agents: with two entries and three agents,
        // agent 2 drives on a default DriveInput.
        pending_inputs_[i] = i < external_inputs_.size() ? external_inputs_[i] : DriveInput{};
      }
    }
  }
  if (check_due) {
    try {
      check_step_size();
    } catch (...) {
      // Undoes the draws the policies made for this step, so a caller who catches the error and
      // tries again starts from the same random numbers.
      for (std::size_t i = 0; i < agents_.size(); ++i) agents_[i]->rng = streams_before_check_[i];
      throw;
    }
  }
  if (logging_inputs_) {
    // Adds one entry per agent in index order, the layout replay() reads: with 3 agents, the input
    // of agent 1 in the third step (s = 2) is entry 2 * 3 + 1 = 7.
    input_log_.insert(input_log_.end(), pending_inputs_.begin(), pending_inputs_.end());
  }
  // Raises steps_, so record_row() below sees the count and time after the step.
  step_models(pending_inputs_.data());
  if (recording_) record_row(pending_inputs_.data());
}

// Runs after the inputs are decided and before a model moves. In kError mode the first finding
// ends the step; otherwise findings are stored and reported one by one, and the step goes on.
void Simulation::check_step_size() {
  for (std::size_t i = 0; i < agents_.size(); ++i) {
    const Agent& a = *agents_[i];
    StepSizeFinding finding;
    if (!step_guard_.check(i, a.name, *a.model, *a.state, pending_inputs_[i], finding)) continue;
    if (step_guard_.mode() == StepCheck::kError) {
      throw std::invalid_argument("velqo_sim: " + describe(finding));
    }
    // Stored before the report is called, so the finding is kept even when the report throws.
    step_size_findings_.push_back(finding);
    if (step_size_report_) {
      StepInProgress in_progress(stepping_);
      step_size_report_(step_size_findings_.back());
    }
  }
}

// Counts agent steps rather than steps, so that checks come after a similar amount of work
// whatever the number of agents: 250 agents reach a threshold of 1000 in 4 steps, 10 agents in
// 100.
void Simulation::after_loop_step(std::uint64_t& agent_steps_since_check) {
  // A simulation without agents still takes time per step.
  agent_steps_since_check += agents_.empty() ? 1 : agents_.size();
  if (agent_steps_since_check < kInterruptCheckAgentSteps || !interrupt_check_) return;
  agent_steps_since_check = 0;
  // Whatever the check runs (a signal handler, say) must not change the
  // simulation under the loop's feet: it counts as inside a step.
  StepInProgress in_progress(stepping_);
  interrupt_check_();
}

void Simulation::run(std::uint64_t steps) {
  refuse_during_step("velqo_sim: run is not allowed while a step is in progress");
  reserve_recording(steps);
  std::uint64_t since_check = 0;
  for (std::uint64_t i = 0; i < steps; ++i) {
    advance();
    // No check follows the last step, so a run that has done its work is not cut off by an
    // interrupt at the very end.
    if (i + 1 < steps) after_loop_step(since_check);
  }
}

void Simulation::run_for(double duration) {
  refuse_during_step("velqo_sim: run_for is not allowed while a step is in progress");
  // Rounds because the quotient may fall just short of a whole number: 0.3 / 0.1 gives
  // 2.9999999999999996 in doubles, which truncation would turn into 2 steps instead of 3.
  const double n = std::round(duration / config_.dt);
  // Tested first, since NaN would pass both comparisons below and reach the cast, which is
  // undefined for it.
  if (std::isnan(n)) {
    throw std::invalid_argument("velqo_sim: duration is not a finite number of steps");
  }
  // Judged on the rounded count: a slightly negative duration that rounds to
  // zero steps runs nothing and is not an error.
  if (n < 0.0) throw std::invalid_argument("velqo_sim: duration must not be negative");
  // Catches positive infinity as well. Converting a double of 2^64 or more to the 64-bit counter
  // would be undefined.
  if (n >= kStepCountLimit) {
    throw std::invalid_argument("velqo_sim: duration is not a finite number of steps");
  }
  run(static_cast<std::uint64_t>(n));
}

// Goes back to step 0 with the same agents, policies, walls and obstacles. Whatever a policy keeps
// inside itself is out of reach here and stays as it is.
void Simulation::reset() {
  refuse_during_step("velqo_sim: reset is not allowed while a step is in progress");
  for (const auto& agent : agents_) {
    Agent& a = *agent;
    *a.state = a.initial_state;
    *a.diagnostics = StepDiagnostics{};
    // Rebuilt from the stored seed, so a second run draws the same sequence as the first.
    a.rng = Rng(a.seed, config_.maths);
    *a.hash = TrajectoryHash{};
  }
  steps_ = 0;
  step_guard_.forget_estimates();
  input_log_.clear();
  state_log_.clear();
  // Agents without a policy fall back to the default input until external inputs are set again.
  external_inputs_.clear();
  contacts_.clear();
  std::fill(collided_.begin(), collided_.end(), 0);
  // Drops the rows but keeps recording on, with the same interval.
  if (recording_) recording_->clear();
}

void Simulation::replay(const std::vector<DriveInput>& log) { replay(log, {}); }

// Resets, then drives the models from the log. Policies are not called, the step size is not
// checked and the inputs are not logged again. The agents must be the same, in the same order, as
// when the log was made.
void Simulation::replay(const std::vector<DriveInput>& log,
                        const std::vector<StateOverride>& overrides) {
  refuse_during_step("velqo_sim: replay is not allowed while a step is in progress");
  const std::size_t n_agents = agents_.size();
  // Leaves before the reset, and keeps the remainder and the division below from having a zero
  // divisor.
  if (n_agents == 0) return;
  // With 3 agents, 6 entries make 2 steps and 7 are refused.
  if (log.size() % n_agents != 0) {
    throw std::invalid_argument(
        "velqo_sim: input log length is not a multiple of the agent count; it was recorded "
        "from a different scenario");
  }
  const std::size_t n_steps = log.size() / n_agents;
  // Both logs are judged before the reset, so a refused replay leaves the simulation untouched.
  check_state_log(overrides, n_steps);
  // The reset empties our own logs; replaying them means replaying copies.
  std::vector<DriveInput> own_copy;
  const std::vector<DriveInput>* inputs = &log;
  if (inputs == &input_log_) {
    own_copy = input_log_;
    inputs = &own_copy;
  }
  // Copied before the reset because the argument may be state_log_ itself, which the reset clears.
  const std::vector<StateOverride> own_overrides = overrides;
  reset();
  start_workers();
  reserve_recording(n_steps);
  std::uint64_t since_check = 0;
  std::size_t next_override = 0;
  for (std::size_t s = 0; s < n_steps; ++s) {
    // Overrides are logged in step order.
    while (next_override < own_overrides.size() && own_overrides[next_override].step == s) {
      // Applied before step s moves the models. Several entries for one agent and step are applied
      // in log order, so the last one counts.
      const StateOverride& o = own_overrides[next_override++];
      *agents_[o.agent]->state = o.state;
    }
    step_models(&(*inputs)[s * n_agents]);
    if (recording_) record_row(&(*inputs)[s * n_agents]);
    if (s + 1 < n_steps) after_loop_step(since_check);
  }
  // States set after the last step of the run, as the run left them.
  while (next_override < own_overrides.size()) {
    const StateOverride& o = own_overrides[next_override++];
    *agents_[o.agent]->state = o.state;
  }
}

void Simulation::check_state_log(const std::vector<StateOverride>& overrides,
                                 std::size_t steps) const {
  for (std::size_t k = 0; k < overrides.size(); ++k) {
    const StateOverride& o = overrides[k];
    check_index(o.agent);
    // An entry for step == steps is allowed: it is a state set after the last step.
    if (o.step > steps) {
      throw std::invalid_argument("velqo_sim: state log entry " + std::to_string(k) +
                                  " is for step " + std::to_string(o.step) +
                                  ", beyond the input log's " + std::to_string(steps) + " steps");
    }
    // The cursor in replay() only moves forward. With steps 0, 2, 1 the entry for step 1 would
    // match no later step and hold back the ones behind it until the end of the run. Equal steps
    // are fine.
    if (k > 0 && o.step < overrides[k - 1].step) {
      throw std::invalid_argument("velqo_sim: state log entry " + std::to_string(k) + " (step " +
                                  std::to_string(o.step) +
                                  ") comes after one for a later step: the log is not in "
                                  "step order");
    }
  }
}

// The reference leads to the live row that the next step starts from. It stays valid when more
// agents are added, as blocks do not move.
VehicleState& Simulation::state(std::size_t index) {
  check_index(index);
  return *agents_[index]->state;
}

const VehicleState& Simulation::state(std::size_t index) const {
  check_index(index);
  return *agents_[index]->state;
}

const StepDiagnostics& Simulation::diagnostics(std::size_t index) const {
  check_index(index);
  // Without keep_diagnostics the rows are filled only on steps that a recording needs, so what
  // they hold could belong to an older step.
  if (!config_.keep_diagnostics) {
    throw std::logic_error(
        "velqo_sim: diagnostics are not kept by this simulation "
        "(SimulationConfig.keep_diagnostics is false)");
  }
  return *agents_[index]->diagnostics;
}

const VehicleModel& Simulation::model(std::size_t index) const {
  check_index(index);
  return *agents_[index]->model;
}

// Draws made through this reference advance the stream that the agent's policy and its lidar noise
// use.
Rng& Simulation::rng(std::size_t index) {
  check_index(index);
  return agents_[index]->rng;
}

const Policy& Simulation::policy(std::size_t index) const {
  check_index(index);
  return agents_[index]->policy;
}

// An empty policy hands the agent over to the external inputs. The refusal during a step also
// keeps a running policy from replacing, and so destroying, itself.
void Simulation::set_policy(std::size_t index, Policy policy) {
  refuse_during_step("velqo_sim: set_policy is not allowed while a step is in progress");
  check_index(index);
  agents_[index]->policy = std::move(policy);
}

std::string Simulation::agent_trajectory_hash(std::size_t index) const {
  check_index(index);
  return agents_[index]->hash->hex();
}

// Folds the agents' hash values in index order, so the result depends on the order of the agents
// but not on which thread finished first.
std::string Simulation::trajectory_hash() const {
  TrajectoryHash combined;
  for (const auto& a : agents_) combined.update_u64(a->hash->value());
  return combined.hex();
}

void Simulation::start_workers() {
  // Up to kAgentsPerChunk agents would make a single chunk, so threads have nothing to share. Once
  // made, the pool is kept.
  if (pool_ || agents_.size() <= kAgentsPerChunk) return;
  if (resolve_thread_count(config_.threads) > 1) {
    pool_ = std::make_unique<WorkerPool>(config_.threads);
  }
}

// Each agent's step and the fold of its state run on one thread, whichever
// it is, and touch that agent alone; the combined hash is folded later, in
// index order. So no bit of a result depends on the threads.
void Simulation::step_models(const DriveInput* inputs) {
  // The step count after this step; the initial state (step 0) is never folded.
  const std::uint64_t after = steps_ + 1;
  // With a stride of 10, states are folded after steps 10, 20 and so on.
  const bool fold_due = after % config_.hash_stride == 0;
  const bool contact = config_.contact != Contact::kOff;
  // With contact the end states are known only after the contact stage.
  const StepOutputs outputs{fold_due && !contact,
                            config_.keep_diagnostics || (recording_ && recording_->due(after))};
  const auto step_range = [this, inputs, outputs](std::size_t begin, std::size_t end) {
    step_agent_range(begin, end, inputs, outputs);
  };
  if (pool_) {
    pool_->for_each_chunk(agents_.size(), kAgentsPerChunk, step_range);
  } else {
    step_range(0, agents_.size());
  }
  ++steps_;
  if (contact) contact_stage(fold_due);
}

// The order matters to the hash: contacts are resolved first, then the end states are folded if
// due, then this step's contact records. The records are folded on steps between strides too, so a
// contact there still leaves its mark.
void Simulation::contact_stage(bool fold_due) {
  // contacts_ grows over the whole run, so this marks where the records of the current step begin.
  const std::size_t first_new = contacts_.size();
  contact_->run(steps_, contact_states_.data(), bodies_.data(), agents_.size(), contacts_,
                collided_.data());
  if (fold_due) {
    // Goes block by block because fold_hashes() needs adjacent rows. With blocks of 8, 20 agents
    // give 0 to 8, 8 to 16 and 16 to 20.
    for (std::size_t begin = 0; begin < agents_.size(); begin += kBatchRows) {
      fold_hashes(begin, std::min(agents_.size(), begin + kBatchRows));
    }
  }
  const auto fold = [](TrajectoryHash& hash, const ContactRecord& r) {
    hash.update(r.x);
    hash.update(r.y);
    hash.update(r.normal_x);
    hash.update(r.normal_y);
    hash.update(r.impulse);
  };
  for (std::size_t k = first_new; k < contacts_.size(); ++k) {
    const ContactRecord& r = contacts_[k];
    fold(*agents_[r.agent]->hash, r);
    // A negative index means there is no second agent, so it is tested before the cast to an
    // unsigned type. When there is one, both agents fold the same record.
    if (r.other >= 0) fold(*agents_[static_cast<std::size_t>(r.other)]->hash, r);
  }
}

void Simulation::set_walls(std::vector<Segment> walls) {
  refuse_during_step("velqo_sim: set_walls is not allowed while a step is in progress");
  // The walls are checked before the first change, so a bad one leaves the old walls and map in
  // place.
  for (const Segment& w : walls) {
    if (!(std::isfinite(w.x0) && std::isfinite(w.y0) && std::isfinite(w.x1) &&
          std::isfinite(w.y1))) {
      throw std::invalid_argument("velqo_sim: a wall's ends must be finite [m]");
    }
  }
  contact_->set_walls(std::move(walls));
  map_.reset();
}

void Simulation::set_map(OccupancyGrid grid, double pivot_x, double pivot_y, double yaw,
                         std::vector<Segment> walls) {
  if (!std::isfinite(yaw) || !std::isfinite(pivot_x) || !std::isfinite(pivot_y)) {
    throw std::invalid_argument("velqo_sim: a map's pose must be finite");
  }
  // Has to come before map_ is set, because set_walls() drops the current map. It may also throw,
  // and then the old pose is still intact.
  set_walls(std::move(walls));
  map_pivot_x_ = pivot_x;
  map_pivot_y_ = pivot_y;
  // Computed once per map, in the same maths mode that scan() uses for its beams.
  const auto turn =
      config_.maths == Maths::kPortable ? PortableMaths::sincos(yaw) : CLibraryMaths::sincos(yaw);
  map_cos_ = turn.cos;
  map_sin_ = turn.sin;
  map_ = std::make_unique<OccupancyGrid>(std::move(grid));
}

const std::vector<Segment>& Simulation::walls() const { return contact_->walls(); }

std::size_t Simulation::add_obstacle(const Body& obstacle) {
  refuse_during_step("velqo_sim: add_obstacle is not allowed while a step is in progress");
  if (!(std::isfinite(obstacle.x) && std::isfinite(obstacle.y) && std::isfinite(obstacle.yaw))) {
    throw std::invalid_argument("velqo_sim: an obstacle's pose must be finite");
  }
  if (!positive_length(obstacle.half_length) || !positive_length(obstacle.half_width)) {
    throw std::invalid_argument(
        "velqo_sim: an obstacle's length and width must be positive finite lengths [m]");
  }
  contact_->add_obstacle(obstacle);
  return contact_->obstacles().size() - 1;
}

const std::vector<Body>& Simulation::obstacles() const { return contact_->obstacles(); }

// The caller provides room for agents times beams values, one row per agent: with 3 agents and 360
// beams that is 1080, and agent 2 starts at 720.
void Simulation::scan(const LidarSpec& lidar, double* ranges) {
  validate(lidar);
  std::vector<Box>& boxes = scan_boxes_;  // kept between scans: a scan allocates once
  contact_->boxes(contact_states_.data(), bodies_.data(), agents_.size(), boxes);
  const ScanWalls walls{&contact_->wall_grid(), map_.get(), map_pivot_x_,
                        map_pivot_y_,           map_cos_,   map_sin_};
  const auto beams = static_cast<std::size_t>(lidar.beams);
  for (std::size_t i = 0; i < agents_.size(); ++i) {
    const VehicleState& s = *agents_[i]->state;
    double* row = ranges + i * beams;
    if (config_.maths == Maths::kPortable) {
      sim::scan<PortableMaths>(lidar, walls, boxes, i, s.pos.x, s.pos.y, s.yaw, row);
    } else {
      sim::scan<CLibraryMaths>(lidar, walls, boxes, i, s.pos.x, s.pos.y, s.yaw, row);
    }
    // Without noise no number is drawn, so such a scan leaves the agents' random streams where
    // they were.
    if (lidar.noise_std > 0.0) {
      Rng& rng = agents_[i]->rng;
      for (std::size_t b = 0; b < beams; ++b) {
        // Noise can push a reading out of range, so it is clamped: with a max_range of 30, a draw
        // of 30.2 becomes 30 and one of -0.1 becomes 0.
        row[b] = std::min(std::max(rng.normal(row[b], lidar.noise_std), 0.0), lidar.max_range);
      }
    }
  }
}

bool Simulation::collided(std::size_t index) const {
  check_index(index);
  return collided_[index] != 0;
}

// Splits the range into runs of agents with the same tier and identical parameters, which the
// first agent's model can step together. For agents 0 to 4 in one block with flags 0 1 1 0 1, the
// runs are 0 to 2 and 3 to 4.
void Simulation::step_agent_range(std::size_t begin, std::size_t end, const DriveInput* inputs,
                                  StepOutputs outputs) {
  const double dt = config_.dt;
  std::size_t run_begin = begin;
  while (run_begin < end) {
    // A run ends at a change of model and at the end of a block of rows.
    std::size_t run_end = run_begin + 1;
    while (run_end < end && run_end % kBatchRows != 0 && steps_like_previous_[run_end] != 0) {
      ++run_end;
    }
    const Agent& first = *agents_[run_begin];
    // Null tells the model that nobody needs the diagnostics of this step.
    StepDiagnostics* diagnostics = outputs.diagnostics ? first.diagnostics : nullptr;
    if (run_end - run_begin == 1) {
      // A block kernel would fill its other lanes with copies for nothing.
      first.model->step(*first.state, inputs[run_begin], dt, diagnostics);
    } else {
      first.model->step_many(first.state, inputs + run_begin, run_end - run_begin, dt, diagnostics);
    }
    if (outputs.fold) fold_hashes(run_begin, run_end);
    run_begin = run_end;
  }
}

// The range must not be empty or cross a block border. The runs of step_agent_range() and the
// block loop of contact_stage() both keep to this.
void Simulation::fold_hashes(std::size_t begin, std::size_t end) {
  // A block's hashes and states lie side by side, in agent order.
  const Agent& first = *agents_[begin];
  TrajectoryHash::update_many(first.hash, first.state, end - begin);
}

void Simulation::record(std::uint64_t every) {
  refuse_during_step("velqo_sim: record is not allowed while a step is in progress");
  if (every == 0) throw std::invalid_argument("velqo_sim: record every must be at least 1 step");
  // Replaces a recording already under way, along with its rows. The agent count is fixed here,
  // which is why add_agent() refuses while recording.
  recording_ = std::make_unique<Recording>(every, agents_.size());
}

void Simulation::stop_recording() {
  refuse_during_step("velqo_sim: stop_recording is not allowed while a step is in progress");
  recording_.reset();
}

Recording::Rows Simulation::take_recording() {
  refuse_during_step("velqo_sim: take_recording is not allowed while a step is in progress");
  if (!recording_) throw std::logic_error("velqo_sim: take_recording: not recording");
  // Recording stays on after the rows are taken.
  return recording_->take();
}

void Simulation::reserve_recording(std::uint64_t steps) {
  if (recording_) recording_->reserve_more(recording_->due_within(steps_, steps));
}

// Needs recording_ to be set, which the callers test. A row pairs the states after the step with
// the inputs that led to them; step_models() has had the diagnostics filled for a due step even if
// they are not otherwise kept.
void Simulation::record_row(const DriveInput* inputs) {
  if (!recording_->due(steps_)) return;
  const Recording::Row row = recording_->append(steps_, time());
  for (std::size_t i = 0; i < agents_.size(); ++i) {
    const Agent& a = *agents_[i];
    write_state_row(*a.state, row.states + i * kStateFieldCount);
    write_input_row(inputs[i], row.inputs + i * kInputFieldCount);
    write_diagnostics_row(*a.diagnostics, row.diagnostics + i * kDiagnosticFieldCount);
  }
}

RunManifest Simulation::manifest() const {
  RunManifest m;
  m.capture_build_info();
  m.schema_version = config_.schema_version;
  m.steps = steps_;
  m.dt = config_.dt;
  m.integrator = to_string(config_.integrator);
  m.capture_maths(config_.maths);
  m.model_revision = static_cast<std::int32_t>(config_.revision);
  m.contact = to_string(config_.contact);
  m.restitution = config_.restitution;
  m.contact_friction = config_.contact_friction;
  m.master_seed = config_.master_seed;
  m.agents.reserve(agents_.size());
  m.agent_trajectory_hashes.reserve(agents_.size());
  for (const auto& a : agents_) {
    // The model's own copy: the parameters the factory actually stored.
    m.agents.push_back(AgentManifest{a->name, to_string(a->model->tier()),
                                     params_digest(a->model->params()), a->seed});
    // The entry for this agent was just added, so size minus one is its index.
    const internal::AgentBody& body = bodies_[m.agents.size() - 1];
    m.agents.back().body_length = 2.0 * body.half_length;
    m.agents.back().body_width = 2.0 * body.half_width;
    m.agent_trajectory_hashes.push_back(a->hash->hex());
  }
  m.trajectory_hash = trajectory_hash();
  return m;
}

}  // namespace velqo::sim
