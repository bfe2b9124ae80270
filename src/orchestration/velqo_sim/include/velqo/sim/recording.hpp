// A run recorded as arrays: time, every agent's state, the input it was given
// and its diagnostics, after every `every`-th step. Row-major, in the layouts
// and column names of velqo/state_fields.hpp, so a binding can hand the buffers
// over as arrays without touching a value. Appending allocates only when the
// buffers outgrow what reserve() set aside. Values are copied bit for bit:
// recording never changes a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velqo/state_fields.hpp"

namespace velqo::sim {

class Recording {
 public:
  // Where the caller writes one row: agent i's columns start at
  // states + i * kStateFieldCount, inputs + i * kInputFieldCount and
  // diagnostics + i * kDiagnosticFieldCount.
  struct Row {
    double* states;
    double* inputs;
    double* diagnostics;
  };

  // every >= 1 steps (the caller checks); agent_count may be 0.
  Recording(std::uint64_t every, std::size_t agent_count);

  std::uint64_t every() const { return every_; }
  std::size_t agent_count() const { return agent_count_; }
  std::size_t rows() const { return time_.size(); }
  // A step count whose state is recorded: a multiple of every, as the
  // trajectory hash picks its steps by stride.
  bool due(std::uint64_t step) const { return step % every_ == 0; }
  // How many of the steps after `step`, up to and including step + count, are due.
  std::uint64_t due_within(std::uint64_t step, std::uint64_t count) const;

  // Sets memory aside for `more` further rows, growing geometrically. Throws
  // std::length_error when that many rows cannot be held at all, before
  // anything changes.
  void reserve_more(std::uint64_t more);
  Row append(std::uint64_t step, double time);
  // Forgets the rows; keeps every, the agent count and the memory.
  void clear();

  // The rows so far, with their memory: what a binding hands over as arrays
  // without a copy.
  struct Rows {
    std::vector<double> time;
    std::vector<std::uint64_t> steps;
    std::vector<double> states;
    std::vector<double> inputs;
    std::vector<double> diagnostics;
  };
  // Moves the rows out; the recording goes on from none, with every and the
  // agent count kept and no memory set aside.
  Rows take();

  const std::vector<double>& time() const { return time_; }                // [s] (T)
  const std::vector<std::uint64_t>& steps() const { return steps_; }       // (T)
  const std::vector<double>& states() const { return states_; }            // (T, N, 28)
  const std::vector<double>& inputs() const { return inputs_; }            // (T, N, 2)
  const std::vector<double>& diagnostics() const { return diagnostics_; }  // (T, N, k)

 private:
  std::uint64_t every_;
  std::size_t agent_count_;
  std::vector<double> time_;
  std::vector<std::uint64_t> steps_;
  std::vector<double> states_;
  std::vector<double> inputs_;
  std::vector<double> diagnostics_;
};

}  // namespace velqo::sim
