#include "velqo/sim/recording.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velqo::sim {

Recording::Recording(std::uint64_t every, std::size_t agent_count)
    : every_(every), agent_count_(agent_count) {}

std::uint64_t Recording::due_within(std::uint64_t step, std::uint64_t count) const {
  // Multiples of every in (step, step + count], without forming step + count,
  // which may not fit.
  const std::uint64_t to_next = every_ - step % every_;  // in [1, every]
  if (count < to_next) return 0;
  return 1 + (count - to_next) / every_;
}

void Recording::reserve_more(std::uint64_t more) {
  const std::uint64_t per_agent = kStateFieldCount + kInputFieldCount + kDiagnosticFieldCount;
  const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double) / per_agent /
                              (agent_count_ == 0 ? 1 : agent_count_);
  const std::uint64_t held = time_.size();
  if (more > limit || held + more > limit) {
    throw std::length_error(
        "velqo_sim: a recording of this many rows cannot be held; "
        "record less often");
  }
  auto rows = static_cast<std::size_t>(held + more);
  if (rows <= time_.capacity()) return;
  // At least doubled, so that a run taken in many short calls copies each row
  // a bounded number of times.
  if (rows < 2 * time_.capacity()) rows = std::min<std::size_t>(2 * time_.capacity(), limit);
  time_.reserve(rows);
  steps_.reserve(rows);
  states_.reserve(rows * agent_count_ * kStateFieldCount);
  inputs_.reserve(rows * agent_count_ * kInputFieldCount);
  diagnostics_.reserve(rows * agent_count_ * kDiagnosticFieldCount);
}

Recording::Row Recording::append(std::uint64_t step, double time) {
  time_.push_back(time);
  steps_.push_back(step);
  const std::size_t row = time_.size() - 1;
  states_.resize(states_.size() + agent_count_ * kStateFieldCount);
  inputs_.resize(inputs_.size() + agent_count_ * kInputFieldCount);
  diagnostics_.resize(diagnostics_.size() + agent_count_ * kDiagnosticFieldCount);
  return Row{states_.data() + row * agent_count_ * kStateFieldCount,
             inputs_.data() + row * agent_count_ * kInputFieldCount,
             diagnostics_.data() + row * agent_count_ * kDiagnosticFieldCount};
}

void Recording::clear() {
  time_.clear();
  steps_.clear();
  states_.clear();
  inputs_.clear();
  diagnostics_.clear();
}

Recording::Rows Recording::take() {
  Rows rows{std::move(time_), std::move(steps_), std::move(states_), std::move(inputs_),
            std::move(diagnostics_)};
  // A moved-from vector is valid but unspecified: made empty for certain.
  time_ = {};
  steps_ = {};
  states_ = {};
  inputs_ = {};
  diagnostics_ = {};
  return rows;
}

}  // namespace velqo::sim
