// The lane types of the block kernels and the helpers they use, taken from
// velqo/portable/lanes.hpp; the maths routines themselves are PortableMaths's,
// one template for double and lanes. Private to the core.
#pragma once

#include "velqo/math.hpp"
#include "velqo/maths.hpp"
#include "velqo/portable/lanes.hpp"

#define VELQO_LANES_INLINE VELQO_PORTABLE_ALWAYS_INLINE

namespace velqo::internal::lanes {

using portable::Lanes;
using portable::detail::all;
using portable::detail::any;
using portable::detail::gather;
using portable::detail::magnitude;
using portable::detail::select;
using portable::detail::splat;

template <class D>
VELQO_LANES_INLINE D atan2(D y, D x) {
  return PortableMaths::atan2(y, x);
}
template <class D>
VELQO_LANES_INLINE D atan(D x) {
  return PortableMaths::atan(x);
}
template <class D>
VELQO_LANES_INLINE D tanh(D x) {
  return PortableMaths::tanh(x);
}
template <class D>
VELQO_LANES_INLINE D pow(D x, D y) {
  return PortableMaths::pow(x, y);
}
template <class D>
VELQO_LANES_INLINE D hypot(D x, D y) {
  return PortableMaths::hypot(x, y);
}
template <class D>
VELQO_LANES_INLINE SinCos<D> sincos(D x) {
  return PortableMaths::sincos(x);
}
template <class D>
VELQO_LANES_INLINE D wrap_to_pi(D angle) {
  return kernels::wrap_to_pi<PortableMaths>(angle);
}
template <class D>
using SinCos = velqo::SinCos<D>;

}  // namespace velqo::internal::lanes
