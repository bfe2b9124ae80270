// The sine and cosine of one angle, of doubles or of lanes (and of any value
// type the tiers are written over).
#pragma once

namespace velqo {

template <class T = double>
struct SinCos {
  T sin{};
  T cos{};
};

}  // namespace velqo
