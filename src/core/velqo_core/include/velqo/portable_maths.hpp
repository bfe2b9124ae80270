// velqo's own maths routines: the transcendental functions the tiers call,
// built only from IEEE-754 basic operations (+ - * / and sqrt, correctly
// rounded on every conforming processor) and exact bit manipulation. The same
// argument gives the same bits on every processor, with or without hardware
// FMA, at any optimisation level, as long as contraction stays off
// (-ffp-contract=off). Header-only, allocation-free, thread-safe.
#pragma once

#include "velqo/portable/exponential.hpp"
#include "velqo/portable/trigonometric.hpp"
