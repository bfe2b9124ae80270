// How a tier's step is differentiated: its state columns and the two
// commands seeded as the inputs of dual numbers (velqo/dual.hpp), and the
// gradients of the end state read out as the rows of A and B. Private to the
// core.
//
// No formula of a step reads pos.x or pos.y but to add a displacement to
// them, so their columns of A are unit columns: they are written as such
// rather than carried through the step (a quarter of L1's work). A step
// carries its derivatives with respect to the other columns, in their
// order, then steer_cmd and accel_cmd: as many as the tier has columns;
// then, when the step is differentiated with respect to parameters too,
// kParams of them (the rest of the duals' derivatives).
#pragma once

#include <array>
#include <cstddef>

#include "velqo/conventions.hpp"
#include "velqo/dual.hpp"
#include "velqo/outputs.hpp"
#include "velqo/state.hpp"
#include "velqo/vectors.hpp"

namespace velqo::internal {

// Where the derivatives with respect to parameters go: columns first to
// first + count of rows of stride doubles, p for the state, q (or null) for
// the outputs.
struct ParamRows {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t stride = 0;
  double* p = nullptr;
  double* q = nullptr;
};

// The parameter columns first + j of the rows' derivatives kFirst + j into
// rows.p (the end state) or rows.q (the outputs, values_of as for
// JacobianLayout::write_output_rows).
template <std::size_t kFirst, class D, std::size_t kRows>
void write_param_columns(const std::array<D, kRows>& end, const ParamRows& rows) {
  for (std::size_t i = 0; i < kRows; ++i) {
    for (std::size_t j = 0; j < rows.count; ++j) {
      rows.p[i * rows.stride + rows.first + j] = end[i].grad[kFirst + j];
    }
  }
}

template <std::size_t kFirst, class D, class ValuesOf>
void write_output_param_columns(const OutputRows& out, const ParamRows& rows,
                                ValuesOf&& values_of) {
  std::size_t row = 0;
  for (std::size_t k = 0; k < out.count; ++k) {
    std::array<D, kWheelCount> values;
    const std::size_t width = values_of(out.outputs[k], values.data());
    for (std::size_t w = 0; w < width; ++w, ++row) {
      for (std::size_t j = 0; j < rows.count; ++j) {
        rows.q[row * rows.stride + rows.first + j] = values[w].grad[kFirst + j];
      }
    }
  }
}

// The layout of a tier's columns: how many, and where its two positions are
// (kPosX < kPosY); kParams parameters after them.
template <std::size_t kStates, std::size_t kPosX, std::size_t kPosY, std::size_t kParams = 0>
struct JacobianLayout {
  static_assert(kPosX < kPosY && kPosY < kStates);
  using D = Dual<kStates + kParams>;
  static constexpr std::size_t kFirstParam = kStates;

  // The derivative a dual carries for column j, which is no position.
  static constexpr std::size_t carried(std::size_t j) {
    return j - (j > kPosX ? 1 : 0) - (j > kPosY ? 1 : 0);
  }
  static constexpr std::size_t kSteer = kStates - 2;
  static constexpr std::size_t kAccel = kStates - 1;

  // Column j at value v: a variable, or a constant for a position.
  static D seed(double v, std::size_t j) {
    return (j == kPosX || j == kPosY) ? D(v) : D::variable(v, carried(j));
  }
  // Command i (kSteer, kAccel) at value v.
  static D seed_command(double v, std::size_t i) { return D::variable(v, i); }

  // Row i of a (n x n, row-major) and of b (n x 2) from the gradient of the
  // end state's column i.
  static void write_rows(const std::array<D, kStates>& end, double* a, double* b) {
    write_gradients<kStates>(end, 1.0, a, b);
  }

  // Continuous time: the rates' values into f (n) and their gradients into
  // a and b. No rate reads a position, so the positions' columns are 0.
  // The outputs' rows into out.c and out.d: values_of(output, values)
  // writes an output's values (at most kWheelCount) and returns how many.
  // No output reads a position, so the positions' columns are 0.
  template <class ValuesOf>
  static void write_output_rows(const OutputRows& out, ValuesOf&& values_of) {
    std::size_t row = 0;
    for (std::size_t k = 0; k < out.count; ++k) {
      std::array<D, kWheelCount> values;
      const std::size_t width = values_of(out.outputs[k], values.data());
      for (std::size_t w = 0; w < width; ++w, ++row) {
        write_gradients<1>({values[w]}, 0.0, out.c + row * kStates, out.d + row * 2);
      }
    }
  }

  // The parameter columns of the end state's rows into rows.p.
  static void write_param_rows(const std::array<D, kStates>& end, const ParamRows& rows) {
    write_param_columns<kFirstParam>(end, rows);
  }

  // The parameter columns of the outputs' rows into rows.q, values_of as
  // for write_output_rows.
  template <class ValuesOf>
  static void write_output_param_rows(const OutputRows& out, const ParamRows& rows,
                                      ValuesOf&& values_of) {
    write_output_param_columns<kFirstParam, D>(out, rows, values_of);
  }

  static void write_rate_rows(const std::array<D, kStates>& rates, double* f, double* a,
                              double* b) {
    for (std::size_t i = 0; i < kStates; ++i) f[i] = rates[i].value;
    write_gradients<kStates>(rates, 0.0, a, b);
  }

 private:
  // position_diagonal: d row / d position where the row is that position.
  template <std::size_t kRows>
  static void write_gradients(const std::array<D, kRows>& rows, double position_diagonal, double* a,
                              double* b) {
    for (std::size_t i = 0; i < kRows; ++i) {
      for (std::size_t j = 0; j < kStates; ++j) {
        const bool position = j == kPosX || j == kPosY;
        a[i * kStates + j] =
            position ? (i == j ? position_diagonal : 0.0) : rows[i].grad[carried(j)];
      }
      b[i * 2] = rows[i].grad[kSteer];
      b[i * 2 + 1] = rows[i].grad[kAccel];
    }
  }
};

// A pass that carries kParams parameters alone: the state and the commands
// are constants, so the duals are short; A, B, C and D come from the plain
// pass beside it (the tier with the most columns, where carrying them all
// beside the parameters would cost more than a second pass).
template <std::size_t kStates, std::size_t kParams>
struct ParamOnlyLayout {
  using D = Dual<kParams>;
  static constexpr std::size_t kFirstParam = 0;
  static constexpr std::size_t kSteer = 0;  // commands carry nothing here
  static constexpr std::size_t kAccel = 0;

  static D seed(double v, std::size_t) { return D(v); }
  static D seed_command(double v, std::size_t) { return D(v); }
  static void write_param_rows(const std::array<D, kStates>& end, const ParamRows& rows) {
    write_param_columns<kFirstParam>(end, rows);
  }
  // The plain pass writes C and D.
  template <class ValuesOf>
  static void write_output_rows(const OutputRows&, ValuesOf&&) {}
  template <class ValuesOf>
  static void write_output_param_rows(const OutputRows& out, const ParamRows& rows,
                                      ValuesOf&& values_of) {
    write_output_param_columns<kFirstParam, D>(out, rows, values_of);
  }
};

// The wrap of the step on the value alone: its derivative is taken as 1, so
// A is that of the unwrapped angle (the wrap's jumps of 2 pi are not
// differentiated).
// D is Dual<N> or SecondDual<N>.
template <class M, class D>
D wrap_value_to_pi(D angle) {
  angle.value = kernels::wrap_to_pi<M>(angle.value);
  return angle;
}

}  // namespace velqo::internal
