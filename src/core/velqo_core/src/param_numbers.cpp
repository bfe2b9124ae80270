#include "velqo/param_numbers.hpp"

#include <array>
#include <string>
#include <type_traits>

#include "velqo/params_table.hpp"

namespace velqo {
namespace {

// visit(name, coefficient, field) for every numeric field of p, in the
// numbering's order: coefficient is null for a field of the set itself, a
// tyre coefficient's name in the tyre set called name otherwise.
template <class Visit>
void visit_numbers(const VehicleParams& p, Visit&& visit) {
  visit_params_fields(p, [&visit](const char* name, const auto& field) {
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, double>) {
      visit(name, static_cast<const char*>(nullptr), field);
    } else if constexpr (std::is_same_v<Field, TyreCoefficients>) {
      visit_tyre_fields(field, [&](const char* coefficient, const double& value) {
        visit(name, coefficient, value);
      });
    }
  });
}

// The names in the numbering's order, built once.
const std::array<std::string, kParamNumberCount>& names() {
  static const std::array<std::string, kParamNumberCount> table = [] {
    std::array<std::string, kParamNumberCount> out;
    std::size_t i = 0;
    visit_numbers(VehicleParams{}, [&](const char* name, const char* coefficient, const double&) {
      if (i < kParamNumberCount) {
        out[i] = coefficient == nullptr ? std::string(name) : std::string(name) + "." + coefficient;
      }
      ++i;
    });
    return out;
  }();
  return table;
}

}  // namespace

std::size_t param_number(std::string_view name) {
  const auto& table = names();
  for (std::size_t i = 0; i < kParamNumberCount; ++i) {
    if (table[i] == name) return i;
  }
  return kParamNumberCount;
}

const char* param_number_name(std::size_t number) {
  return number < kParamNumberCount ? names()[number].c_str() : nullptr;
}

const double& param_field(const VehicleParams& p, std::size_t number) {
  const double* found = nullptr;
  std::size_t i = 0;
  visit_numbers(p, [&](const char*, const char*, const double& field) {
    if (i++ == number) found = &field;
  });
  return *found;
}

}  // namespace velqo
