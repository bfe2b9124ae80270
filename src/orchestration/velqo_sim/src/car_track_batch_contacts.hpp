// The contact stage of a racing CarTrackBatch: the simulation's stage
// (contact_stage.hpp) over the cars still racing, with their states copied
// out of and back into the batch's rows.
#pragma once

#include <cstddef>
#include <vector>

#include "contact_stage.hpp"
#include "velqo/sim/car_track_batch.hpp"

namespace velqo::sim {

struct CarTrackBatch::Contacts {
  internal::ContactStage stage;
  internal::AgentBody body;                 // every car's
  std::vector<std::size_t> racing;          // the cars in the stage, by index
  std::vector<VehicleState> states;         // their states, as the stage reads them
  std::vector<VehicleState*> state_of;      // pointers into states
  std::vector<internal::AgentBody> bodies;  // one per car in the stage
  std::vector<ContactRecord> records;       // of the last stage only
  std::vector<unsigned char> touching;      // per car in the stage
};

}  // namespace velqo::sim
