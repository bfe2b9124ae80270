#include "velqo/params.hpp"

#include <algorithm>
#include <cmath>

#include "velqo/params_table.hpp"

namespace velqo {
namespace {

// A value cast into an enumeration from outside it (an integer from Python, a
// corrupt file) names no behaviour: it is refused, never read as some case.
bool is_enumerator(DriveLayout layout) {
  // There is no default case, so the compiler can warn when a new enumerator is not listed here; a
  // value that matches no case falls out of the switch to the refusal.
  switch (layout) {
    case DriveLayout::kRearWheelDrive:
    case DriveLayout::kFrontWheelDrive:
    case DriveLayout::kAllWheelDrive: return true;
  }
  return false;
}

bool is_enumerator(Differential differential) {
  switch (differential) {
    case Differential::kOpen:
    case Differential::kSpool:
    case Differential::kLsd: return true;
  }
  return false;
}

bool is_enumerator(Provenance provenance) {
  switch (provenance) {
    case Provenance::kProvisional:
    case Provenance::kIdentified:
    case Provenance::kMeasured: return true;
  }
  return false;
}

// The first non-null reason that reason_of gives a row of the table, in row
// order, or null.
template <class ReasonOf>
const char* first_reason(ReasonOf&& reason_of) {
  const char* found = nullptr;
  for_each_params_field([&](const auto& row) {
    if (found == nullptr) found = reason_of(row);
  });
  return found;
}

// Each stage below has one overload per kind of row it reads; the template
// answers for the rows it does not read.
template <class Row>
const char* enumerator_refusal(const Row&, const VehicleParams&) {
  return nullptr;
}
template <class Enum>
const char* enumerator_refusal(const EnumField<Enum>& row, const VehicleParams& p) {
  return is_enumerator(p.*row.member) ? nullptr : row.not_enumerator;
}

template <class Row>
int last_step_of(const Row&) {
  return 0;
}
template <class Owner>
int last_step_of(const NumberField<Owner>& row) {
  int last = 0;
  for (std::size_t i = 0; i < row.rule_count; ++i) {
    if (row.rules[i].step > last) last = row.rules[i].step;
  }
  return last;
}
int last_step_of(const TyreSetField& row) { return row.step; }

// Every rule accepts only when its condition holds, so NaN fails it.
template <class Row, class Set>
const char* rule_refusal(const Row&, const Set&, int) {
  return nullptr;
}
template <class Owner>
const char* rule_refusal(const NumberField<Owner>& row, const Owner& set, int step) {
  for (std::size_t i = 0; i < row.rule_count; ++i) {
    const Rule<Owner>& rule = row.rules[i];
    if (rule.step == step && !rule.accepts(set.*row.member, set)) return rule.reason;
  }
  return nullptr;
}

// The six tyre rules, in their steps.
const char* validate_tyre(const TyreCoefficients& t) {
  int last = 0;
  for (const auto& row : kTyreCoefficientFields) last = std::max(last, last_step_of(row));
  for (int step = 1; step <= last; ++step) {
    for (const auto& row : kTyreCoefficientFields) {
      if (const char* reason = rule_refusal(row, t, step)) return reason;
    }
  }
  return nullptr;
}

const char* rule_refusal(const TyreSetField& row, const VehicleParams& p, int step) {
  return row.step == step ? validate_tyre(p.*row.member) : nullptr;
}

template <class Row, class Set>
const char* infinity_refusal(const Row&, const Set&) {
  return nullptr;
}
template <class Owner>
const char* infinity_refusal(const NumberField<Owner>& row, const Owner& set) {
  const bool refused = row.not_finite != nullptr && !std::isfinite(set.*row.member);
  return refused ? row.not_finite : nullptr;
}

template <class Row>
const char* tyre_infinity_refusal(const Row&, const VehicleParams&) {
  return nullptr;
}
const char* tyre_infinity_refusal(const TyreSetField& row, const VehicleParams& p) {
  for (const auto& coefficient : kTyreCoefficientFields) {
    if (const char* reason = infinity_refusal(coefficient, p.*row.member)) return reason;
  }
  return nullptr;
}

// The rules, step by step: all of step 1 in row order, then step 2, ...
const char* first_failing_rule(const VehicleParams& p) {
  int last = 0;
  for_each_params_field([&last](const auto& row) { last = std::max(last, last_step_of(row)); });
  for (int step = 1; step <= last; ++step) {
    auto at_step = [&p, step](const auto& row) { return rule_refusal(row, p, step); };
    if (const char* reason = first_reason(at_step)) return reason;
  }
  return nullptr;
}

}  // namespace

// The enumerations first, then the rules, then infinity: refused where no
// tier can turn it into a car, kept where it plainly means "no limit". NaN has
// failed a rule by the time infinity is looked at. The set's own fields come
// before the tyre sets' coefficients.
const char* validate(const VehicleParams& p) {
  auto enumerator = [&p](const auto& row) { return enumerator_refusal(row, p); };
  auto infinite = [&p](const auto& row) { return infinity_refusal(row, p); };
  auto tyre_infinite = [&p](const auto& row) { return tyre_infinity_refusal(row, p); };
  if (const char* reason = first_reason(enumerator)) return reason;
  if (const char* reason = first_failing_rule(p)) return reason;
  if (const char* reason = first_reason(infinite)) return reason;
  return first_reason(tyre_infinite);
}

}  // namespace velqo
