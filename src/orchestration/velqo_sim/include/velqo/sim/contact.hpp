// What a simulation does when bodies touch, and the record of each contact.
#pragma once

#include <cstdint>

namespace velqo::sim {

enum class Contact : std::int32_t {
  kOff = 0,     // bodies pass through each other and the walls: no contact stage
  kEnd = 1,     // touching agents are marked collided; nothing moves
  kBounce = 2,  // impulses and a push apart: rigid bodies in the plane
};

// "off", "end", "bounce", or "unknown" for any other value.
const char* to_string(Contact contact);

// One touching pair at the end of a step. `other` is another agent's index, or
// kWall (then `wall` names the wall segment) or kObstacle (then `obstacle`
// names the obstacle).
struct ContactRecord {
  static constexpr std::int64_t kWall = -1;
  static constexpr std::int64_t kObstacle = -2;
  std::uint64_t step = 0;      // the step whose end it was found at (1 = the first)
  std::uint64_t agent = 0;     // the lower index of the pair
  std::int64_t other = kWall;  // the other agent, kWall or kObstacle
  std::int64_t wall = -1;      // the wall segment's index, or -1
  std::int64_t obstacle = -1;  // the obstacle's index, or -1
  double x = 0.0, y = 0.0;     // [m] the deepest point, world frame
  double normal_x = 0.0;       // [-] unit normal, from `agent` towards the other
  double normal_y = 0.0;
  double depth = 0.0;    // [m] overlap before the stage
  double impulse = 0.0;  // [N s] normal impulse on the other; 0 under Contact::kEnd
};

}  // namespace velqo::sim
