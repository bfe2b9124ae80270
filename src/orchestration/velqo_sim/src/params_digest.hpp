// The parameter digest of a run manifest. It covers the fields of the
// parameter table (velqo/params_table.hpp) in the table's order. Private to
// velqo_sim.
#pragma once

#include <string>

#include "velqo/params.hpp"
#include "velqo/params_table.hpp"

namespace velqo::sim {

// 16 hex digits over every field of p, in the order of visit_params_fields.
std::string params_digest(const VehicleParams& p);

// Every field of a and b the same to the bit: unlike equal digests, -0.0
// differs from 0.0 here, so two models with identical parameters compute
// identical bits.
bool identical_params(const VehicleParams& a, const VehicleParams& b);

}  // namespace velqo::sim
